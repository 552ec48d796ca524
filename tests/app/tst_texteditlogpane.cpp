// The window's log panes show each line exactly as the operation wrote it.
#include "app/texteditlogpane.h"

#include <QTextEdit>
#include <QtTest>

using namespace velquist;

class TestTextEditLogPane : public QObject {
    Q_OBJECT

private slots:
    void linesStayAsWritten_data();
    void linesStayAsWritten();
};

void TestTextEditLogPane::linesStayAsWritten_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("protocol texts") << QStringList{QStringLiteral("hand  Error3"),
                                                   QStringLiteral("烧写成功！！！")};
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

QTEST_MAIN(TestTextEditLogPane)
#include "tst_texteditlogpane.moc"
