// velquist-cli as a user runs it: the built program against the simulated
// device, judged by its exit status, its output and the transcript of the
// reports it exchanged.
#include "common/fullfolder.h"
#include "common/ledgerlines.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// What one run of the program left behind. The output lists hold no blank lines, so value(0) is
// the first line with text, and reading it from an empty list gives an empty string, not a crash.
struct Run {
    // Stays -1 when the program does not start, crashes or runs past the time limit, so none of
    // these can pass for one of the exit statuses the tables expect.
    int status = -1;
    QStringList out;
    QStringList err;
    QStringList ledger;  // the lines that name the ledger (set aside from out and err)
};

// The program under test: the velquist-cli built beside this test, or the one
// VELQUIST_CLI names (velquist-cli.exe under wine runs the same table).
QString cliProgram() {
    // The same name is used twice: the environment variable is looked up at run time, and the
    // macro, a path fixed when this test was built, is the fallback when the variable is not set.
    return qEnvironmentVariable("VELQUIST_CLI", QStringLiteral(VELQUIST_CLI));
}

// Fills a report's hex with zeros up to 514 digits, which is 257 bytes. For "00414243" that is 8
// digits and 506 zeros. A prefix of 514 digits or more comes back as it is, so an expected frame
// that is too long is not cut here.
QByteArray padded(const QByteArray &hexPrefix) {
    return hexPrefix + QByteArray(514 - hexPrefix.size(), '0');
}

}  // namespace

// Each test calls run(), which starts the program as a process of its own, and then looks at the
// returned Run and at transcriptOut(). Qt Test calls the slots in the order they are declared, on
// one object, so files left in dir_ by an earlier test are still there for the later ones.
class TestCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void rawReportGoesOutAsTyped();
    void writes_data();
    void writes();
    void exitStatus_data();
    void exitStatus();
    void jsonIsOneObjectPerLine();
    void listShowsEveryInterface();
    void simulateFromTheEnvironment();
    void addressWithLineEndIsUsageError_data();
    void addressWithLineEndIsUsageError();
    void emptySimulateIsUsageError_data();
    void emptySimulateIsUsageError();
    void transcriptWriteFailureFailsTheRun_data();
    void transcriptWriteFailureFailsTheRun();
    void flashOverlapIsWarned_data();
    void flashOverlapIsWarned();
    void inputFileThatIsNoFileIsRefused_data();
    void inputFileThatIsNoFileIsRefused();
    void pngIsOnePicturePerDeviceAScannerReads_data();
    void pngIsOnePicturePerDeviceAScannerReads();

private:
    Run run(const QStringList &args, const QProcessEnvironment &extra = {});
    QString scenario(const QString &name, const QByteArray &json);
    QStringList transcriptOut() const;

    // One folder for the whole test and the working directory of each run. It holds the scenarios,
    // the transcripts and the ledgers, and goes away with the object.
    QTemporaryDir dir_;
    // Belongs to the latest run() only, so a test that runs the program twice has to read
    // transcriptOut() before the second run.
    QString transcript_;
    // Counts the calls of run() and numbers their files: the first run writes transcript-1.txt and
    // keeps its ledger in data-1.
    int runs_ = 0;
};

// A failure here ends the test before the first case, so a missing program is reported once, with
// its path, and not by each row of each table.
void TestCli::initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY2(QFile::exists(cliProgram()), qPrintable(cliProgram()));
}

// Starts the program with a known environment, waits for it and sorts its output into a Run. The
// caller's `args` come after run()'s own --transcript, and its `extra` variables go in after the
// defaults, so a test can override either.
Run TestCli::run(const QStringList &args, const QProcessEnvironment &extra) {
    transcript_ = dir_.filePath(QStringLiteral("transcript-%1.txt").arg(++runs_));
    QFile::remove(transcript_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Settings from the tester's own shell must not reach the program: a leftover
    // VELQUIST_SIMULATE would change what the rows without a --simulate switch do.
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    env.remove(QStringLiteral("VELQUIST_TRANSCRIPT"));
    // A ledger of its own for each run: the table writes the same values
    // again. Named outright, since velquist-cli.exe (under wine) finds the
    // account's folders through Windows, not XDG_DATA_HOME.
    const QString data = dir_.filePath(QStringLiteral("data-%1").arg(runs_));
    QDir().mkpath(data);
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("VELQUIST_DATABASE"), data + QStringLiteral("/ledger.db"));
    // Has to stay below the removals and the defaults above: simulateFromTheEnvironment() sets
    // VELQUIST_SIMULATE this way, and the variable would be lost if it were inserted first.
    env.insert(extra);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    p.start(cliProgram(), QStringList{QStringLiteral("--transcript"), transcript_} + args);
    Run r;
    // False both for a program that did not start and for one still at work after 60 seconds. The
    // Run then keeps status -1 and empty lists, and QProcess kills what still runs when `p` goes
    // out of scope.
    if (!p.waitForFinished(60000))
        return r;
    // After a crash the exit code means nothing, so the status becomes -1.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // The ledger's lines are taken out of both streams, which lets the tests compare `out` exactly
    // and ask for an empty `err` although each run has a ledger.
    r.out = velquist::test::withoutLedgerLines(
        QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), &r.ledger);
    r.err = velquist::test::withoutLedgerLines(
        QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts), &r.ledger);
    return r;
}

// Writes a simulated bench to dir_ and returns its path, replacing a file of that name from an
// earlier row. When the write fails the path is empty, the switch is left without a value and the
// program ends with 64, so the row fails on its status.
QString TestCli::scenario(const QString &name, const QByteArray &json) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(json) != json.size())
        return QString();
    return path;
}

// The OUT reports in order, as hex.
QStringList TestCli::transcriptOut() const {
    // A transcript that does not exist gives an empty list, the same as one without OUT reports. A
    // test that expects no reports therefore also compares the exit status, to know how the run
    // ended.
    QFile f(transcript_);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList reports;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // Only lines of exactly three parts with OUT in the middle count; other lines are passed
        // over, so the result says nothing about what the device answered.
        if (parts.size() == 3 && parts[1] == "OUT")
            reports << QString::fromLatin1(parts[2]);
    }
    return reports;
}

// Checks both ways to type raw data. "ABC" goes out as 41 42 43 behind a leading 00 byte, and with
// --hex the digits "41 42" become two bytes, the space between them being dropped.
void TestCli::rawReportGoesOutAsTyped() {
    const Run r = run({"--simulate", "raw", "ABC"});
    QCOMPARE(r.status, 0);
    QCOMPARE(transcriptOut(), QStringList{padded("00414243")});
    // The simulated device echoes it; the text view shows the printable bytes.
    QCOMPARE(r.out, QStringList{"ABC"});

    const Run hex = run({"--simulate", "raw", "--hex", "--show-hex", "41 42"});
    QCOMPARE(hex.status, 0);
    QCOMPARE(transcriptOut(), QStringList{padded("004142")});
    // The hex view shows the whole report, so the leading 00 and the first padding byte are there,
    // while the text view above left both out.
    QVERIFY(hex.out.value(0).startsWith("00 41 42 00"));
}

// Each row gives the arguments, the second report sent and the full text output. The three
// spellings of the address share one frame and one line, which pins that separators do not reach
// the device.
void TestCli::writes_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QStringList>("out");

    // The byte behind the value depends on the value, and the printed line shows it too: C8 here,
    // 60 for the BLE address ending in FE and 62 for the one ending in FF. A new row needs its own
    // byte in both places.
    const QByteArray btMac = "00a55a2030000db1b5b6810006112233445566c8";
    const QString btLine = "写BT MAC->: 0x11-22-33-44-55-66-C8-00-00-00-00-00";
    const QString ok = "烧写成功！！！";
    QTest::newRow("bt-mac, dashes")
        << QStringList{"bt-mac", "11-22-33-44-55-66"} << btMac << QStringList{btLine, ok};
    QTest::newRow("bt-mac, colons")
        << QStringList{"bt-mac", "11:22:33:44:55:66"} << btMac << QStringList{btLine, ok};
    QTest::newRow("bt-mac, digits only")
        << QStringList{"bt-mac", "112233445566"} << btMac << QStringList{btLine, ok};
    // The block's last address: the counter stops there, as the station's does.
    QTest::newRow("ble-mac, increment, the block's last address")
        << QStringList{"ble-mac", "00-11-22-FF-FF-FF", "--increment"}
        << QByteArray("00a55a20300d00b1b5b68300060011") + "22ffffff" + "62"
        << QStringList{"写BLE MAC->: 0x00-11-22-FF-FF-FF-62-00-00-00-00-00", ok,
                       "next: none (the counter has ended)"};
    // One below the end of the block: FF-FF-FE is written and FF-FF-FF is offered next. Together
    // with the row above it fixes the exact point where the counter ends.
    QTest::newRow("ble-mac, increment")
        << QStringList{"ble-mac", "00-11-22-FF-FF-FE", "--increment"}
        << QByteArray("00a55a20300d00b1b5b68300060011") + "22fffffe" + "60"
        << QStringList{"写BLE MAC->: 0x00-11-22-FF-FF-FE-60-00-00-00-00-00", ok,
                       "next: 00-11-22-FF-FF-FF"};
    QTest::newRow("bt-name") << QStringList{"bt-name", "abc"}
                             << QByteArray("00a55a20300a00b1b5b682000361626340")
                             << QStringList{"写BT NAME->: 0x61-62-63-40-00-00-00-00-00-00-00-00",
                                            ok};
    // A name outside ASCII (and outside the ANSI code page of a western
    // Windows) reaches the device as the UTF-8 of what was typed.
    QTest::newRow("bt-name, Chinese")
        << QStringList{"bt-name", QString::fromUtf8("蓝牙")}
        << QByteArray("00a55a20300d00b1b5b6820006e8939de7899942")
        << QStringList{"写BT NAME->: 0xE8-93-9D-E7-89-99-42-00-00-00-00-00", ok};
    // The counter is not held to five digits: after 99999 it goes on as 100000 and the name grows
    // from eight characters to nine.
    QTest::newRow("ble-name, increment")
        << QStringList{"ble-name", "Dev99999", "--increment"}
        << QByteArray("00a55a20300f00b1b5b6840008") + QByteArray("Dev99999").toHex() + "84"
        << QStringList{"写BLE NAME->: 0x44-65-76-39-39-39-39-39-84-00-00-00", ok,
                       "next: Dev100000"};
}

void TestCli::writes() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, frame);
    QFETCH(QStringList, out);

    const Run r = run(QStringList{"--simulate"} + args);
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, out);
    QVERIFY(r.err.isEmpty());
    // Exactly two reports in this order: an opening one that is the same for each row, then the
    // row's frame. A repeated or an extra report fails the row as well.
    QCOMPARE(transcriptOut(), (QStringList{padded("00a55a2010000181b1"), padded(frame)}));
}

// Maps each way a run can end to its status: 64 for wrong usage, 65 for unusable input, 2 for no
// usable device, 1 for a write that failed, 0 for success. An empty `firstError` means that the
// error text is not checked, not that there must be none.
void TestCli::exitStatus_data() {
    QTest::addColumn<QByteArray>("scenario");  // empty: --simulate alone
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("firstError");  // first stderr line (prefix)
    QTest::addColumn<int>("reportsOut");

    const QByteArray none = R"({"interfaces": []})";
    const QByteArray refusing =
        R"({"interfaces": [{"kind": "SDK_USB", "faults": [{"on": "write", "answer": {"13": 1}}]}]})";
    const QByteArray flashBoot = R"({"interfaces": [{"kind": "FlashBoot"}]})";

    QTest::newRow("no device") << none << QStringList{"bt-mac", "11-22-33-44-55-66"} << 2
                               << "Warning: No USB Device is linked!" << 0;
    QTest::newRow("no device, raw")
        << none << QStringList{"raw", "ABC"} << 2 << "Warning: No USB Device is linked!" << 0;
    QTest::newRow("status, no device") << none << QStringList{"status"} << 2 << "" << 0;
    // The status command ends with 0 for a FlashBoot interface, while the writing commands and raw
    // below end with 2 on the same bench, since none of them can use it.
    QTest::newRow("status, FlashBoot") << flashBoot << QStringList{"status"} << 0 << "" << 0;
    // Both reports still go out, the opening one and the name, and only then does the run fail;
    // hence two reports with status 1, where the usage errors below have none.
    QTest::newRow("device refuses")
        << refusing << QStringList{"bt-name", "abc", "--increment"} << 1 << "" << 2;
    // Only a FlashBoot form: no usable device, the same status for every command.
    QTest::newRow("FlashBoot only: nothing usable")
        << flashBoot << QStringList{"ble-name", "abc"} << 2 << "" << 0;
    QTest::newRow("FlashBoot only: raw") << flashBoot << QStringList{"raw", "ABC"} << 2 << "" << 0;
    QTest::newRow("address too short") << QByteArray() << QStringList{"bt-mac", "11-22-33"} << 64
                                       << "velquist-cli: '11-22-33'" << 0;
    QTest::newRow("mixed separators") << QByteArray() << QStringList{"ble-mac", "11-22:33-44-55-66"}
                                      << 64 << "velquist-cli:" << 0;
    QTest::newRow("not hexadecimal")
        << QByteArray() << QStringList{"bt-mac", "11-22-33-44-55-GG"} << 64 << "velquist-cli:" << 0;
    QTest::newRow("missing address")
        << QByteArray() << QStringList{"bt-mac"} << 64 << "velquist-cli: expected one address" << 0;
    QTest::newRow("BLE name over 22") << QByteArray() << QStringList{"ble-name", QString(23, 'x')}
                                      << 64 << "velquist-cli: the name has 23 characters" << 0;
    // Its counter would be cut off by the width: every device would get this name.
    QTest::newRow("BLE name counter past 22")
        << QByteArray() << QStringList{"ble-name", "ABCDEFGHIJKLMNOPQRSTUV", "--increment"} << 64
        << "velquist-cli: counting 'ABCDEFGHIJKLMNOPQRSTUV' up needs 27 characters" << 0;
    QTest::newRow("unknown command") << QByteArray() << QStringList{"frobnicate"} << 64
                                     << "velquist-cli: unknown command 'frobnicate'" << 0;
    QTest::newRow("unknown option") << QByteArray() << QStringList{"bt-name", "x", "--bogus"} << 64
                                    << "velquist-cli: Unknown option 'bogus'." << 0;
    QTest::newRow("no command") << QByteArray() << QStringList{} << 64
                                << "velquist-cli: no command given" << 0;
    QTest::newRow("list with an argument") << QByteArray() << QStringList{"list", "all"} << 64
                                           << "velquist-cli: list takes no arguments" << 0;
    QTest::newRow("status with an argument") << QByteArray() << QStringList{"status", "x"} << 64
                                             << "velquist-cli: status takes no arguments" << 0;
    QTest::newRow("serial of the wrong length")
        << QByteArray() << QStringList{"sn", "SN0001"} << 64 << "velquist-cli:" << 0;
    QTest::newRow("empty raw data") << QByteArray() << QStringList{"raw", ""} << 64
                                    << "Warning: Sending Area data is empty!" << 0;
    QTest::newRow("broken scenario")
        << QByteArray("{ not json") << QStringList{"status"} << 65 << "velquist-cli: scenario" << 0;
}

void TestCli::exitStatus() {
    QFETCH(QByteArray, scenario);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, firstError);
    QFETCH(int, reportsOut);

    // An empty column stands for the bare switch, not for an empty scenario file. `this->` is
    // needed because the fetched column `scenario` hides the method of the same name.
    const QString simulate =
        scenario.isEmpty()
            ? QStringLiteral("--simulate")
            : QStringLiteral("--simulate=") + this->scenario(QStringLiteral("s.json"), scenario);
    const Run r = run(QStringList{simulate} + args);
    QCOMPARE(r.status, status);
    if (!firstError.isEmpty())
        QVERIFY2(r.err.value(0).startsWith(firstError), qPrintable(r.err.join('\n')));
    QCOMPARE(transcriptOut().size(), reportsOut);
}

// In JSON mode each output line must parse by itself. The order is fixed too: the log lines, one
// object for the device, and the summary last, where a name without digits, "Dev", is followed by
// "Dev00001".
void TestCli::jsonIsOneObjectPerLine() {
    const Run r = run({"--simulate", "--json", "bt-name", "Dev", "--increment"});
    QCOMPARE(r.status, 0);
    QList<QJsonObject> objects;
    for (const QString &line : r.out) {
        QJsonParseError e;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &e);
        // A line that does not parse gives a document that is no object, so this one check covers
        // both cases and prints the line at fault.
        QVERIFY2(doc.isObject(), qPrintable(line));
        objects << doc.object();
    }
    QCOMPARE(objects.size(), 4);
    QStringList types;
    for (const QJsonObject &o : objects) {
        types << o.value("type").toString();
        QCOMPARE(o.value("schema").toInt(), 1);
    }
    QCOMPARE(types, (QStringList{"log", "log", "device", "summary"}));
    QCOMPARE(objects[1].value("text").toString(), QStringLiteral("烧写成功！！！"));
    // One outcome per device, then the summary.
    QCOMPARE(objects[2].value("outcome").toString(), QStringLiteral("written"));
    QCOMPARE(objects[2].value("value").toString(), QStringLiteral("Dev"));
    QVERIFY(!objects[2].value("device").toString().isEmpty());
    QCOMPARE(objects[3].value("result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(objects[3].value("next").toString(), QStringLiteral("Dev00001"));
    QCOMPARE(objects[3].value("written").toInt(), 1);

    const QString none = scenario(QStringLiteral("none.json"), R"({"interfaces": []})");
    const Run noDevice = run({"--scenario", none, "--json", "ble-mac", "112233445566"});
    QCOMPARE(noDevice.status, 2);
    // The error object comes on the error stream. Its title and text are the two halves of the
    // plain "Warning: No USB Device is linked!" that exitStatus() expects.
    const QJsonObject box = QJsonDocument::fromJson(noDevice.err.value(0).toUtf8()).object();
    QCOMPARE(box.value("type").toString(), QStringLiteral("error"));
    QCOMPARE(box.value("title").toString(), QStringLiteral("Warning"));
    QCOMPARE(box.value("text").toString(), QStringLiteral("No USB Device is linked!"));
}

// All three interfaces are listed, including those that cannot be used, and only the SDK_USB one
// is marked as used. The scenario's "keyboard" is reported as "other".
void TestCli::listShowsEveryInterface() {
    const QString bench = scenario(
        QStringLiteral("bench.json"),
        R"({"interfaces": [{"kind": "SDK_USB"}, {"kind": "keyboard"}, {"kind": "FlashBoot"}]})");
    const Run r = run({"--simulate=" + bench, "--json", "list"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out.size(), 3);
    QStringList summary;
    for (const QString &line : r.out) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        // Packs the five fields of an interface into one string, so that a single comparison
        // covers the values and the order of the list and a failure shows the whole line.
        summary << QStringLiteral("%1 %2 %3 %4 %5")
                       .arg(o.value("kind").toString(), o.value("usagePage").toString(),
                            o.value("usage").toString(), o.value("vid").toString())
                       .arg(o.value("used").toBool() ? "used" : "not used");
    }
    QCOMPARE(summary, (QStringList{"SDK_USB FF00 55AA 8888 used", "other 0001 0006 046D not used",
                                   "FlashBoot FF00 AA55 8888 not used"}));
    // Listing must not talk to the devices: no OUT report may appear.
    QVERIFY(transcriptOut().isEmpty());
}

void TestCli::simulateFromTheEnvironment() {
    const QString two = scenario(QStringLiteral("two.json"),
                                 R"({"interfaces": [{"kind": "SDK_USB"}, {"kind": "SDK_USB"}]})");
    QProcessEnvironment env;
    env.insert(QStringLiteral("VELQUIST_SIMULATE"), two);
    // Counted: the ledger gives no address to two devices.
    const Run r = run({"bt-mac", "11-22-33-44-55-66", "--increment"}, env);
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out.count(QStringLiteral("烧写成功！！！")), 2);
    // Two devices with two reports each, the opening one and the address, as writes() shows for a
    // single device.
    QCOMPARE(transcriptOut().size(), 4);
}

// QProcess hands arguments over without a shell, so the line end reaches the program as written
// here.
void TestCli::addressWithLineEndIsUsageError_data() {
    QTest::addColumn<QStringList>("args");
    // A line end read along with the address from a file or a command substitution.
    QTest::newRow("dashes, LF") << QStringList{"bt-mac", "11-22-33-44-55-66\n"};
    QTest::newRow("colons, LF") << QStringList{"ble-mac", "11:22:33:44:55:66\n"};
    QTest::newRow("digits only, LF") << QStringList{"bt-mac", "112233445566\n"};
    QTest::newRow("dashes, CR LF") << QStringList{"ble-mac", "11-22-33-44-55-66\r\n"};
}

void TestCli::addressWithLineEndIsUsageError() {
    QFETCH(QStringList, args);
    const Run r = run(QStringList{"--simulate"} + args);
    QCOMPARE(r.status, 64);
    // Compared only up to the opening quote: the message goes on with the address, and a line end
    // printed there would split it over several entries of `err`.
    QVERIFY2(r.err.value(0).startsWith("velquist-cli: '"), qPrintable(r.err.join('\n')));
    QVERIFY(transcriptOut().isEmpty());
}

void TestCli::emptySimulateIsUsageError_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<bool>("emptyEnvironment");  // VELQUIST_SIMULATE set to ""
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("firstError");

    // What a script leaves when its scenario variable is unset: never the real devices.
    QTest::newRow("--simulate=") << QStringList{"--simulate="} << false << 64
                                 << "velquist-cli: --simulate= has no value";
    QTest::newRow("--scenario=") << QStringList{"--scenario="} << false << 64
                                 << "velquist-cli: --scenario has no value";
    QTest::newRow("--scenario \"\"")
        << QStringList{"--scenario", ""} << false << 64 << "velquist-cli: --scenario has no value";
    // A good --simulate does not excuse the empty --scenario: the run is still refused.
    QTest::newRow("--simulate=1 --scenario=") << QStringList{"--simulate=1", "--scenario="} << false
                                              << 64 << "velquist-cli: --scenario has no value";
    QTest::newRow("VELQUIST_SIMULATE empty")
        << QStringList{} << true << 64 << "velquist-cli: VELQUIST_SIMULATE is set but empty";
    // A switch wins over the environment, as with any other value.
    QTest::newRow("VELQUIST_SIMULATE empty, --simulate")
        << QStringList{"--simulate"} << true << 0 << "";
}

void TestCli::emptySimulateIsUsageError() {
    QFETCH(QStringList, switches);
    QFETCH(bool, emptyEnvironment);
    QFETCH(int, status);
    QFETCH(QString, firstError);

    QProcessEnvironment env;
    if (emptyEnvironment)
        env.insert(QStringLiteral("VELQUIST_SIMULATE"), QString());
    // The switches stand before the command, and with an empty list the environment alone decides.
    const Run r = run(switches + QStringList{"bt-name", "abc"}, env);
    QCOMPARE(r.status, status);
    if (status == 64) {
        QVERIFY2(r.err.value(0).startsWith(firstError), qPrintable(r.err.join('\n')));
        QVERIFY(transcriptOut().isEmpty());
    } else {
        // The run that is let through writes to the simulated device, and its two reports prove
        // that it did more than end with 0.
        QCOMPARE(transcriptOut().size(), 2);
    }
}

// The expected status is 1 even where the device was written, because a lost transcript fails the
// run. Without a device there is nothing to lose, so the status stays 2 and no warning is due.
void TestCli::transcriptWriteFailureFailsTheRun_data() {
    QTest::addColumn<QByteArray>("scenario");  // empty: --simulate alone
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("warnings");

    const QByteArray refusing =
        R"({"interfaces": [{"kind": "SDK_USB", "faults": [{"on": "write", "answer": {"13": 1}}]}]})";
    QTest::newRow("write succeeds") << QByteArray() << QStringList{"bt-name", "abc"} << 1 << 1;
    QTest::newRow("two devices: still one warning")
        << QByteArray(R"({"interfaces": [{}, {}]})") << QStringList{"bt-mac", "112233445566"} << 1
        << 1;
    QTest::newRow("device refuses") << refusing << QStringList{"bt-name", "abc"} << 1 << 1;
    QTest::newRow("no device: nothing to record")
        << QByteArray(R"({"interfaces": []})") << QStringList{"bt-name", "abc"} << 2 << 0;
}

// On a full file system every report is lost from the transcript: the run says
// so once and does not pass.
void TestCli::transcriptWriteFailureFailsTheRun() {
    QFETCH(QByteArray, scenario);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(int, warnings);
    const FullFolder full({QStringLiteral("t.txt")});
    // Where a full folder cannot be set up the row is skipped with the reason, since nothing could
    // then be said about a failed write.
    if (!full.ok())
        QSKIP(qPrintable(full.why()));
    const QString lostFile = full.filePath(QStringLiteral("t.txt"));

    const QString simulate =
        scenario.isEmpty()
            ? QStringLiteral("--simulate")
            : QStringLiteral("--simulate=") + this->scenario(QStringLiteral("t.json"), scenario);
    // The last --transcript wins over the one run() gives.
    const Run r = run(QStringList{simulate, "--transcript", lostFile} + args);
    QCOMPARE(r.status, status);
    const QStringList lost =
        r.err.filter(QStringLiteral("Warning: Cannot write the transcript %1: ").arg(lostFile));
    // Counts the warnings that name this file. More than one report is lost in the runs with a
    // device, so a warning for each report would fail here.
    QCOMPARE(lost.size(), warnings);
    // Only the first row meets both conditions: its device was written, and the success line must
    // still appear although the run ends with 1.
    if (status == 1 && scenario.isEmpty())
        QVERIFY(r.out.contains(QStringLiteral("烧写成功！！！")));
}

void TestCli::inputFileThatIsNoFileIsRefused_data() {
    QTest::addColumn<QString>("kind");  // "fifo", or a device a link points to
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("firstError");
    // FILE stands for the path; a FIFO once blocked each of these in open() for good.
    const QString opening = QStringLiteral("温馨提示: An error when opening file!");
#ifdef Q_OS_UNIX
    QTest::newRow("check, FIFO") << "fifo" << QStringList{"check", "FILE"} << opening;
    QTest::newRow("upgrade, FIFO")
        << "fifo" << QStringList{"--simulate", "upgrade", "FILE"} << opening;
    QTest::newRow("scenario, FIFO")
        << "fifo" << QStringList{"--simulate=FILE", "status"} << "velquist-cli: cannot open";
    QTest::newRow("check, /dev/zero") << "/dev/zero" << QStringList{"check", "FILE"} << opening;
    QTest::newRow("scenario, /dev/zero")
        << "/dev/zero" << QStringList{"--scenario", "FILE", "status"}
        << "velquist-cli: cannot open";
#endif
}

void TestCli::inputFileThatIsNoFileIsRefused() {
    QFETCH(QString, kind);
    QFETCH(QStringList, args);
    QFETCH(QString, firstError);

    // run() raises `runs_` after the name is made, so the next row gets a new path: with five runs
    // done this is input-5, then input-6.
    const QString path = dir_.filePath(QStringLiteral("input-%1").arg(runs_));
    QFile::remove(path);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(kind, path));
    // Replaces inside the strings too, so "--simulate=FILE" gets the path as well as a plain
    // "FILE".
    args.replaceInStrings(QStringLiteral("FILE"), path);

    const Run r = run(args);
    // The same status as for a scenario that is not JSON. A program that blocked on the FIFO or
    // read /dev/zero without end would be stopped by run() after 60 seconds and show -1.
    QCOMPARE(r.status, 65);
    QVERIFY2(r.err.value(0).startsWith(firstError), qPrintable(r.err.join('\n')));
    QVERIFY(transcriptOut().isEmpty());
}

// The ranges include their last byte: length 12 from 1FE000 ends at 1FE00B. A record moved to
// 1FF000 starts past that, so its row expects no warning.
void TestCli::flashOverlapIsWarned_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("warning");  // empty: none
    QTest::newRow("usb-identity at the serial")
        << QStringList{"usb-identity", "--pid", "1234"}
        << "Warning: usb-identity writes flash 1FE000-1FE02C, which overlaps the SN range "
           "1FE000-1FE00B of ZK_SN.ini: the record overwrites the serial";
    QTest::newRow("usb-identity elsewhere")
        << QStringList{"usb-identity", "--pid", "1234", "--offset", "1FF000"} << QString();
    QTest::newRow("sn where the identity goes by default")
        << QStringList{"sn", "A1B2C3D4E5F6"}
        << "Warning: sn writes flash 1FE000-1FE00B (ZK_SN.ini), which overlaps 1FE000-1FE028, "
           "where usb-identity writes its record by default: whichever is written second "
           "overwrites the other";
}

// One line names both flash ranges; the write itself goes on.
void TestCli::flashOverlapIsWarned() {
    QFETCH(QStringList, args);
    QFETCH(QString, warning);
    QFile ini(dir_.filePath(QStringLiteral("ZK_SN.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The file stays in dir_ after this test, so later tests run with it in their working
    // directory. Its offset is the one the picture test puts its serials at; a different value
    // here could reach that test.
    ini.write("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12");
    ini.close();
    const Run r = run(QStringList{"--simulate"} + args);
    QCOMPARE(r.status, 0);
    // Here an empty `warning` means that the error output must be empty, unlike the `firstError`
    // columns, where it means unchecked.
    QCOMPARE(r.err, warning.isEmpty() ? QStringList() : QStringList{warning});
    QVERIFY(!transcriptOut().isEmpty());
}

// read --png: the QR code with its quiet zone, which zbarimg reads as it is;
// on a bench one picture per device that showed its data, in the order read.
void TestCli::pngIsOnePicturePerDeviceAScannerReads_data() {
    QTest::addColumn<QStringList>("data");   // each device's, "" for one that does not answer
    QTest::addColumn<QStringList>("files");  // as saved
    QTest::addColumn<QStringList>("decoded");
    QTest::newRow("one device") << QStringList{"SN0000000001"} << QStringList{"qr.png"}
                                << QStringList{"SN0000000001"};
    QTest::newRow("a bench of three")
        << QStringList{"SN0000000001", "SN0000000002", "SN0000000003"}
        << QStringList{"qr-1.png", "qr-2.png", "qr-3.png"}
        << QStringList{"SN0000000001", "SN0000000002", "SN0000000003"};
    // Numbers are added to the file name only when more than one picture is saved. With one device
    // silent a single picture is left, so it keeps the plain name qr.png.
    QTest::newRow("one of two does not answer")
        << QStringList{"", "SN0000000002"} << QStringList{"qr.png"} << QStringList{"SN0000000002"};
}

void TestCli::pngIsOnePicturePerDeviceAScannerReads() {
    QFETCH(QStringList, data);
    QFETCH(QStringList, files);
    QFETCH(QStringList, decoded);
    if (QStandardPaths::findExecutable("zbarimg").isEmpty())
        QSKIP("zbarimg (zbar-tools) is not installed");
    QByteArray bench = "{\"interfaces\": [";
    // Builds one interface for each entry: a serial placed in the device's flash, or for "" a
    // device whose receive fails. 2088960 is 1FE000 in decimal, as JSON has no hexadecimal
    // numbers.
    for (int i = 0; i < data.size(); ++i) {
        bench += i ? ", " : "";
        // ZK_SN.ini's default offset, 1FE000.
        bench += data[i].isEmpty() ? QByteArray(R"({"faults": [{"fail": "receive"}]})")
                                   : "{\"flash\": [{\"offset\": 2088960, \"text\": \"" +
                                         data[i].toLatin1() + "\"}]}";
    }
    const QString sim = scenario("png.json", bench + "]}");
    // A folder apart from dir_, so that the listing below finds the pictures of this run and
    // nothing from an earlier row.
    QTemporaryDir out;
    const Run r = run({"--simulate=" + sim, "read", "--png", out.filePath("qr.png")});
    // One silent device makes the whole run end with 1, although the picture of the other one is
    // still saved and checked below.
    QVERIFY2(r.status == (data.contains("") ? 1 : 0), qPrintable(r.err.join('\n')));
    QDir folder(out.path());
    // Checks the names and their number before the loop, which relies on `files` and `decoded`
    // being of equal length. Sorting by name puts qr-1, qr-2 and qr-3 in the order the devices
    // were read.
    QCOMPARE(folder.entryList({"*.png"}, QDir::Files, QDir::Name), files);
    for (int i = 0; i < files.size(); ++i) {
        QProcess zbar;
        zbar.start("zbarimg", {"-q", "--raw", out.filePath(files[i])});
        QVERIFY(zbar.waitForFinished(30000));
        // Each picture must decode to its own device's serial, so swapped pictures fail. The trim
        // takes off the line end that zbarimg prints after the data.
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), decoded[i]);
    }
}

// Runs without a GUI application, so no display is needed: the work under test happens in child
// processes.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
