// The simulated device itself: reading a bench from scenario JSON, the write
// command's checksum check (and who is told of a stored value), faults that hit only the report
// they name, and the cable coming and going.
#include "hid/interfaces.h"
#include "sim/simdevice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace velquist;

namespace {

// Malformed JSON reaches fromScenario as an empty object, because QJsonDocument::fromJson then
// yields a null document. A typo in a test's JSON therefore doesn't show up as a parse error.
std::unique_ptr<SimBackend> fromJson(const QByteArray &json, QString *error) {
    return SimBackend::fromScenario(QJsonDocument::fromJson(json).object(), error);
}

// Sends `request` to one interface and reads the answer; false when either
// half fails.
bool exchange(SimBackend &sim, const HidReport &request, HidReport *answer, int device = 0) {
    // A fresh handle per call, closed on return. Report counts still run on from one exchange to
    // the next, so they belong to the device model and not to the handle.
    auto handle = sim.open(sim.device(device).info);
    if (!handle || !handle->sendOutputReport(request))
        return false;
    *answer = makeReport();
    // The answer was reset just before, so bytes from an earlier exchange can't pass for this
    // one's.
    return handle->getInputReport(*answer);
}

// Lays the bytes at the start of a new report and leaves the rest as makeReport() set it. The hex
// must fit in one report, as the copy takes its length from the bytes alone.
HidReport fromHex(const QByteArray &hex) {
    HidReport r = makeReport();
    const QByteArray bytes = QByteArray::fromHex(hex);
    std::copy(bytes.cbegin(), bytes.cend(), r.begin());
    return r;
}

// Ends in the low byte of the plain sum of bytes 1 to 7: A5+5A+20+10+00+01+81 = 0x1B1, so B1. The
// write command uses other sums, see writeChecksum().
const HidReport kHandshake = fromHex("00a55a2010000181b1");

}  // namespace

// Qt Test runs the private slots in order and calls a slot once per row of the _data slot that
// shares its name. The tests build their own backend, so none depends on what another left behind.
class TestSimDevice : public QObject {
    Q_OBJECT

private slots:
    void scenario();
    void scenarioErrors_data();
    void scenarioErrors();
    void scenarioNumbersAtTheirBounds();
    void scenarioFileRefused_data();
    void scenarioFileRefused();
    void writeChecksum_data();
    void writeChecksum();
    void readComesFromFlash();
    void faultHitsOnlyItsReport();
    void unplugAndPlugIn();
};

// Loads one bench whose five interfaces each use a different set of keys, then checks what every
// one of them became.
void TestSimDevice::scenario() {
    QString error;
    auto sim = fromJson(R"({"interfaces": [
        {"kind": "SDK_USB", "flash": [{"offset": "0x1FE000", "text": "SN01"},
                                      {"offset": 16, "hex": "A1B2"}]},
        {"kind": "FlashBoot"},
        {"usagePage": "0xFF00", "usage": 1, "instanceId": "HID\\VID_8888&PID_1234\\5&AA&0&0001"},
        {"kind": "keyboard", "path": "/dev/hidraw7"},
        {"silent": true, "faults": [{"on": "write", "nth": 2, "fail": "send"},
                                     {"on": "handshake", "answer": {"0x0D": "0x00", "15": 5}}]}
    ]})",
                        &error);
    QVERIFY2(sim, qPrintable(error));
    QCOMPARE(sim->deviceCount(), 5);

    QStringList kinds;
    for (const HidInterfaceInfo &info : sim->enumerate())
        kinds << kindName(classifyInterface(info));
    // Enumeration keeps the scenario's order. The third entry has no kind and is recognised by its
    // usage and IDs; the last has neither and comes out as SDK_USB, the default.
    QCOMPARE(kinds, (QStringList{"SDK_USB", "FlashBoot", "SDK_USB by ID", "other", "SDK_USB"}));

    // Reads one byte more than the four written, to show that untouched flash reads as FF.
    QCOMPARE(sim->device(0).readFlash(0x1FE000, 5), QByteArray("SN01\xFF"));
    QCOMPARE(sim->device(0).readFlash(16, 2), QByteArray::fromHex("a1b2"));
    // Both spellings mean single backslashes: in the scenario's raw string JSON undoes the
    // doubling, here the C++ compiler does.
    QCOMPARE(sim->device(2).info.path,
             interfacePathFromInstanceId(QStringLiteral("HID\\VID_8888&PID_1234\\5&AA&0&0001")));
    QCOMPARE(sim->device(3).info.path, QStringLiteral("/dev/hidraw7"));

    const QList<SimFault> &faults = sim->device(4).faults;
    // Two faults are listed in the JSON; "silent" adds the third and puts it first.
    QCOMPARE(faults.size(), 3);
    // An nth of 0 means no particular report. The JSON can't ask for it, as "nth" starts at 1.
    QVERIFY(faults[0].failReceive && faults[0].on == SimReportKind::Any && faults[0].nth == 0);
    QVERIFY(faults[1].failSend && faults[1].on == SimReportKind::Write && faults[1].nth == 2);
    // Offsets and values may be hex strings or decimal: "0x0D" is offset 13, and "15": 5 puts 5 at
    // offset 15.
    QCOMPARE(faults[2].answerBytes, (QMap<int, quint8>{{13, 0x00}, {15, 0x05}}));
}

// Each row pairs a faulty scenario with the exact message expected, so rewording a message in the
// parser means changing it here too.
void TestSimDevice::scenarioErrors_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    // A misspelt top-level key once gave an empty bench that passed for "no device".
    QTest::newRow("misspelt interfaces")
        << QByteArray(R"({"interface": [{}]})")
        << "unknown key \"interface\" in the scenario; it has only \"interfaces\"";
    QTest::newRow("extra key beside interfaces")
        << QByteArray(R"({"interfaces": [], "faults": []})")
        << "unknown key \"faults\" in the scenario; it has only \"interfaces\"";
    QTest::newRow("interfaces not an array")
        << QByteArray(R"({"interfaces": {}})") << "\"interfaces\" must be a JSON array";
    QTest::newRow("unknown kind") << QByteArray(R"({"interfaces": [{"kind": "mouse"}]})")
                                  << "unknown interface kind: mouse";
    QTest::newRow("interface not an object")
        << QByteArray(R"({"interfaces": [3]})") << "each interface must be a JSON object";
    QTest::newRow("unknown report kind")
        << QByteArray(R"({"interfaces": [{"faults": [{"on": "erase"}]}]})")
        << "unknown report kind in \"on\": erase";
    QTest::newRow("nth from 1") << QByteArray(R"({"interfaces": [{"faults": [{"nth": 0}]}]})")
                                << "\"nth\" must be a whole number from 1 to 2147483647";
    QTest::newRow("bad fail") << QByteArray(R"({"interfaces": [{"faults": [{"fail": "later"}]}]})")
                              << "\"fail\" must be send or receive";
    // A report's bytes run from 0 to 256, so 257 is the first offset outside. The bounds test
    // shows that 256 is accepted.
    QTest::newRow("answer offset beyond the report")
        << QByteArray(R"({"interfaces": [{"faults": [{"answer": {"257": 1}}]}]})")
        << "\"answer\" offset 257 must be a whole number from 0 to 256";
    QTest::newRow("answer value over a byte")
        << QByteArray(R"({"interfaces": [{"faults": [{"answer": {"13": 256}}]}]})")
        << "\"answer\" byte 13 must be a whole number from 0 to 255";
    // Once taken as whatever number the parser had read last.
    QTest::newRow("unplugAfterReports not a number")
        << QByteArray(R"({"interfaces": [{"usage": 7, "unplugAfterReports": "soon"}]})")
        << "\"unplugAfterReports\" must be a whole number from 0 to 2147483647";
    QTest::newRow("negative plugInAfterMs")
        << QByteArray(R"({"interfaces": [{"plugInAfterMs": -5}]})")
        << "\"plugInAfterMs\" must be a whole number from 0 to 2147483647";
    QTest::newRow("flash without offset")
        << QByteArray(R"({"interfaces": [{"flash": [{"text": "x"}]}]})")
        << "flash block without a valid offset";

    // Numbers beyond their field: once cast from a double (undefined past 64 bits) or cut to
    // the field's width, so 4294967297 became 1.
    const auto fault = [](const char *field) {
        // Wraps one field in a whole scenario: "nth": 1.5 becomes {"interfaces": [{"faults":
        // [{"nth": 1.5}]}]}.
        return QByteArray(R"({"interfaces": [{"faults": [{)") + field + "}]}]}";
    };
    const QString nth = "\"nth\" must be a whole number from 1 to 2147483647";
    // Above the signed 64-bit limit of about 9.22e18, though it would still fit in an unsigned
    // 64-bit number.
    QTest::newRow("nth 1e19") << fault(R"("nth": 1e19)") << nth;
    QTest::newRow("nth -1e300") << fault(R"("nth": -1e300)") << nth;
    QTest::newRow("nth 4294967297") << fault(R"("nth": 4294967297)") << nth;
    // Numbers given as strings need the same limit as plain ones, hence the same value in quotes.
    QTest::newRow("nth \"4294967297\"") << fault(R"("nth": "4294967297")") << nth;
    QTest::newRow("nth 2147483648") << fault(R"("nth": 2147483648)") << nth;
    // The value decides, not the spelling: 1.5 is refused, while 3.0 passes as 3 in the bounds
    // test.
    QTest::newRow("nth 1.5") << fault(R"("nth": 1.5)") << nth;
    QTest::newRow("nth -1") << fault(R"("nth": -1)") << nth;
    // This is 2^64 + 1, which would turn into a valid 1 if only the low 64 bits were kept.
    QTest::newRow("nth past 64 bits in hex") << fault(R"("nth": "0x10000000000000001")") << nth;
    QTest::newRow("nth true") << fault(R"("nth": true)") << nth;
    QTest::newRow("report 0x100000001") << fault(R"("report": "0x100000001")")
                                        << "\"report\" must be a whole number from 1 to 2147483647";
    QTest::newRow("answer value 1.5") << fault(R"("answer": {"7": 1.5})")
                                      << "\"answer\" byte 7 must be a whole number from 0 to 255";
    QTest::newRow("answer offset -1")
        << fault(R"("answer": {"-1": 0})")
        << "\"answer\" offset -1 must be a whole number from 0 to 256";
    // One more than 16 bits hold; cut to the field's width it would become page 0.
    QTest::newRow("usagePage 0x10000")
        << QByteArray(R"({"interfaces": [{"usagePage": "0x10000"}]})")
        << "\"usagePage\" must be a whole number from 0 to 65535";
    QTest::newRow("usage 65536") << QByteArray(R"({"interfaces": [{"usage": 65536}]})")
                                 << "\"usage\" must be a whole number from 0 to 65535";
    QTest::newRow("unplugAfterReports 1e19")
        << QByteArray(R"({"interfaces": [{"unplugAfterReports": 1e19}]})")
        << "\"unplugAfterReports\" must be a whole number from 0 to 2147483647";
    // 2^63, one past the signed 64-bit range. The limit stays at 2147483647 even though the field
    // is compared as a qint64 below.
    QTest::newRow("plugInAfterMs 9223372036854775808")
        << QByteArray(R"({"interfaces": [{"plugInAfterMs": "9223372036854775808"}]})")
        << "\"plugInAfterMs\" must be a whole number from 0 to 2147483647";
    QTest::newRow("flash offset 4294967296")
        << QByteArray(R"({"interfaces": [{"flash": [{"offset": 4294967296, "hex": "A1"}]}]})")
        << "\"offset\" must be a whole number from 0 to 4294967295";
    // The offset itself is valid, so the length has to be checked with it: "a" would take the last
    // address and "b" would need 2^32.
    QTest::newRow("flash block past the end")
        << QByteArray(R"({"interfaces": [{"flash": [{"offset": "0xFFFFFFFF", "text": "ab"}]}]})")
        << "flash block at \"offset\" 4294967295 runs past the 32-bit flash";
}

// A refused scenario must give no backend at all, not one holding the entries that were fine.
void TestSimDevice::scenarioErrors() {
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!fromJson(json, &got));
    QCOMPARE(got, error);
}

// The counterpart of scenarioErrors(): the largest values still accepted, in decimal and in hex,
// so that a limit set one too low is noticed.
void TestSimDevice::scenarioNumbersAtTheirBounds() {
    QString error;
    auto sim = fromJson(R"({"interfaces": [
        {"usagePage": 65535, "usage": "0xffff", "unplugAfterReports": 2147483647,
         "plugInAfterMs": "2147483647",
         "flash": [{"offset": 4294967295, "hex": "5A"}, {"offset": "0xFFFFFFFE", "text": "a"}],
         "faults": [{"nth": 2147483647, "report": " 0x7FFFFFFF ", "answer": {"256": 255, "0": 0}},
                    {"nth": 3.0}]}
    ]})",
                        &error);
    QVERIFY2(sim, qPrintable(error));
    const SimDeviceModel &d = sim->device(0);
    QCOMPARE(d.info.usagePage, quint16(0xFFFF));
    QCOMPARE(d.info.usage, quint16(0xFFFF));
    QCOMPARE(d.unplugAfterReports, 2147483647);
    QCOMPARE(d.plugInAfterMs, qint64(2147483647));
    // The blocks fill the last two addresses, "a" at 0xFFFFFFFE and 5A ("Z") at 0xFFFFFFFF, so
    // this read ends exactly at the top of flash without wrapping.
    QCOMPARE(d.readFlash(0xFFFFFFFE, 2), QByteArray("aZ"));
    QCOMPARE(d.faults.size(), 2);
    QCOMPARE(d.faults[0].nth, 2147483647);
    // The string had a space on both sides of the number, which the parser must ignore.
    QCOMPARE(d.faults[0].report, 2147483647);
    QCOMPARE(d.faults[0].answerBytes, (QMap<int, quint8>{{0, 0}, {256, 255}}));
    QCOMPARE(d.faults[1].nth, 3);
}

// Outside Unix there are no rows, and the test skips itself.
void TestSimDevice::scenarioFileRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");  // after "<path>"
#ifdef Q_OS_UNIX
    QTest::newRow("FIFO") << "fifo"
                          << ": not a regular file";
    QTest::newRow("folder") << "folder"
                            << ": not a regular file";
    QTest::newRow("link to /dev/zero") << "zero"
                                       << ": not a regular file";
    QTest::newRow("1 GiB") << "huge"
                           << " is larger than 16777216 bytes";
    // The system's own text for ENOENT, so the row expects English messages.
    QTest::newRow("missing") << "missing"
                             << ": No such file or directory";
#endif
}

// A scenario is read only when it is a regular file of sensible size: a FIFO
// would block the start for good, /dev/zero or a huge file would be read whole.
void TestSimDevice::scenarioFileRefused() {
#ifndef Q_OS_UNIX
    QSKIP("FIFOs and device nodes are POSIX files");
#else
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // All kinds use this one path. "missing" matches none of the branches below, so nothing is
    // created for it.
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    if (kind == QLatin1String("fifo")) {
        // Mode 0600 lets the owner open the FIFO, so the refusal must come from its type and not
        // from its permissions.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("bench.json")));
    } else if (kind == QLatin1String("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file starts like a real scenario and is a regular file, so only its size can get it
        // refused: 1 GiB against a limit of 16 MiB.
        QVERIFY(file.write(R"({"interfaces": [)") > 0);
        QVERIFY(file.resize(qint64(1) << 30));  // sparse: no disk space taken
    }
    QString got;
    QVERIFY(!SimBackend::fromScenarioFile(path, &got));
    // The huge file can be opened, so its message lacks the "cannot open" that the other kinds
    // get.
    QCOMPARE(got, (kind == QLatin1String("huge") ? QStringLiteral("scenario ")
                                                 : QStringLiteral("cannot open scenario ")) +
                      path + error);
#endif
}

// A checksumDelta of -1 is a marker, not an amount: writeChecksum() takes a negative value to mean
// twice the sum.
void TestSimDevice::writeChecksum_data() {
    QTest::addColumn<int>("checksumDelta");  // added to the plain sum
    QTest::addColumn<bool>("stored");
    // Twice the sum: address, name and SN frames.
    QTest::newRow("twice the sum") << -1 << true;
    // 0xBB plus the sum: USB identity record chunks.
    QTest::newRow("0xBB plus the sum") << 0xBB << true;
    QTest::newRow("plain sum") << 0 << false;
}

// Sends the same three-byte write with a different checksum per row and checks the answer, the
// callback and the device's stored name together.
void TestSimDevice::writeChecksum() {
    QFETCH(int, checksumDelta);
    QFETCH(bool, stored);

    auto sim = SimBackend::withOneDevice();
    // Bytes 7 to 10 hold the target B1B5B682, 11 and 12 the length 3, and 13 to 15 "abc". The
    // checksum goes into byte 16 below.
    HidReport write = fromHex("00a55a20300a00b1b5b6820003616263");
    int sum = 0;
    for (int i = 1; i <= 15; ++i)
        sum += write[i];
    // The sum is 1312 (0x520) and only the low byte is sent: 0x40 for twice the sum, 0xDB with
    // 0xBB added, and 0x20 for the plain sum, which is refused.
    write[16] = quint8(checksumDelta < 0 ? 2 * sum : sum + checksumDelta);
    // Whoever watches the device hears of a stored value, and only of one.
    QList<QPair<quint32, QByteArray>> told;
    sim->device(0).stored = [&told](quint32 target, const QByteArray &data) {
        told << qMakePair(target, data);
    };
    HidReport answer;
    // A refused write is still answered, so the exchange succeeds in all rows and the verdict is
    // read from the answer.
    QVERIFY(exchange(*sim, write, &answer));
    QCOMPARE(told.size(), stored ? 1 : 0);
    if (stored) {
        QCOMPARE(told.first().first, 0xB1B5B682u);
        QCOMPARE(told.first().second, QByteArray("abc"));
    }
    // The answer carries the request's command byte plus one: 0x31 for 0x30, as a read's 0x20 is
    // answered with 0x21.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(answer.data()), 5).toHex(),
             QByteArray("00a55a2031"));
    // Byte 13 is the result: 0 for stored, 1 for refused.
    QCOMPARE(int(answer[13]), stored ? 0 : 1);
    QCOMPARE(sim->device(0).btName, stored ? QByteArray("abc") : QByteArray());
}

void TestSimDevice::readComesFromFlash() {
    auto sim = SimBackend::withOneDevice();
    sim->device(0).writeFlash(0x1FE000, "hello");
    // Asks 0x1FE000, 300 bytes: capped at 244, unwritten bytes erased (FF).
    HidReport answer;
    QVERIFY(exchange(*sim, fromHex("00a55a2020000b001fe000012c"), &answer));
    QCOMPARE(int(answer[4]), 0x21);
    // The length comes back high byte first and tells what was delivered, not the 300 asked for.
    QCOMPARE((int(answer[11]) << 8) | answer[12], 244);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(answer.data()) + 13, 6),
             QByteArray("hello\xFF"));
    // Data starts at byte 13, so its 244th byte is byte 256, the last of the report. That is where
    // the cap comes from.
    QCOMPARE(int(answer[13 + 243]), 0xFF);
}

// Sends four handshakes past two faults: the first is answered normally, the second with two bytes
// blanked, the third not at all, and the fourth normally again.
void TestSimDevice::faultHitsOnlyItsReport() {
    auto sim = SimBackend::withOneDevice();
    SimFault second;
    second.on = SimReportKind::Handshake;
    // nth counts reports of the kind in "on", while the report field below counts reports of any
    // kind. Here both counts agree, since only handshakes are sent.
    second.nth = 2;
    second.answerBytes.insert(7, 0x00);
    second.answerBytes.insert(8, 0x00);
    sim->device(0).faults << second;
    SimFault thirdReport;
    thirdReport.report = 3;
    thirdReport.failReceive = true;
    sim->device(0).faults << thirdReport;

    HidReport answer;
    QVERIFY(exchange(*sim, kHandshake, &answer));
    QCOMPARE(QString(QChar(answer[7])) + QChar(answer[8]), QStringLiteral("OK"));
    QVERIFY(exchange(*sim, kHandshake, &answer));
    // The bytes are unsigned, so their sum is 0 only if both are.
    QCOMPARE(int(answer[7]) + int(answer[8]), 0);
    QVERIFY(!exchange(*sim, kHandshake, &answer));  // third report: silent
    QVERIFY(exchange(*sim, kHandshake, &answer));
    QCOMPARE(int(answer[7]), int('O'));
    // The silent report counts too: failReceive holds back the answer, but the device did get the
    // request.
    QCOMPARE(sim->device(0).received.size(), 4);
}

void TestSimDevice::unplugAndPlugIn() {
    SimBackend sim;
    // This reference is used after the second addDevice() call, so the test relies on addDevice()
    // leaving earlier models where they are.
    SimDeviceModel &late = sim.addDevice(QStringLiteral("SDK_USB"));
    // An hour, far longer than the test runs, so the device can appear only through advanceClock()
    // below.
    late.plugInAfterMs = 60 * 60 * 1000;
    SimDeviceModel &shortLived = sim.addDevice(QStringLiteral("SDK_USB"));
    shortLived.unplugAfterReports = 2;

    QCOMPARE(sim.enumerate().size(), 1);
    QVERIFY(!sim.open(late.info));
    HidReport answer;
    QVERIFY(exchange(sim, kHandshake, &answer, 1));
    auto handle = sim.open(shortLived.info);
    // The exchange above was report one, so this is the second. Sending it still succeeds; the
    // unplugging shows only when the answer is read.
    QVERIFY(handle->sendOutputReport(kHandshake));
    // Gone after its second report: the answer never comes, the bus forgets it.
    QVERIFY(!handle->getInputReport(answer));
    QVERIFY(sim.enumerate().isEmpty());

    // Reaching the plug-in time exactly is enough. The one interface now listed is the late one,
    // as the other stays gone.
    sim.advanceClock(60 * 60 * 1000);
    QCOMPARE(sim.enumerate().size(), 1);
    // Once the plug-in time has passed, setPresent() can still pull the device and put it back.
    late.setPresent(false);
    QVERIFY(sim.enumerate().isEmpty());
    late.setPresent(true);
    QVERIFY(sim.open(late.info));
}

// No application object is created, so tests added here can't count on one or on its event loop.
QTEST_APPLESS_MAIN(TestSimDevice)
#include "tst_simdevice.moc"
