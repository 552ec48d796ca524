// The form asks for fonts Linux machines do not have ("新宋体", "Agency FB").
// If nothing that draws Chinese stands in for them, the captions come out as
// empty boxes, and if what stands in is too wide or too tall, they lose their
// ends under the next field or their tops at the edge of their box; this
// suite fails instead.
#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QToolButton>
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

// Where a widget's style lays out its caption: the rectangle (widget
// coordinates) and the flags it hands to QPainter::drawText.
struct Placement {
    QRect rect;
    int flags = 0;
    QString text;
};

Placement placementOf(QWidget *w) {
    if (auto *label = qobject_cast<QLabel *>(w)) {
        const int m = label->margin();
        return {label->contentsRect().adjusted(m, m, -m, -m), int(label->alignment()),
                label->text()};
    }
    if (auto *box = qobject_cast<QCheckBox *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        opt.iconSize = box->iconSize();
        return {box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box),
                Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, box->text()};
    }
    if (auto *button = qobject_cast<QPushButton *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        opt.icon = button->icon();
        opt.iconSize = button->iconSize();
        return {button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button),
                Qt::AlignCenter | Qt::TextShowMnemonic, button->text()};
    }
    if (auto *group = qobject_cast<QGroupBox *>(w)) {
        QStyleOptionGroupBox opt;
        opt.initFrom(group);
        opt.text = group->title();
        opt.lineWidth = 1;
        opt.textAlignment = group->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        return {group->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel,
                                               group),
                Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, group->title()};
    }
    return {};
}

// The pixels the caption's glyphs cover when drawn where and as the style
// draws them, in the widget's font and resolution but without the widget's
// clipping; widget coordinates.
QRect inkOf(const QWidget *w, const Placement &p) {
    const int margin = 2 * QFontMetrics(w->font()).height();
    QImage image(p.rect.size() + QSize(2 * margin, 2 * margin),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(qRound(w->logicalDpiX() / 0.0254));
    image.setDotsPerMeterY(qRound(w->logicalDpiY() / 0.0254));
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(w->font());
    painter.setPen(Qt::black);
    painter.drawText(QRect(QPoint(margin, margin), p.rect.size()), p.flags | Qt::TextDontClip,
                     p.text);
    painter.end();
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) == 0)
                continue;
            left = qMin(left, x);
            right = qMax(right, x);
            top = qMin(top, y);
            bottom = qMax(bottom, y);
        }
    }
    if (right < 0)
        return QRect();
    return QRect(QPoint(left, top), QPoint(right, bottom))
        .translated(p.rect.topLeft() - QPoint(margin, margin));
}

// Why the caption of `w` is not wholly visible, or an empty string: glyphs
// outside the widget's box, outside the group box around it, or under a
// sibling stacked above it.
QString clipping(QWidget *w) {
    const Placement p = placementOf(w);
    if (p.text.isEmpty())
        return QString();
    const QRect ink = inkOf(w, p);
    // The style clips the caption to the rectangle it lays it out in.
    const QRect box = p.rect & w->rect();
    const QString where = QStringLiteral("%1 \"%2\" in %3 %4px: ink (%5,%6 %7x%8)")
                              .arg(w->objectName(), p.text, QFontInfo(w->font()).family())
                              .arg(QFontInfo(w->font()).pixelSize())
                              .arg(ink.x())
                              .arg(ink.y())
                              .arg(ink.width())
                              .arg(ink.height());
    if (!box.contains(ink))
        return where + QStringLiteral(" leaves its box (%1,%2 %3x%4)")
                           .arg(box.x())
                           .arg(box.y())
                           .arg(box.width())
                           .arg(box.height());
    const QRect inParent = ink.translated(w->pos());
    QWidget *parent = w->parentWidget();
    if (qobject_cast<QGroupBox *>(parent) && !parent->rect().contains(inParent))
        return where + QStringLiteral(" leaves ") + parent->objectName();
    const QObjectList siblings = parent->children();
    for (int i = siblings.indexOf(w) + 1; i < siblings.size(); ++i) {
        auto *above = qobject_cast<QWidget *>(siblings[i]);
        if (above && !above->isHidden() && !above->isWindow() &&
            above->geometry().intersects(inParent))
            return where + QStringLiteral(" runs under ") + above->objectName();
    }
    return QString();
}

MainWindow *shownInLanguage(WindowFixture &fx, bool english) {
    MainWindow *w = fx.start();
    if (w->englishUi() != english)
        fx.form()->pushButton_11->click();
    w->show();
    return QTest::qWaitForWindowExposed(w) && w->englishUi() == english ? w : nullptr;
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
    void captionsFitTheirBoxes_data() { captionSetsHaveGlyphs_data(); }
    void captionsFitTheirBoxes();
    void tabBarShowsEveryTab_data() { captionSetsHaveGlyphs_data(); }
    void tabBarShowsEveryTab();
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

void TestCaptionFonts::captionsFitTheirBoxes() {
    QFETCH(bool, english);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = shownInLanguage(fx, english);
    QVERIFY(w);
    // Every page, also those never shown, with its style sheet applied.
    w->ensurePolished();

    QStringList clipped;
    int checked = 0;
    for (QWidget *widget : w->findChildren<QWidget *>()) {
        if (placementOf(widget).text.isEmpty())
            continue;
        ++checked;
        const QString why = clipping(widget);
        if (!why.isEmpty())
            clipped << why;
    }
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
    // The labels, check boxes, buttons and group boxes of all five pages,
    // and the ledger's state in the status bar.
    QCOMPARE(checked, 40);
}

void TestCaptionFonts::tabBarShowsEveryTab() {
    QFETCH(bool, english);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = shownInLanguage(fx, english);
    QVERIFY(w);
    QTabWidget *tabs = fx.form()->tabWidget;
    QTabBar *bar = tabs->tabBar();
    QCOMPARE(bar->count(), 5);
    QVERIFY2(tabs->rect().contains(bar->geometry()),
             qPrintable(QStringLiteral("tab bar %1 px wide").arg(bar->width())));
    for (int i = 0; i < bar->count(); ++i) {
        const QRect tab = bar->tabRect(i);
        QVERIFY2(bar->rect().contains(tab), qPrintable(bar->tabText(i)));
        QVERIFY2(bar->fontMetrics().horizontalAdvance(bar->tabText(i)) < tab.width(),
                 qPrintable(bar->tabText(i)));
    }
    for (QToolButton *arrow : bar->findChildren<QToolButton *>())
        QVERIFY2(!arrow->isVisible(), "the tab bar scrolls");
}

QTEST_MAIN(TestCaptionFonts)
#include "tst_captionfonts.moc"
