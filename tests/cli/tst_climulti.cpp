// Several devices on one bench through the built velquist-cli: what each
// device received (from the transcript), what the list holds afterwards, the
// next value, the per-device outcomes and the exit status; and several CLI
// processes sharing one SN list.
#include "package/packagefixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/types.h>
#include <csignal>

namespace {

// The defaults describe a run that gave no usable result: after a timeout everything keeps them,
// and after a crash the status is set to -1 again. Since -1 is no status that a test expects, such
// a run fails the status comparison.
struct Run {
    int status = -1;
    // A line that is not a JSON object still adds an entry, an empty one, so tests look for keys
    // instead of trusting the number of records.
    QList<QJsonObject> records;  // stdout, one JSON object per line
    QString err;
};

// Turns the third field of a transcript line back into the bytes of the report, so that valueOf
// can address them by offset.
QByteArray report(const QByteArray &hexLine) {
    return QByteArray::fromHex(hexLine);
}

// What one OUT report gave the device, in the terms of the row: a MAC as
// dashed hex, a name or serial as text, an upgrade as "U" per data packet and
// "F" for the finish, the identity record as "ID".
QString valueOf(const QByteArray &r) {
    // The size check covers every fixed offset read below, up to r[12], plus at least one byte of
    // data. Too short a report or a wrong header gives an empty string, which callers take as
    // "nothing of interest", not as an error.
    if (r.size() < 14 || quint8(r[1]) != 0xA5 || quint8(r[2]) != 0x5A)
        return QString();
    const quint8 channel = quint8(r[3]), command = quint8(r[4]);
    // Other commands on this channel give an empty string, so the start of an upgrade never shows
    // up in a row's expected values, even when it is sent twice.
    if (channel == 0x21)
        return command == 0x30 ? QStringLiteral("U") : command == 0x40 ? QStringLiteral("F") : "";
    if (channel != 0x20 || command != 0x30)
        return QString();
    // r[12] holds the length and the data begins at r[13]. mid() stops at the end of the report,
    // so a length that is too large shortens the value instead of reading past the buffer.
    const int n = quint8(r[12]);
    const QByteArray data = r.mid(13, n);
    const quint8 target = quint8(r[10]);
    // Only these two targets carry raw address bytes: 11 22 33 44 55 66 becomes
    // "11-22-33-44-55-66", the upper-case dashed form the rows are written in. Anything else falls
    // through and is read as text.
    if (quint8(r[7]) == 0xB1 && (target == 0x81 || target == 0x83))
        return QString::fromLatin1(data.toHex('-').toUpper());
    // The record is recognised by how its data begins, so a name or serial starting with "PID="
    // would also be reported as "ID".
    if (data.startsWith("PID="))
        return QStringLiteral("ID");
    return QString::fromLatin1(data);
}

}  // namespace

// Drives the built CLI as a separate process and judges it from outside: its exit status, its JSON
// records, its transcript and the files it leaves. The tests share one temporary folder and reuse
// file names in it, so each test has to reset the files it depends on.
class TestCliMulti : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once before the others, and runs the remaining private slots in
    // the order declared here. A slot ending in _data is not a test: it supplies the rows for the
    // slot of the same name, so the two must be renamed together.
    void initTestCase();
    void bench_data();
    void bench();
    void lastShortSerialIsUsed();
    void fourProcessesShareOneList();
    void interruptFinishesTheReportInFlight_data();
    void interruptFinishesTheReportInFlight();

private:
    Run run(const QString &folder, const QStringList &args, const QString &transcript = {});
    QString write(const QString &name, const QByteArray &content);
    // Per interface, in enumeration order, the values it received.
    QStringList received(const QString &scenario, const QString &transcript);

    QTemporaryDir dir_;
};

void TestCliMulti::initTestCase() {
    QVERIFY(dir_.isValid());
}

// Replaces the file and returns its full path, or an empty string if it could not be opened or
// fully accepted.
QString TestCliMulti::write(const QString &name, const QByteArray &content) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return QString();
    return path;
}

// Runs the CLI to its end and collects what it printed. The working directory is `folder`, so args
// may name files relative to it, as the rows do with list.txt and fw.ZKA.
Run TestCliMulti::run(const QString &folder, const QStringList &args, const QString &transcript) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A developer's own settings must not reach the child: the tests choose the simulation and the
    // transcript through arguments alone.
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    env.remove(QStringLiteral("VELQUIST_TRANSCRIPT"));
    // A ledger of its own for each run: the tables write the same values again.
    static int runs = 0;
    env.insert(QStringLiteral("XDG_DATA_HOME"),
               dir_.filePath(QStringLiteral("data-%1").arg(++runs)));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(folder);
    QStringList all{QStringLiteral("--json")};
    if (!transcript.isEmpty())
        all << QStringLiteral("--transcript") << transcript;
    p.start(QStringLiteral(VELQUIST_CLI), all + args);
    Run r;
    // On a timeout the Run goes back with status -1 and no output; the QProcess destructor then
    // kills the child.
    if (!p.waitForFinished(120000))
        return r;
    // exitCode() means nothing after a crash, so a crash is mapped to -1 rather than passed on as
    // a plausible status.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            r.records << QJsonDocument::fromJson(line).object();
    }
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Needs the scenario the transcript was made with: the transcript names devices by path, and only
// the order of the list command's records ties a path to its place in the scenario.
QStringList TestCliMulti::received(const QString &scenario, const QString &transcript) {
    QStringList paths;
    // This starts a second CLI process, without a transcript, so the one about to be read gains no
    // lines from it.
    const Run list = run(dir_.path(), {QStringLiteral("--simulate=") + scenario, "list"});
    for (const QJsonObject &o : list.records)
        paths << o.value("device").toString();
    QList<QStringList> values;
    for (int i = 0; i < paths.size(); ++i)
        values << QStringList();
    QFile f(transcript);
    // A transcript that cannot be opened counts as nothing sent: each interface then gets an empty
    // string, as does a listed interface that received no value.
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n')) {
            // A usable line has exactly three fields: device path, direction and the report in
            // hex. The empty piece after the last newline is dropped by the same check.
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || parts[1] != "OUT")
                continue;
            const int i = paths.indexOf(QString::fromUtf8(parts[0]));
            const QString v = valueOf(report(parts[2]));
            if (i >= 0 && !v.isEmpty())
                values[i] << v;
        }
    }
    QStringList out;
    for (const QStringList &v : values)
        out << v.join(QLatin1Char(','));
    return out;
}

// Each row gives a scenario, the arguments and everything observable afterwards. `received` has an
// entry for each interface, with "" for one that got no value, while `outcomes` names only devices
// that took part, so the two can differ in length.
void TestCliMulti::bench_data() {
    QTest::addColumn<QByteArray>("interfaces");  // the scenario's array
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("received");  // per interface
    QTest::addColumn<QString>("outcomes");      // per device that took part
    QTest::addColumn<QString>("next");
    QTest::addColumn<QByteArray>("listAfter");  // with --list
    QTest::addColumn<int>("status");

    const QStringList mac{"bt-mac", "11-22-33-44-55-66", "--increment"};
    const QByteArray two = R"({}, {})";
    // The device gets the write but its answer reports a refusal. The value is therefore known not
    // to be stored and may go to another device.
    const QByteArray refusing = R"({"faults": [{"on": "write", "answer": {"13": 1}}]})";
    // "nth": 1 spoils only the first handshake, so a retry succeeds; `silent` below has no such
    // limit and the device never answers one.
    const QByteArray silentOnce =
        R"({"faults": [{"on": "handshake", "nth": 1, "fail": "receive"}]})";
    const QByteArray silent = R"({"faults": [{"on": "handshake", "fail": "receive"}]})";
    // The write goes out but its answer is lost. Whether the device stored the value is unknown,
    // so that value must not be used again, unlike one that was refused.
    const QByteArray lostWrite = R"({"faults": [{"on": "write", "fail": "receive"}]})";

    QTest::newRow("MAC, two devices: one address each")
        << two << mac << QStringList{"11-22-33-44-55-66", "11-22-33-44-55-67"} << "written written"
        << "11-22-33-44-55-68" << QByteArray() << 0;
    // The first device takes 66; the second is sent 67 and refuses it, so the third is sent 67 as
    // well. Two addresses are used up, next is 68, and the one refusal is enough for status 1.
    QTest::newRow("BLE MAC, middle one refuses: its address goes on")
        << QByteArray("{}, " + refusing + ", {}")
        << QStringList{"ble-mac", "11-22-33-44-55-66", "--increment"}
        << QStringList{"11-22-33-44-55-66", "11-22-33-44-55-67", "11-22-33-44-55-67"}
        << "written refused written"
        << "11-22-33-44-55-68" << QByteArray() << 1;
    QTest::newRow("MAC, first handshake answer lost once: retried, success")
        << QByteArray(silentOnce + ", {}") << mac
        << QStringList{"11-22-33-44-55-66", "11-22-33-44-55-67"} << "written written"
        << "11-22-33-44-55-68" << QByteArray() << 0;
    QTest::newRow("MAC, first device silent: the good one written once")
        << QByteArray(silent + ", {}") << mac << QStringList{"", "11-22-33-44-55-66"}
        << "failed written"
        << "11-22-33-44-55-67" << QByteArray() << 1;
    // "Stored", but for another target: no write of this address, which may
    // have gone somewhere and is not given out again.
    QTest::newRow("MAC, the answer echoes another target")
        << QByteArray(R"({"faults": [{"on": "write", "answer": {"10": 130}}]}, {})") << mac
        << QStringList{"11-22-33-44-55-66", "11-22-33-44-55-67"} << "lost written"
        << "11-22-33-44-55-68" << QByteArray() << 1;
    // The write ends at a wrong answer header; the devices after it are named.
    QTest::newRow("MAC, wrong answer header: the others not reached")
        << QByteArray(R"({"faults": [{"on": "write", "answer": {"3": 0}}]}, {}, {})") << mac
        << QStringList{"11-22-33-44-55-66", "", ""} << "lost not-reached not-reached"
        << "11-22-33-44-55-67" << QByteArray() << 1;
    // The ledger gives an address to one device: the second is refused
    // before anything is sent to it, and the run stops there.
    QTest::newRow("MAC, typed address without increment goes to one device only")
        << QByteArray("{}, {}, {}") << QStringList{"bt-mac", "11-22-33-44-55-66"}
        << QStringList{"11-22-33-44-55-66", "", ""} << "written failed not-reached"
        << "" << QByteArray() << 1;
    // Outcomes come in the order devices were settled: the unplugged one
    // only after the restart that found it gone.
    QTest::newRow("BT name, first unplugged during its handshake: name goes to the next")
        << QByteArray(R"({"unplugAfterReports": 1}, {})")
        << QStringList{"bt-name", "Dev00001", "--increment"} << QStringList{"", "Dev00001"}
        << "written failed"
        << "Dev00002" << QByteArray() << 1;
    // One report more than in the row above lets the name itself go out before the device
    // disappears. Dev00001 may be stored, so it counts as lost, the second device gets Dev00002
    // and next is Dev00003.
    QTest::newRow("BT name, first unplugged after its handshake: name goes to the next")
        << QByteArray(R"({"unplugAfterReports": 2}, {})")
        << QStringList{"bt-name", "Dev00001", "--increment"} << QStringList{"Dev00001", "Dev00002"}
        << "lost written"
        << "Dev00003" << QByteArray() << 1;
    // The FlashBoot interface is listed, hence its "" entry, but it yields no outcome and does not
    // spoil the status.
    QTest::newRow("BLE name, FlashBoot beside a device")
        << QByteArray(R"({"kind": "FlashBoot"}, {})") << QStringList{"ble-name", "abc"}
        << QStringList{"", "abc"} << "written"
        << "" << QByteArray() << 0;
    QTest::newRow("MAC, only FlashBoot: no usable device")
        << QByteArray(R"({"kind": "FlashBoot"})") << mac << QStringList{""} << ""
        << "" << QByteArray() << 2;
    QTest::newRow("SN list, two devices: one serial each")
        << two << QStringList{"sn", "--list", "list.txt"}
        << QStringList{"SN0000000001", "SN0000000002"} << "written written"
        << "SN0000000003" << QByteArray("SN0000000003\n") << 0;
    // Only SN0000000001 leaves the list although two devices were sent it, since the second took
    // what the first refused. In the next row the same serial is lost instead, so two lines are
    // gone.
    QTest::newRow("SN list, first refuses: its serial goes to the second")
        << QByteArray(refusing + ", {}") << QStringList{"sn", "--list", "list.txt"}
        << QStringList{"SN0000000001", "SN0000000001"} << "refused written"
        << "SN0000000002" << QByteArray("SN0000000002\nSN0000000003\n") << 1;
    QTest::newRow("SN list, first answer lost: that serial is never reused")
        << QByteArray(lostWrite + ", {}") << QStringList{"sn", "--list", "list.txt"}
        << QStringList{"SN0000000001", "SN0000000002"} << "lost written"
        << "SN0000000003" << QByteArray("SN0000000003\n") << 1;
    QTest::newRow("SN list, silent first device: the second takes the first serial")
        << QByteArray(silent + ", {}") << QStringList{"sn", "--list", "list.txt"}
        << QStringList{"", "SN0000000001"} << "failed written"
        << "SN0000000002" << QByteArray("SN0000000002\nSN0000000003\n") << 1;
    QTest::newRow("SN counter, three devices")
        << QByteArray("{}, {}, {}") << QStringList{"sn", "A1B2C3D4E5F6", "--increment"}
        << QStringList{"A1B2C3D4E5F6", "A1B2C3D4E5F7", "A1B2C3D4E5F8"} << "written written written"
        << "A1B2C3D4E5F9" << QByteArray() << 0;
    // Each device must show five data packets and one finish. An additional U or F would mean that
    // the retry after the lost start answer had repeated part of the flashing.
    QTest::newRow("upgrade, start answer lost once on the first: each flashed once")
        << QByteArray(R"({"faults": [{"on": "upgrade-start", "nth": 1, "fail": "receive"}]}, {})")
        << QStringList{"upgrade", "fw.ZKA"} << QStringList{"U,U,U,U,U,F", "U,U,U,U,U,F"}
        << "written written"
        << "" << QByteArray() << 0;
    QTest::newRow("identity, second refuses")
        << QByteArray("{}, " + refusing) << QStringList{"usb-identity", "--pid", "1234"}
        << QStringList{"ID", "ID"} << "written refused"
        << "" << QByteArray() << 1;
}

void TestCliMulti::bench() {
    QFETCH(QByteArray, interfaces);
    QFETCH(QStringList, args);
    QFETCH(QStringList, received);
    QFETCH(QString, outcomes);
    QFETCH(QString, next);
    QFETCH(QByteArray, listAfter);
    QFETCH(int, status);

    const QString scenario =
        write(QStringLiteral("bench.json"), "{\"interfaces\": [" + interfaces + "]}");
    // The CLI shortens the list, so it is written afresh for every row, and the companion file is
    // removed so that nothing from an earlier row carries over.
    write(QStringLiteral("list.txt"), "SN0000000001\nSN0000000002\nSN0000000003\n");
    QFile::remove(dir_.filePath(QStringLiteral("list.txt.taken")));
    write(QStringLiteral("fw.ZKA"), velquist::makePackage(1000));
    const QString transcript = dir_.filePath(QStringLiteral("transcript.txt"));
    // Runs add to an existing transcript, so one left by the previous row would mix its values
    // into this row's.
    QFile::remove(transcript);

    const Run r =
        run(dir_.path(), QStringList{QStringLiteral("--simulate=") + scenario} + args, transcript);
    QVERIFY2(r.status == status,
             qPrintable(QStringLiteral("status %1\n%2").arg(r.status).arg(r.err)));
    // The fetched column `received` hides the method of that name, hence `this->`.
    QCOMPARE(this->received(scenario, transcript), received);

    QStringList got;
    QString gotNext;
    // Outcomes are gathered in the order printed, which is the order devices were settled. The
    // next value comes from the record holding "result"; if it has none, toString() gives an empty
    // string, matching rows that expect "".
    for (const QJsonObject &o : r.records) {
        if (o.contains("outcome"))
            got << o.value("outcome").toString();
        if (o.contains("result"))
            gotNext = o.value("next").toString();
    }
    QCOMPARE(got.join(' '), outcomes);
    QCOMPARE(gotNext, next);
    // An empty column means the list is not checked, so a row cannot use it to demand that the
    // list ends up empty.
    if (!listAfter.isEmpty()) {
        QFile f(dir_.filePath(QStringLiteral("list.txt")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), listAfter);
    }
}

// The minimum size is for loading a list, not for what is left of it: the
// last 13-byte serial of a list the CLI has shortened is still written.
void TestCliMulti::lastShortSerialIsUsed() {
    const QString list = write(QStringLiteral("short.txt"), "SN0000000001\nSN0000000002\n");
    QFile::remove(list + QStringLiteral(".taken"));
    // Each line takes 13 bytes, so the first run leaves a 13-byte file and the second has to
    // accept it.
    for (const QString &serial : {QStringLiteral("SN0000000001"), QStringLiteral("SN0000000002")}) {
        const Run r = run(dir_.path(), {"--simulate", "sn", "--list", list});
        QVERIFY2(r.status == 0, qPrintable(r.err));
        // The device's record is expected just before the last one. With too few records value()
        // returns an empty object, so the comparison fails instead of reading out of range.
        QCOMPARE(r.records.value(r.records.size() - 2).value("value").toString(), serial);
    }
    QCOMPARE(QFileInfo(list).size(), 0);
    // An empty list says so and writes nothing.
    const Run empty = run(dir_.path(), {"--simulate", "sn", "--list", list});
    QCOMPARE(empty.status, 65);
    QVERIFY2(empty.err.contains(QStringLiteral("is empty")), qPrintable(empty.err));
}

// Four stations on one list: every serial goes to exactly one device.
void TestCliMulti::fourProcessesShareOneList() {
    QByteArray content;
    for (int i = 1; i <= 100; ++i)
        content += QStringLiteral("SN%1\n").arg(i, 10, 10, QLatin1Char('0')).toLatin1();
    const QString list = write(QStringLiteral("shared.txt"), content);
    QFile::remove(list + QStringLiteral(".taken"));

    // One transcript serves all runs of a station and grows with each, so at the end it holds
    // everything that station wrote.
    struct Station {
        QProcess process;
        QString transcript;
        int runs = 0;
        bool done = false;
    };
    std::array<Station, 4> stations;
    // Started directly instead of through run(), which waits for its process to end and would let
    // only one station work at a time.
    const auto start = [&](Station &s) {
        s.process.setWorkingDirectory(dir_.path());
        s.process.start(QStringLiteral(VELQUIST_CLI),
                        {"--simulate", "--transcript", s.transcript, "sn", "--list", list});
        ++s.runs;
    };
    for (int i = 0; i < 4; ++i) {
        stations[i].transcript = dir_.filePath(QStringLiteral("station-%1.txt").arg(i));
        QFile::remove(stations[i].transcript);
        start(stations[i]);
    }
    int lockWaits = 0;
    // Each station runs until the list is empty (65); a run that found the
    // list locked for too long (1) simply tries again.
    for (int guard = 0; guard < 2000; ++guard) {
        // A round waits at most 10 ms per station, so 2000 rounds bound the polling at about 80
        // seconds; a hang ends in the check of `done` below.
        bool allDone = true;
        for (Station &s : stations) {
            if (s.done)
                continue;
            allDone = false;
            if (!s.process.waitForFinished(10))
                continue;
            const int code = s.process.exitCode();
            const QByteArray err = s.process.readAllStandardError();
            // Status 1 is accepted only together with the message about the list being in use; any
            // other failure ends the test and shows its error output.
            QVERIFY2(code == 0 || code == 65 || (code == 1 && err.contains("in use")),
                     err.constData());
            lockWaits += code == 1 ? 1 : 0;
            // A run serves one device and takes one serial, so a station is started again after
            // success as well. The runs should add up to 100 successes, 4 that find the list
            // empty, and the lock waits.
            if (code == 65)
                s.done = true;
            else
                start(s);
        }
        if (allDone)
            break;
    }
    for (const Station &s : stations)
        QVERIFY(s.done);

    QStringList written;
    for (const Station &s : stations) {
        QFile f(s.transcript);
        QVERIFY(f.open(QIODevice::ReadOnly));
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 3 && parts[1] == "OUT") {
                const QString v = valueOf(report(parts[2]));
                if (v.startsWith(QStringLiteral("SN")))
                    written << v;
            }
        }
    }
    // Both counts are needed: the first finds serials that never went out, the second finds
    // repeats. One serial written twice and another skipped would still give 100 writes, but only
    // 99 different values.
    QCOMPARE(written.size(), 100);
    QCOMPARE(QSet<QString>(written.cbegin(), written.cend()).size(), 100);
    QCOMPARE(QFileInfo(list).size(), 0);
    qInfo("runs per station: %d %d %d %d, lock waits given up: %d", stations[0].runs,
          stations[1].runs, stations[2].runs, stations[3].runs, lockWaits);
}

// Both signals must lead to the same orderly end, so the test body takes the signal number as its
// only parameter.
void TestCliMulti::interruptFinishesTheReportInFlight_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// Stopped mid-upgrade: the exchange in flight completes, nothing follows it,
// one line says what was done, and the status is 130.
void TestCliMulti::interruptFinishesTheReportInFlight() {
    QFETCH(int, signal);
    // The package is made large so that the upgrade is still running when the signal arrives.
    write(QStringLiteral("big.ZKA"), velquist::makePackage(248 * 200));
    const QString transcript = dir_.filePath(QStringLiteral("interrupted.txt"));
    QFile::remove(transcript);
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(VELQUIST_CLI),
            {"--simulate", "--transcript", transcript, "upgrade", "big.ZKA"});
    QVERIFY(p.waitForStarted());
    // Wait until a few packets have gone out.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(transcript).size() > 10 * 530, 20000);
    ::kill(pid_t(p.processId()), signal);
    QVERIFY(p.waitForFinished(20000));
    // A process killed by the signal itself would be reported as CrashExit; a normal exit shows
    // that the CLI handled the signal and ended on its own terms.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 130);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("velquist-cli: interrupted; devices done: none")),
             qPrintable(err));

    QFile f(transcript);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList directions;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3) {
            directions << QString::fromLatin1(parts[1]);
            // The finish must not follow an upgrade that was cut short, so no line may decode to
            // "F".
            QVERIFY(valueOf(report(parts[2])) != QStringLiteral("F"));
        }
    }
    // Every report sent was answered: none was cut off.
    QVERIFY(directions.size() > 2);
    QCOMPARE(directions.size() % 2, 0);
    // An even count alone would accept two OUT lines followed by two IN lines; comparing pair by
    // pair demands that each report is answered before the next one is sent.
    for (int i = 0; i < directions.size(); i += 2)
        QCOMPARE(directions.mid(i, 2), (QStringList{"OUT", "IN"}));
    // Each exchange leaves two lines, so the limit is 404 lines. Reaching it would mean the
    // upgrade had run on instead of stopping at the signal.
    QVERIFY(directions.size() < 2 * 202);
}

// A main without a GUI is enough, so the test runs on machines without a display. The moc file
// included below is needed because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestCliMulti)
#include "tst_climulti.moc"
