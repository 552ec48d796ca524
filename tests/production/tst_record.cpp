// The production record's lines: CSV quoting, the header once, one whole
// line per outcome however many writers share the file.
#include "production/record.h"

#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/wait.h>
#include <unistd.h>
#else
#include <QThread>
#endif

using namespace velquist;

namespace {

// Fills the fields that stay the same from test to test and leaves value, result and detail to the
// caller. The fixed path, instance id, operation and verification are compared literally further
// down, so changing one here means changing those expectations too.
DeviceOutcome outcome(const QString &value, DeviceResult result = DeviceResult::Written,
                      const QString &detail = {}) {
    DeviceOutcome d;
    d.path = QStringLiteral("/dev/hidraw3");
    d.instanceId = QStringLiteral("HID\\VID_8888&PID_1234\\HIDRAW3");
    d.operation = QStringLiteral("sn");
    d.value = value;
    d.result = result;
    d.detail = detail;
    d.verification = QStringLiteral("passed");
    return d;
}

// Splits one RFC 4180 record (no line breaks inside fields here).
QStringList fields(const QString &line) {
    QStringList out;
    QString field;
    // True between an opening quote and its closing one. While it is set a comma is plain text, so
    // SN,0000000002 in quotes stays one field.
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote, and the extra step of i
            // uses up the second. In "Dev ""A""" the three quotes at the end are read as one such
            // pair and then the closing quote, giving Dev "A". The size test keeps the look ahead
            // inside the line when the closing quote is the last character.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out << field;
            field.clear();
        } else {
            field += c;
        }
    }
    // No comma follows the last field, so it is added after the loop. The result therefore has one
    // entry more than there are separating commas: an empty line gives one empty field, and a line
    // ending in a comma gives an empty last field.
    out << field;
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the rows
// of the test it is named after. Each test that appends to a record makes its own temporary
// folder, so none depends on what another one wrote.
class TestRecord : public QObject {
    Q_OBJECT

private slots:
    void quoting_data();
    void quoting();
    void headerOnceThenOneLinePerOutcome();
    void outcomeColumn_data();
    void outcomeColumn();
    void writersNeverInterleave();
    void unwritableRecordIsReported();
    void tornLineIsCutOff();
    void repair_data();
    void repair();
    void notARecordFileIsRefused_data();
    void notARecordFileIsRefused();
    void unitsFileKeepsToItsOwnLayout_data();
    void unitsFileKeepsToItsOwnLayout();
};

// Each row pairs a raw text with the exact field it must become. Quotes are added for a comma, a
// quote or a line break, and the Chinese and empty texts must come out without them. In the quote
// row the 7 characters of Dev "A" grow to 11: two quotes doubled and two put around the field.
void TestRecord::quoting_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "11-22-33-44-55-66"
                           << "11-22-33-44-55-66";
    QTest::newRow("comma") << "PID=1;VID=2,x"
                           << "\"PID=1;VID=2,x\"";
    QTest::newRow("quote") << "Dev \"A\""
                           << "\"Dev \"\"A\"\"\"";
    // A bare LF with no comma or quote near it must also lead to quoting, because a reader would
    // otherwise take the b for the start of a new record.
    QTest::newRow("line break") << "a\nb"
                                << "\"a\nb\"";
    QTest::newRow("Chinese") << "烧写失败"
                             << "烧写失败";
    QTest::newRow("empty") << ""
                           << "";
}

void TestRecord::quoting() {
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(ProductionRecord::csvField(text), field);
}

void TestRecord::headerOnceThenOneLinePerOutcome() {
    QTemporaryDir dir;
    const QString path = dir.filePath("record.csv");
    {
        // The first object is gone before the second one opens the same path, as with two runs of
        // a program. The second can learn that the header is already there only from the file
        // itself.
        ProductionRecord r(path, "velquist-cli", "1.1.9");
        QVERIFY(r.append(outcome("SN0000000001")));
    }
    ProductionRecord again(path, "velquist-cli", "1.1.9");
    QVERIFY(again.append(outcome("SN,0000000002")));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Splitting at CRLF turns the last line end into an empty fourth piece. If the final CRLF were
    // missing there would be three pieces, and a repeated header would make five.
    const QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QCOMPARE(lines.size(), 4);  // header, two lines, nothing after the last line end
    QCOMPARE(lines[0], ProductionRecord::header());
    QVERIFY(lines[3].isEmpty());
    const QStringList first = fields(lines[1]);
    QCOMPARE(first.size(), 10);
    // ISO 8601 with its zone offset.
    QVERIFY2(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$")
            .match(first[0])
            .hasMatch(),
        qPrintable(first[0]));
    // Of the ten columns, the first two are left out of this comparison: the time was checked
    // above, and the second is filled by the record and not by this test. The rest must stand in
    // this order, with the value at index 7 and the outcome at index 9.
    QCOMPARE(first.mid(2), (QStringList{"velquist-cli", "1.1.9", "/dev/hidraw3",
                                        "HID\\VID_8888&PID_1234\\HIDRAW3", "sn", "SN0000000001",
                                        "passed", "written"}));
    QCOMPARE(fields(lines[2]).at(7), QStringLiteral("SN,0000000002"));
}

// The last column carries the detail text when there is one and the name of the result otherwise,
// so a failure without text still reads as failed and does not leave the column empty. The enum
// travels as an int, a type QFETCH handles without any registration.
void TestRecord::outcomeColumn_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("column");
    QTest::newRow("written") << int(DeviceResult::Written) << ""
                             << "written";
    QTest::newRow("refused") << int(DeviceResult::Refused) << ""
                             << "refused";
    QTest::newRow("error text") << int(DeviceResult::Failed) << "verify failed: wrote SN1, read SN2"
                                << "verify failed: wrote SN1, read SN2";
    QTest::newRow("failed without text") << int(DeviceResult::Failed) << ""
                                         << "failed";
}

void TestRecord::outcomeColumn() {
    QFETCH(int, result);
    QFETCH(QString, detail);
    QFETCH(QString, column);
    ProductionRecord r("unused", "velquist", "1.1.9");
    // Only line() is called here, so the column is checked without reading a file back. Index 9 is
    // the last of the ten columns. The error text holds a comma, so it comes back whole only if
    // line() quoted it.
    QCOMPARE(fields(r.line(outcome("x", DeviceResult(result), detail))).at(9), column);
}

// All writers start together on a path with no file yet, so they also compete to write the header.
// Afterwards the file must hold one header and 4 * 50 = 200 whole lines, with no losses and no
// mixing.
void TestRecord::writersNeverInterleave() {
    QTemporaryDir dir;
    const QString path = dir.filePath("shared.csv");
    // Lines far longer than one pipe buffer or page make torn writes visible.
    const QString value(6000, QLatin1Char('x'));
    constexpr int kWriters = 4, kLines = 50;
#ifdef Q_OS_UNIX
    QList<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Each child builds its own object after the fork, so no open file is shared with the
            // parent or the other writers. Exclusion has to work between processes, not just
            // between users of one object.
            ProductionRecord r(path, QStringLiteral("writer-%1").arg(w), "1.1.9");
            for (int i = 0; i < kLines; ++i) {
                if (!r.append(outcome(value + QString::number(i))))
                    _exit(1);
            }
            // The child must end here. Returning would take it on through the fork loop and the
            // rest of the test, and would remove the temporary folder the others still write to.
            // _exit also leaves out the exit handlers and unflushed output copied from the parent.
            _exit(0);
        }
        children << pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        // Waiting for the children comes before the file is read, so the line count below is taken
        // on a finished file. Exit status 0 means that all 50 appends of that child reported
        // success.
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#else
    // Each writer opens the file on its own, and a lock held through one
    // handle keeps every other handle out, in one process as in several.
    QList<QThread *> writers;
    // The appends run in other threads, so failures are only counted there and are checked in the
    // test's own thread once all writers have ended.
    QAtomicInt failures;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the thread is starting. The
        // rest is captured by reference and stays valid because the function waits for the threads
        // before it returns.
        writers << QThread::create([&, w] {
            ProductionRecord r(path, QStringLiteral("writer-%1").arg(w), "1.1.9");
            for (int i = 0; i < kLines; ++i) {
                if (!r.append(outcome(value + QString::number(i))))
                    failures.ref();
            }
        });
        writers.last()->start();
    }
    for (QThread *t : writers) {
        // The wait has to come before the delete, since destroying a QThread that is still running
        // is a fatal error.
        t->wait();
        delete t;
    }
    QCOMPARE(failures.loadRelaxed(), 0);
#endif
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QVERIFY(lines.takeLast().isEmpty());
    QCOMPARE(lines.takeFirst(), ProductionRecord::header());
    // The empty piece after the last line end and the header have already been taken off, so 200
    // lines remain. A second header written by another writer would make 201.
    QCOMPARE(lines.size(), kWriters * kLines);
    // A line into which another writer had broken would have a wrong number of fields or a damaged
    // value. The value is compared by its beginning, because each writer adds its own line counter
    // after the 6000 characters.
    for (const QString &line : lines) {
        const QStringList f = fields(line);
        QCOMPARE(f.size(), 10);
        QVERIFY(f[7].startsWith(value));
        QVERIFY(f[2].startsWith("writer-"));
    }
}

void TestRecord::unwritableRecordIsReported() {
#ifdef Q_OS_UNIX
    // On Linux /dev/full can be opened, but writing to it fails for want of space. This covers a
    // failure at the write, where the folder below covers a path that cannot be opened as a file.
    ProductionRecord full("/dev/full", "velquist-cli", "1.1.9");
    QVERIFY(!full.append(outcome("SN0000000001")));
    QVERIFY(full.failed());
    QVERIFY(!full.error().isEmpty());
#endif
    QTemporaryDir dir;
    ProductionRecord folder(dir.path(), "velquist-cli", "1.1.9");
    QVERIFY(!folder.append(outcome("SN0000000001")));
    QVERIFY(folder.failed());
    QVERIFY(!folder.error().isEmpty());
}

// A writer killed inside its write leaves part of a line; the next append
// drops it instead of running its own line into it.
void TestRecord::tornLineIsCutOff() {
    QTemporaryDir dir;
    const QString path = dir.filePath("record.csv");
    ProductionRecord r(path, "velquist-cli", "1.1.9");
    QVERIFY(r.append(outcome("SN0000000001")));
    {
        // The fragment stops inside its fifth field and has no line end. The inner scope closes
        // this second handle, which flushes the bytes to disk before the next append looks at the
        // end of the file.
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("2026-12-16T02:00:00.000+00:00,host,velquist-cli,1.1.9,/dev/hid");
    }
    // The same object that wrote the first line appends again, so it has to look at the end of the
    // file at this append too. A check made once when it was created would miss the fragment.
    QVERIFY(r.append(outcome("SN0000000002")));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QVERIFY(lines.takeLast().isEmpty());
    QCOMPARE(lines.size(), 3);
    QCOMPARE(fields(lines[1]).at(7), QStringLiteral("SN0000000001"));
    QCOMPARE(fields(lines[2]).at(7), QStringLiteral("SN0000000002"));
}

namespace {

// Built before main runs, so header() must not depend on anything that main sets up.
const QByteArray kHeader = ProductionRecord::header().toUtf8() + "\r\n";
// Ten fields, with no line end, so that each row can add its own ending or cut the line where it
// needs to.
const QByteArray kWhole =
    "2026-12-16T02:00:00.000+00:00,host,velquist-cli,1.1.9,/dev/hidraw3,"
    "\"HID\\VID_8888&PID_1234\",sn,SN0000000001,passed,written";

QByteArray binaryBytes() {
    QByteArray b;
    // The step of 131 has no common factor with 256, so the bytes run through all 256 values
    // before they repeat, line ends, quotes and zero included. The third is already 13, a CR. The
    // sequence is the same on each run, so a failure can be repeated.
    for (int i = 0; i < 4974; ++i)
        b += char((i * 131 + 7) % 256);
    return b;
}

}  // namespace

// What an append finds at the end of the record, and what stays of it. Only a
// line the program itself cut short is removed.
void TestRecord::repair_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("kept");  // what precedes the new line afterwards

    QTest::newRow("whole record") << kHeader + kWhole + "\r\n" << kHeader + kWhole + "\r\n";
    QTest::newRow("torn in the time field") << kHeader + "2026-12-1" << kHeader;
    // The first 75 bytes end at "HID\VID, eight characters into the quoted sixth field. The quote
    // is still open at the end of the file, and the fragment has to go although the whole line
    // before it stays.
    QTest::newRow("torn in a quoted field")
        << kHeader + kWhole + "\r\n" + kWhole.left(75) << kHeader + kWhole + "\r\n";
    // Cut just after the ninth comma, the line already has ten fields, the last one empty.
    // Counting fields would take it for whole, so the empty outcome has to count as a sign of the
    // cut.
    QTest::newRow("torn before the outcome")
        << kHeader + kWhole.left(kWhole.lastIndexOf(',') + 1) << kHeader;
    // Nothing of this line is lost but its CRLF, so it is completed and kept. In the next row only
    // the LF is added after the CR, and a line that ends in LF alone is left as it is.
    QTest::newRow("whole last line without its line end")
        << kHeader + kWhole << kHeader + kWhole + "\r\n";
    QTest::newRow("whole last line cut after its CR")
        << kHeader + kWhole + "\r" << kHeader + kWhole + "\r\n";
    QTest::newRow("whole last line ending in LF only") << kHeader + kWhole + "\n"
                                                       << kHeader + kWhole + "\n";
    // With the header itself incomplete nothing is kept. The empty value tells repair() to expect
    // a full header written anew.
    QTest::newRow("header cut short") << kHeader.left(20) << QByteArray();
}

void TestRecord::repair() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, kept);
    QTemporaryDir dir;
    const QString path = dir.filePath("record.csv");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(before) == before.size());
    f.close();

    ProductionRecord r(path, "velquist-cli", "1.1.9");
    // A cut-off line counts as repairable, so check() must answer Ok for all these rows and not
    // Invalid.
    QCOMPARE(r.check(), RecordStatus::Ok);
    QVERIFY2(r.append(outcome("SN0000000002")), qPrintable(r.error()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    const QByteArray prefix = kept.isEmpty() ? kHeader : kept;
    QVERIFY2(after.startsWith(prefix), after.constData());
    const QStringList added = QString::fromUtf8(after.mid(prefix.size())).split("\r\n");
    QCOMPARE(added.size(), 2);  // one line, nothing after its line end
    // value(7) gives an empty string when there are too few fields, so a badly joined line fails
    // the comparison and does not run past the end of the list.
    QCOMPARE(fields(added[0]).value(7), QStringLiteral("SN0000000002"));
}

// A file that is no record is never cut, and not added to either: the run is
// refused before any device.
void TestRecord::notARecordFileIsRefused_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");

    QTest::newRow("binary file") << binaryBytes() << "does not begin with";
    QTest::newRow("someone's notes") << QByteArray("shopping: milk\neggs") << "does not begin with";
    // The header is compared with regard to case, so even the right words in capitals do not make
    // a record.
    QTest::newRow("header in another case")
        << ProductionRecord::header().toUpper().toUtf8() + "\r\n"
        << "does not begin with";
    QTest::newRow("record, then foreign text") << kHeader + kWhole + "\r\nnot a line of ours"
                                               << "not a record line";
    // Cutting a line short can only take fields away. An eleventh field therefore cannot come from
    // an interrupted write, and the line is refused, not removed.
    QTest::newRow("record, then eleven fields") << kHeader + kWhole + ",extra"
                                                << "not a record line";
    // The first 30 bytes are a proper time and its comma, so the line looks like one cut in its
    // second field. Only its length, 30 + 1048576 bytes without a line end, gives it away.
    QTest::newRow("record, then a line without end over 1 MiB")
        << kHeader + kWhole.left(30) + QByteArray(1 << 20, 'x') << "longer than any record line";
}

void TestRecord::notARecordFileIsRefused() {
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath("record.csv");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    f.close();

    ProductionRecord r(path, "velquist-cli", "1.1.9");
    QCOMPARE(r.check(), RecordStatus::Invalid);
    QVERIFY2(r.error().contains(reason), qPrintable(r.error()));
    // append() must refuse on its own account too, and the comparison below shows that neither
    // call changed a byte of the file.
    QVERIFY(!r.append(outcome("SN0000000002")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll() == content);
}

// The units file beside the record has its own header and line: a record is
// not taken for one, nor one for a record, and its own cut-off last line is
// settled as a record's is.
void TestRecord::unitsFileKeepsToItsOwnLayout_data() {
    QTest::addColumn<bool>("units");  // opened as the units file, else as a record
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refused");  // empty: taken, its last line settled
    const QByteArray unitsHeader = ProductionRecord::unitsLayout().header.toUtf8() + "\r\n";
    const QByteArray unitLine =
        "2026-12-16T02:00:00.000+00:00,5f0c9a4e,P1,1-2.3,host,velquist-cli,job.ini,0123abcd,"
        "ana,BOARD-7,\"bt-mac 11-22-33-44-55-66, sn A00000000001\",passed,,"
        "2026-12-16T01:59:58.000+00:00";
    QTest::newRow("a units file") << true << unitsHeader + unitLine + "\r\n" << QString();
    // The first 110 bytes end at "bt-mac 11-22-3, inside the quoted eleventh field of fourteen.
    // Like a torn record line, it is dropped at the next append.
    QTest::newRow("its last line cut in a quoted field")
        << true << unitsHeader + unitLine.left(110) << QString();
    QTest::newRow("a record is no units file") << true << kHeader + kWhole + "\r\n"
                                               << "does not begin with the units file's header";
    QTest::newRow("a units file is no record")
        << false << unitsHeader + unitLine + "\r\n"
        << "does not begin with the production record's header";
    QTest::newRow("more fields than a units file line") << true << unitsHeader + unitLine + ",extra"
                                                        << "not a units file line";
}

void TestRecord::unitsFileKeepsToItsOwnLayout() {
    QFETCH(bool, units);
    QFETCH(QByteArray, content);
    QFETCH(QString, refused);
    QTemporaryDir dir;
    const QString path = dir.filePath("record-units.csv");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    f.close();
    ProductionRecord r(path, "velquist-cli", "1.1.9",
                       units ? ProductionRecord::unitsLayout() : ProductionRecord::recordLayout());
    if (!refused.isEmpty()) {
        QCOMPARE(r.check(), RecordStatus::Invalid);
        QVERIFY2(r.error().contains(refused), qPrintable(r.error()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == content);
        return;
    }
    QStringList line;
    for (int i = 0; i < 14; ++i)
        line << QStringLiteral("f%1").arg(i);
    line[0] = QStringLiteral("2026-12-16T03:00:00.000+00:00");
    // Fifteen fields are handed over for a layout of fourteen. The extra one must be left out, as
    // the last row is compared with the fourteen alone.
    QVERIFY2(r.appendLine(line + QStringList{"beyond the layout"}), qPrintable(r.error()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<QStringList> rows;
    QString error;
    const QByteArray after = f.readAll();
    // parse() is given the record's header in place of the units file's own, which is cut away up
    // to and including its LF. The rows keep their fourteen fields all the same.
    QVERIFY(ProductionRecord::parse(kHeader + after.mid(after.indexOf('\n') + 1), &rows, &error));
    QCOMPARE(rows.last(), line);
    // A whole line stays; a cut one is gone.
    QCOMPARE(rows.size(), content.endsWith("\r\n") ? 2 : 1);
}

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
