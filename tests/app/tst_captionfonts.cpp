// The form asks for fonts Linux machines do not have ("新宋体", "Agency FB").
// If nothing that draws Chinese stands in for them, the captions come out as
// empty boxes; this suite fails instead.
#include <QAbstractButton>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QRawFont>
#include <QTabBar>
#include <QtTest>

#include "app/captions.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

struct Shown {
    QString where;
    QFont font;
    QString text;
};

// Every visible caption of the window with the font it is drawn in.
QList<Shown> captionsOf(MainWindow *w) {
    QList<Shown> shown;
    QTabWidget *tabs = w->form()->tabWidget;
    for (int i = 0; i < tabs->count(); ++i)
        shown.append({QStringLiteral("tab %1").arg(i), tabs->tabBar()->font(), tabs->tabText(i)});
    for (QLabel *label : w->findChildren<QLabel *>())
        shown.append({label->objectName(), label->font(), label->text()});
    for (QAbstractButton *button : w->findChildren<QAbstractButton *>())
        shown.append({button->objectName(), button->font(), button->text()});
    for (QGroupBox *group : w->findChildren<QGroupBox *>())
        shown.append({group->objectName(), group->font(), group->title()});
    return shown;
}

QString missingGlyphs(const QFont &font, const QString &text) {
    const QFontMetrics metrics(font);
    const QRawFont raw = QRawFont::fromFont(font, QFontDatabase::SimplifiedChinese);
    QString missing;
    for (const uint ucs : text.toUcs4()) {
        if (ucs < 0x80)
            continue;
        if (!metrics.inFontUcs4(ucs) || !raw.isValid() || !raw.supportsCharacter(ucs))
            missing += QString::fromUcs4(&ucs, 1);
    }
    return missing;
}

}  // namespace

class TestCaptionFonts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }
    void captionSetsHaveGlyphs_data();
    void captionSetsHaveGlyphs();
    void formTextsHaveGlyphs();
    void formFontsFallBackToCjk_data();
    void formFontsFallBackToCjk();
};

void TestCaptionFonts::captionSetsHaveGlyphs_data() {
    QTest::addColumn<bool>("english");
    QTest::newRow("chinese") << false;
    QTest::newRow("english") << true;
}

void TestCaptionFonts::captionSetsHaveGlyphs() {
    QFETCH(bool, english);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    if (w->englishUi() != english)
        fx.form()->pushButton_11->click();
    QCOMPARE(w->englishUi(), english);

    int checked = 0;
    for (const Shown &s : captionsOf(w)) {
        const QString missing = missingGlyphs(s.font, s.text);
        QVERIFY2(
            missing.isEmpty(),
            qPrintable(
                QStringLiteral("%1 in font %2 lacks %3").arg(s.where, s.font.family(), missing)));
        ++checked;
    }
    QVERIFY(checked > 0);
}

void TestCaptionFonts::formTextsHaveGlyphs() {
    // The form's own texts, before any caption set replaces them.
    QMainWindow bare;
    Ui::MainWindow form;
    form.setupUi(&bare);
    QString all;
    for (QLabel *label : bare.findChildren<QLabel *>()) {
        const QString missing = missingGlyphs(label->font(), label->text());
        QVERIFY2(missing.isEmpty(), qPrintable(label->objectName() + " lacks " + missing));
    }
    for (QAbstractButton *button : bare.findChildren<QAbstractButton *>()) {
        const QString missing = missingGlyphs(button->font(), button->text());
        QVERIFY2(missing.isEmpty(), qPrintable(button->objectName() + " lacks " + missing));
    }
    for (int i = 0; i < form.tabWidget->count(); ++i)
        QVERIFY(
            missingGlyphs(form.tabWidget->tabBar()->font(), form.tabWidget->tabText(i)).isEmpty());
}

void TestCaptionFonts::formFontsFallBackToCjk_data() {
    QTest::addColumn<QString>("family");
    QTest::newRow("F1/F3") << "新宋体";
    QTest::newRow("F2") << "Agency FB";
}

void TestCaptionFonts::formFontsFallBackToCjk() {
    QFETCH(QString, family);

    // The font the family resolves to must itself carry every Chinese
    // character of both caption sets, not only some fallback behind it.
    const QFont font(family, 12);
    const QRawFont primary = QRawFont::fromFont(font);
    QVERIFY2(primary.isValid(), qPrintable(family));
    QString chinese;
    for (const Caption &c : captionTable())
        chinese += QString::fromUtf8(c.chinese);
    QString missing;
    for (const uint ucs : chinese.toUcs4()) {
        if (ucs >= 0x80 && !primary.supportsCharacter(ucs))
            missing += QString::fromUcs4(&ucs, 1);
    }
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 resolves to %2, which lacks %3")
                                               .arg(family, primary.familyName(), missing)));
}

QTEST_MAIN(TestCaptionFonts)
#include "tst_captionfonts.moc"
