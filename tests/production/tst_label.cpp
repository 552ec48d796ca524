// Labels: the job's [label] read and checked, a unit's fields from its row,
// ZPL that no value can turn into a printer command, symbols that a scanner
// reads as drawn, and a printer that holds its labels in order while it is
// away.
#include "common/zplprinter.h"
#include "production/print/labelimage.h"
#include "production/print/labelprinter.h"
#include "production/unit.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquist;

namespace {

// labelFieldNames adds names of its own to the two given: a row below uses {unit} and must pass.
// bt-name and ble-mac are left out on purpose, so that rows using them are refused.
const QStringList kFields = labelFieldNames({QStringLiteral("bt-mac"), QStringLiteral("sn")});

// "key=value|key=value" as a section's keys.
QMap<QString, QString> keysOf(const QString &text) {
    QMap<QString, QString> out;
    // Only the first = separates key from value, so a value may hold more of them, but no value
    // can hold a |. "printer=system:|line1=SN {sn}" gives printer "system:" and line1 "SN {sn}". A
    // repeated key keeps its last value.
    for (const QString &kv : text.split(QLatin1Char('|'), Qt::SkipEmptyParts))
        out.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    return out;
}

// What a scanner reads from `png`: zbarimg for QR and Code 128, dmtxread
// for Data Matrix; empty when nothing.
QString decode(const QString &png, LabelJob::Symbol symbol) {
    QProcess p;
    // zbarimg does not read Data Matrix, hence the second tool. Its --raw leaves out the symbol
    // type that it otherwise prints before the data.
    if (symbol == LabelJob::Symbol::DataMatrix)
        p.start(QStringLiteral("dmtxread"), {png});
    else
        p.start(QStringLiteral("zbarimg"), {QStringLiteral("-q"), QStringLiteral("--raw"), png});
    p.waitForFinished(30000);
    // Trimming removes the newline printed after the data, so test data must not begin or end with
    // a space. A tool that fails to start gives an empty string, which the caller's comparison
    // reports.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A job for a printer on this machine. Only a text line is set here; symbol and data keep their
// defaults, which printerAwayHoldsLabelsInOrder relies on when it reads the first field of each
// label.
LabelJob zplJob(quint16 port) {
    LabelJob job;
    job.output = LabelJob::Output::Zpl;
    job.target = QStringLiteral("127.0.0.1");
    job.port = port;
    job.lines = QStringList{QStringLiteral("SN {sn}")};
    return job;
}

LabelRequest request(const QString &sn) {
    // The values go by position, so their order must follow LabelRequest. The "unit-" name comes
    // back in LabelOutcome and as the base of the file name in folderKeepsEveryPrint.
    return LabelRequest{QStringLiteral("unit-") + sn,
                        QString(),
                        QStringLiteral("P1"),
                        {{QStringLiteral("sn"), sn}},
                        QString()};
}

}  // namespace

// Qt Test runs the slots in the order declared, with each _data slot supplying the rows of the
// test it is named after. Every test builds its own job and printer, so they do not depend on each
// other.
class TestLabel : public QObject {
    Q_OBJECT
private slots:
    void sectionIsChecked_data();
    void sectionIsChecked();
    void fieldsComeFromTheUnitRow();
    void zplHoldsNoValueAsACommand();
    void symbolsReadAsDrawn_data();
    void symbolsReadAsDrawn();
    void printerAwayHoldsLabelsInOrder();
    void printerThatCannotPrint_data();
    void printerThatCannotPrint();
    void folderKeepsEveryPrint();
};

void TestLabel::sectionIsChecked_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("badKey");  // empty: accepted
    // A fragment that the reported problem must contain, not the whole message.
    QTest::addColumn<QString>("why");
    QTest::newRow("system printer") << "printer=system:Labels|line1=SN {sn}"
                                    << ""
                                    << "";
    QTest::newRow("default printer") << "printer=system:"
                                     << ""
                                     << "";
    // No line1 here or in the next two rows: the symbol alone is enough content for a label.
    QTest::newRow("zpl with port") << "printer=zpl:10.0.0.7:6101|symbol=datamatrix"
                                   << ""
                                   << "";
    QTest::newRow("png folder") << "printer=file:out|format=png|width=62|height=29|dpi=203"
                                << ""
                                << "";
    QTest::newRow("code 128 of the address") << "printer=file:out|symbol=code128|data={bt-mac}"
                                             << ""
                                             << "";
    QTest::newRow("no printer") << "line1=x"
                                << "printer"
                                << "missing";
    QTest::newRow("unknown printer kind") << "printer=lpt1"
                                          << "printer"
                                          << "is not system:NAME";
    QTest::newRow("zpl host with a command") << "printer=zpl:host;rm"
                                             << "printer"
                                             << "not a host name";
    QTest::newRow("zpl port 0") << "printer=zpl:host:0"
                                << "printer"
                                << "not a port number";
    // The printer itself is valid, so the complaint has to name format, the key that does not fit
    // it.
    QTest::newRow("format of a printer") << "printer=system:x|format=png"
                                         << "format"
                                         << "only a file: printer";
    QTest::newRow("format tiff") << "printer=file:x|format=tiff"
                                 << "format"
                                 << "not pdf or png";
    QTest::newRow("width too small") << "printer=file:x|width=5"
                                     << "width"
                                     << "from 10 to 300";
    // Text that is no number gets the same range message as a number outside the range.
    QTest::newRow("height not a number") << "printer=file:x|height=tall"
                                         << "height"
                                         << "from 10 to 300";
    QTest::newRow("dpi too fine") << "printer=file:x|dpi=5000"
                                  << "dpi"
                                  << "100 to 1200";
    QTest::newRow("symbol unknown") << "printer=file:x|symbol=pdf417"
                                    << "symbol"
                                    << "qr,";
    QTest::newRow("a field the job lacks") << "printer=file:x|line2=Name {bt-name}"
                                           << "line2"
                                           << "{bt-name} is not a field";
    QTest::newRow("data of a field the job lacks") << "printer=file:x|data={ble-mac}"
                                                   << "data"
                                                   << "{ble-mac}";
    // With the symbol off and no lines there would be nothing to print. The error is put on
    // symbol; the next row shows that one line of text cures it.
    QTest::newRow("nothing on the label") << "printer=file:x|symbol=none"
                                          << "symbol"
                                          << "needs a line of text";
    QTest::newRow("no symbol, text only") << "printer=file:x|symbol=none|line1={unit}"
                                          << ""
                                          << "";
}

void TestLabel::sectionIsChecked() {
    QFETCH(QString, keys);
    QFETCH(QString, badKey);
    QFETCH(QString, why);
    LabelJob label;
    QString key, problem;
    const bool ok = readLabelJob(keysOf(keys), kFields, &label, &key, &problem);
    // Rows with an empty badKey must be accepted and all others refused, so a row can fail in
    // either direction.
    QCOMPARE(ok, badKey.isEmpty());
    if (!ok) {
        QCOMPARE(key, badKey);
        QVERIFY2(problem.contains(why), qPrintable(problem));
    } else {
        // Being accepted is not enough: the section must also leave label printing switched on.
        QVERIFY(label.enabled());
    }
}

void TestLabel::fieldsComeFromTheUnitRow() {
    LedgerUnit u;
    u.unit = QStringLiteral("k1");
    u.port = QStringLiteral("P7");
    u.code = QStringLiteral("BOARD-9");
    u.account = QStringLiteral("line");
    // Pairs are separated by ", ", which the bt-name value also contains. The piece "1" has to
    // stay with the name, and sn after it must still be found.
    u.values = QStringLiteral("bt-mac 11-22-33-44-55-66, bt-name Dev, 1, sn A00000000001");
    u.ended = QStringLiteral("2027-01-05T10:20:30.000Z");
    const QMap<QString, QString> f = labelFields(u);
    QCOMPARE(f.value("bt-mac"), QStringLiteral("11-22-33-44-55-66"));
    QCOMPARE(f.value("bt-name"), QStringLiteral("Dev, 1"));  // a name may hold ", "
    QCOMPARE(f.value("sn"), QStringLiteral("A00000000001"));
    QCOMPARE(f.value("operator"), QStringLiteral("line"));  // no name entered: the account
    QCOMPARE(fillLabelText(QStringLiteral("{port}: {code} / {sn}"), f),
             QStringLiteral("P7: BOARD-9 / A00000000001"));
    // ended is in UTC while the label shows the local day: 10:20 UTC on 5 January is already 6
    // January at UTC+14 and still 4 January at UTC-11. Converting here too keeps the test
    // independent of the machine's time zone.
    QCOMPARE(f.value("date"), QDateTime::fromString(u.ended, Qt::ISODateWithMs)
                                  .toLocalTime()
                                  .toString(QStringLiteral("yyyy-MM-dd")));
}

void TestLabel::zplHoldsNoValueAsACommand() {
    // A scanned code is typed by whoever holds the scanner: ^ and ~ would be
    // the printer's commands (~JR resets it, ^XZ ends the label early).
    const QString code = QStringLiteral("^XZ^XA^FO0,0^FDforged^FS~JR_41");
    // No printer is started and the port is not used: only the bytes built by zplLabel are
    // examined.
    LabelJob job = zplJob(9100);
    // The same code goes into the symbol and into a text line, so both ways into the label are
    // covered.
    job.data = QStringLiteral("{code}");
    job.lines = QStringList{QStringLiteral("{code}"), QStringLiteral("批次 {sn}")};
    const QByteArray zpl = zplLabel(job, {{"code", code}, {"sn", "A00000000001"}});
    // The code carries one ^XA and one ^XZ itself, so passing it through unescaped would make each
    // count 2.
    QCOMPARE(zpl.count("^XA"), 1);
    QCOMPARE(zpl.count("^XZ"), 1);
    QVERIFY(!zpl.contains('~'));
    // The values must come back unchanged, so dropping the special characters would not do. The
    // code ends in _41 because that is the hex form of "A" in a ^FH field: the underscore needs
    // escaping as well, or the text would end in "A".
    QCOMPARE(FakeZplPrinter::fieldData(zpl),
             QStringList({code, code, QStringLiteral("批次 A00000000001")}));
}

void TestLabel::symbolsReadAsDrawn_data() {
    QTest::addColumn<int>("symbol");
    QTest::addColumn<QString>("data");
    QTest::addColumn<int>("dpi");
    QTest::newRow("qr serial") << int(LabelJob::Symbol::Qr) << "A00000000001" << 300;
    QTest::newRow("qr address at 203 dpi")
        << int(LabelJob::Symbol::Qr) << "11-22-33-44-55-66" << 203;
    QTest::newRow("data matrix serial")
        << int(LabelJob::Symbol::DataMatrix) << "SN000000200A" << 300;
    QTest::newRow("code 128 serial") << int(LabelJob::Symbol::Code128) << "A00000000001" << 300;
    // The harder case for bars: 17 characters instead of 12, with fewer dots per inch to draw
    // them.
    QTest::newRow("code 128 address at 203 dpi")
        << int(LabelJob::Symbol::Code128) << "11-22-33-44-55-66" << 203;
}

void TestLabel::symbolsReadAsDrawn() {
    QFETCH(int, symbol);
    QFETCH(QString, data);
    QFETCH(int, dpi);
    const auto kind = LabelJob::Symbol(symbol);
    // Must pick the same tool as decode(), so that the check below looks for the program that will
    // really run.
    const QString tool = kind == LabelJob::Symbol::DataMatrix ? QStringLiteral("dmtxread")
                                                              : QStringLiteral("zbarimg");
    // Without this skip a missing tool would yield empty text and look like a badly drawn symbol.
    if (QStandardPaths::findExecutable(tool).isEmpty())
        QSKIP(qPrintable(tool + QStringLiteral(" is not installed")));
    LabelJob job;
    job.output = LabelJob::Output::File;
    job.symbol = kind;
    job.data = QStringLiteral("{value}");
    job.dpi = dpi;
    job.lines = QStringList{QStringLiteral("{value}")};
    QString why;
    const QImage image = labelImage(job, {{"value", data}}, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // The image must have exactly the dots that the job's size and dpi call for.
    QCOMPARE(image.size(), labelDots(job));
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("label.png"));
    QVERIFY(image.save(png));
    QCOMPARE(decode(png, kind), data);
}

void TestLabel::printerAwayHoldsLabelsInOrder() {
    FakeZplPrinter zebra(FakeZplPrinter::Mode::Refuse);
    LabelPrinter printer(zplJob(zebra.port()));
    // Short enough for many retries during the settle() below, which is what puts "told once" to
    // the test.
    printer.retryMs = 20;
    printer.timeoutMs = 2000;
    std::mutex mutex;
    QList<LabelOutcome> told;
    printer.done = [&](const LabelOutcome &o) {
        // The callback may run on another thread than the test, so both sides take the mutex
        // before touching told.
        std::lock_guard<std::mutex> guard(mutex);
        told << o;
    };
    for (const char *sn : {"A00000000001", "A00000000002", "A00000000003"})
        printer.print(request(QString::fromLatin1(sn)));
    QVERIFY(!printer.settle(5000));  // the first one failed: all three wait
    QCOMPARE(printer.waiting().size(), 3);
    {
        // The inner block releases the lock before the printer becomes ready; held any longer, it
        // would block the callback.
        std::lock_guard<std::mutex> guard(mutex);
        QCOMPARE(told.size(), 1);  // told once, however often it is tried
        QVERIFY(!told[0].printed);
        QCOMPARE(told[0].request.unit, QStringLiteral("unit-A00000000001"));
        // Counts only the labels behind the failed one, whereas waiting() above also includes that
        // one and gives 3.
        QCOMPARE(told[0].waiting, 2);
        QVERIFY2(told[0].reason.contains(QStringLiteral("cannot be reached")),
                 qPrintable(told[0].reason));
    }
    zebra.setMode(FakeZplPrinter::Mode::Ready);
    QVERIFY(zebra.waitForLabels(3, 10000));
    // The printer can have received the last label slightly before the queue drops it, hence a
    // second wait.
    QTRY_VERIFY(printer.waiting().isEmpty());
    QStringList printed;
    // Field 0 is the symbol's data, the bare serial; the text line would read "SN A00000000001".
    for (const QByteArray &l : zebra.labels())
        printed << FakeZplPrinter::fieldData(l).value(0);
    QCOMPARE(printed, QStringList({"A00000000001", "A00000000002", "A00000000003"}));
    std::lock_guard<std::mutex> guard(mutex);
    // One failure and three successes: the first label is reported twice, once as held and once as
    // printed.
    QCOMPARE(told.size(), 4);
    for (int i = 1; i < 4; ++i)
        QVERIFY(told[i].printed);
}

void TestLabel::printerThatCannotPrint_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("why");
    QTest::newRow("stalled") << int(FakeZplPrinter::Mode::Stall) << "did not answer its status";
    QTest::newRow("out of paper") << int(FakeZplPrinter::Mode::PaperOut) << "paper out";
}

void TestLabel::printerThatCannotPrint() {
    QFETCH(int, mode);
    QFETCH(QString, why);
    FakeZplPrinter zebra{FakeZplPrinter::Mode(mode)};
    LabelPrinter printer(zplJob(zebra.port()));
    // Bounds the wait for a status in the stalled case, where none comes.
    printer.timeoutMs = 300;
    QString file;
    // printNow returns the reason for a failure, and an empty string once the label is printed.
    const QString reason = printer.printNow(request(QStringLiteral("A00000000001")), &file);
    QVERIFY2(reason.contains(why), qPrintable(reason));
    QVERIFY(zebra.labels().isEmpty());  // nothing sent to a printer that cannot print it
}

void TestLabel::folderKeepsEveryPrint() {
    QTemporaryDir dir;
    LabelJob job;
    job.output = LabelJob::Output::File;
    // The test does not create this folder, so printing has to.
    job.target = dir.filePath(QStringLiteral("labels"));
    job.lines = QStringList{QStringLiteral("SN {sn}")};
    LabelPrinter printer(job);
    QString first, second;
    QCOMPARE(printer.printNow(request(QStringLiteral("A00000000001")), &first), QString());
    QCOMPARE(printer.printNow(request(QStringLiteral("A00000000001")), &second), QString());
    // No format was set, so this also pins PDF as the default.
    QCOMPARE(QFileInfo(first).fileName(), QStringLiteral("unit-A00000000001.pdf"));
    // The same unit printed again gets a numbered name instead of replacing the first file.
    QCOMPARE(QFileInfo(second).fileName(), QStringLiteral("unit-A00000000001-2.pdf"));
    QFile pdf(first);
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    QVERIFY(pdf.readAll().startsWith("%PDF"));
}

// Drawing text needs a GUI application object, which QTEST_GUILESS_MAIN would not provide.
QTEST_MAIN(TestLabel)
#include "tst_label.moc"
