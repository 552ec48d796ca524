// The window's log panes show each line exactly as the operation wrote it.
#include "app/texteditlogpane.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <memory>

using namespace velquist;

class TestTextEditLogPane : public QObject {
    Q_OBJECT

private slots:
    void linesStayAsWritten_data();
    void linesStayAsWritten();
    void burstShownAfterItsTurn();
    void othersWritingMeanwhile();
    void twoPanesOnOneEdit();
    void scrolledBackStaysPut();
    void paneOrEditGoneFirst();
};

namespace {

// A pane's edit as the window shows it: on screen, with room for a few lines.
std::unique_ptr<QTextEdit> shownEdit() {
    auto edit = std::make_unique<QTextEdit>();
    edit->resize(300, 120);
    edit->show();
    return edit;
}

// Whether the block has been laid out for the view.
bool laidOut(QTextEdit &edit, const QTextBlock &block) {
    return edit.document()->documentLayout()->blockBoundingRect(block).height() > 0;
}

QStringList numbered(const QString &prefix, int count) {
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << prefix + QString::number(i);
    return lines;
}

}  // namespace

void TestTextEditLogPane::linesStayAsWritten_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("protocol texts")
        << QStringList{QStringLiteral("hand  Error3"), QStringLiteral("烧写成功！！！")};
    QTest::newRow("looks like markup")
        << QStringList{QStringLiteral("PID=;VID=;SERIAL=<b>x</b>;PRODUCT=;MANUFACTURER=;"),
                       QStringLiteral("<html>&amp;")};
    QTest::newRow("leading and trailing blanks")
        << QStringList{QStringLiteral(" ---->SDK_USB is linked "), QString()};
}

void TestTextEditLogPane::linesStayAsWritten() {
    QFETCH(QStringList, lines);
    QTextEdit edit;
    TextEditLogPane pane(&edit);
    for (const QString &line : lines)
        pane.append(line);
    QCOMPARE(edit.toPlainText(), lines.join(QLatin1Char('\n')));
    QCOMPARE(edit.document()->blockCount(), lines.size());
}

// Thousands of lines in one go: each is in the document at once, in order, and
// once the event loop has had its turn they are laid out and the view shows
// the last one.
void TestTextEditLogPane::burstShownAfterItsTurn() {
    auto edit = shownEdit();
    TextEditLogPane pane(edit.get());
    const QStringList lines = numbered(QStringLiteral("烧写成功！！！ "), 3000);
    for (const QString &line : lines)
        pane.append(line);
    QCOMPARE(edit->toPlainText(), lines.join(QLatin1Char('\n')));
    QCOMPARE(edit->document()->blockCount(), lines.size());

    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));
    QVERIFY(laidOut(*edit, edit->document()->firstBlock()));
    QScrollBar *bar = edit->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    QCOMPARE(edit->toPlainText(), lines.join(QLatin1Char('\n')));
}

// The window also writes to these edits itself (setPlainText, clear, a rich
// append), between and during an operation's lines.
void TestTextEditLogPane::othersWritingMeanwhile() {
    auto edit = shownEdit();
    TextEditLogPane pane(edit.get());
    pane.append(QStringLiteral("first"));
    pane.append(QStringLiteral("second"));
    edit->setPlainText(QStringLiteral("【Warning】User file format is error!"));
    pane.append(QStringLiteral("You can reference this format:"));
    QCOMPARE(
        edit->toPlainText(),
        QStringLiteral("【Warning】User file format is error!\nYou can reference this format:"));
    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));

    pane.append(QStringLiteral("gone soon"));
    edit->clear();
    QVERIFY(edit->toPlainText().isEmpty());
    pane.append(QStringLiteral("after clear"));
    edit->append(QStringLiteral("from the window"));
    pane.append(QStringLiteral("<b>x</b>"));
    QCOMPARE(edit->toPlainText(), QStringLiteral("after clear\nfrom the window\n<b>x</b>"));
    QCOMPARE(edit->document()->blockCount(), 3);
    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));
    QVERIFY(laidOut(*edit, edit->document()->firstBlock()));

    const QStringList more = numbered(QStringLiteral("line "), 500);
    for (const QString &line : more)
        pane.append(line);
    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));
    QCOMPARE(edit->document()->blockCount(), 503);
}

// Two of the window's panes write to one edit (textEdit): one document, every
// line in the order written.
void TestTextEditLogPane::twoPanesOnOneEdit() {
    auto edit = shownEdit();
    TextEditLogPane a(edit.get());
    TextEditLogPane b(edit.get());
    QStringList expected;
    for (int i = 0; i < 200; ++i) {
        TextEditLogPane &pane = i % 3 ? a : b;
        const QString line = QStringLiteral("%1 from %2").arg(i).arg(i % 3 ? 'a' : 'b');
        pane.append(line);
        expected << line;
        if (i == 100)
            a.show();
    }
    QCOMPARE(edit->toPlainText(), expected.join(QLatin1Char('\n')));
    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));
}

// An operator who scrolled back to read keeps the place while lines come in;
// at the end the view follows them.
void TestTextEditLogPane::scrolledBackStaysPut() {
    auto edit = shownEdit();
    TextEditLogPane pane(edit.get());
    for (const QString &line : numbered(QStringLiteral("before "), 300))
        pane.append(line);
    QScrollBar *bar = edit->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());

    bar->setValue(0);
    for (const QString &line : numbered(QStringLiteral("while reading "), 300))
        pane.append(line);
    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));
    QCOMPARE(bar->value(), 0);
    QCOMPARE(edit->document()->blockCount(), 600);
}

void TestTextEditLogPane::paneOrEditGoneFirst() {
    auto edit = shownEdit();
    {
        TextEditLogPane pane(edit.get());
        for (const QString &line : numbered(QStringLiteral("line "), 50))
            pane.append(line);
    }
    // The pane's lines were left in a laid-out document.
    QVERIFY(laidOut(*edit, edit->document()->lastBlock()));
    edit->append(QStringLiteral("more"));
    QTRY_VERIFY(laidOut(*edit, edit->document()->lastBlock()));

    TextEditLogPane pane(edit.get());
    pane.append(QStringLiteral("pending"));
    edit.reset();
    pane.append(QStringLiteral("nowhere to go"));
    pane.show();
    QCoreApplication::processEvents();
}

QTEST_MAIN(TestTextEditLogPane)
#include "tst_texteditlogpane.moc"
