// The simulated device itself: reading a bench from scenario JSON, the write
// command's checksum check, faults that hit only the report they name, and
// the cable coming and going.
#include "hid/interfaces.h"
#include "sim/simdevice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace velquist;

namespace {

std::unique_ptr<SimBackend> fromJson(const QByteArray &json, QString *error) {
    return SimBackend::fromScenario(QJsonDocument::fromJson(json).object(), error);
}

// Sends `request` to one interface and reads the answer; false when either
// half fails.
bool exchange(SimBackend &sim, const HidReport &request, HidReport *answer, int device = 0) {
    auto handle = sim.open(sim.device(device).info);
    if (!handle || !handle->sendOutputReport(request))
        return false;
    *answer = makeReport();
    return handle->getInputReport(*answer);
}

HidReport fromHex(const QByteArray &hex) {
    HidReport r = makeReport();
    const QByteArray bytes = QByteArray::fromHex(hex);
    std::copy(bytes.cbegin(), bytes.cend(), r.begin());
    return r;
}

const HidReport kHandshake = fromHex("00a55a2010000181b1");

}  // namespace

class TestSimDevice : public QObject {
    Q_OBJECT

private slots:
    void scenario();
    void scenarioErrors_data();
    void scenarioErrors();
    void writeChecksum_data();
    void writeChecksum();
    void readComesFromFlash();
    void faultHitsOnlyItsReport();
    void unplugAndPlugIn();
};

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
    QCOMPARE(kinds, (QStringList{"SDK_USB", "FlashBoot", "SDK_USB by ID", "other", "SDK_USB"}));

    QCOMPARE(sim->device(0).readFlash(0x1FE000, 5), QByteArray("SN01\xFF"));
    QCOMPARE(sim->device(0).readFlash(16, 2), QByteArray::fromHex("a1b2"));
    QCOMPARE(sim->device(2).info.path,
             interfacePathFromInstanceId(QStringLiteral("HID\\VID_8888&PID_1234\\5&AA&0&0001")));
    QCOMPARE(sim->device(3).info.path, QStringLiteral("/dev/hidraw7"));

    const QList<SimFault> &faults = sim->device(4).faults;
    QCOMPARE(faults.size(), 3);
    QVERIFY(faults[0].failReceive && faults[0].on == SimReportKind::Any && faults[0].nth == 0);
    QVERIFY(faults[1].failSend && faults[1].on == SimReportKind::Write && faults[1].nth == 2);
    QCOMPARE(faults[2].answerBytes, (QMap<int, quint8>{{13, 0x00}, {15, 0x05}}));
}

void TestSimDevice::scenarioErrors_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown kind") << QByteArray(R"({"interfaces": [{"kind": "mouse"}]})")
                                  << "unknown interface kind: mouse";
    QTest::newRow("interface not an object")
        << QByteArray(R"({"interfaces": [3]})") << "each interface must be a JSON object";
    QTest::newRow("unknown report kind")
        << QByteArray(R"({"interfaces": [{"faults": [{"on": "erase"}]}]})")
        << "unknown report kind in \"on\": erase";
    QTest::newRow("nth from 1") << QByteArray(R"({"interfaces": [{"faults": [{"nth": 0}]}]})")
                                << "\"nth\" must be a number from 1";
    QTest::newRow("bad fail") << QByteArray(R"({"interfaces": [{"faults": [{"fail": "later"}]}]})")
                              << "\"fail\" must be send or receive";
    QTest::newRow("answer offset beyond the report")
        << QByteArray(R"({"interfaces": [{"faults": [{"answer": {"257": 1}}]}]})")
        << "bad answer byte 257";
    QTest::newRow("answer value over a byte")
        << QByteArray(R"({"interfaces": [{"faults": [{"answer": {"13": 256}}]}]})")
        << "bad answer byte 13";
    // Once taken as whatever number the parser had read last.
    QTest::newRow("unplugAfterReports not a number")
        << QByteArray(R"({"interfaces": [{"usage": 7, "unplugAfterReports": "soon"}]})")
        << "bad unplugAfterReports";
    QTest::newRow("negative plugInAfterMs")
        << QByteArray(R"({"interfaces": [{"plugInAfterMs": -5}]})") << "bad plugInAfterMs";
    QTest::newRow("flash without offset")
        << QByteArray(R"({"interfaces": [{"flash": [{"text": "x"}]}]})")
        << "flash block without a valid offset";
}

void TestSimDevice::scenarioErrors() {
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!fromJson(json, &got));
    QCOMPARE(got, error);
}

void TestSimDevice::writeChecksum_data() {
    QTest::addColumn<int>("checksumDelta");  // added to the plain sum
    QTest::addColumn<bool>("stored");
    // Twice the sum: address, name and SN frames.
    QTest::newRow("twice the sum") << -1 << true;
    // 0xBB plus the sum: USB identity record chunks.
    QTest::newRow("0xBB plus the sum") << 0xBB << true;
    QTest::newRow("plain sum") << 0 << false;
}

void TestSimDevice::writeChecksum() {
    QFETCH(int, checksumDelta);
    QFETCH(bool, stored);

    auto sim = SimBackend::withOneDevice();
    HidReport write = fromHex("00a55a20300a00b1b5b6820003616263");
    int sum = 0;
    for (int i = 1; i <= 15; ++i)
        sum += write[i];
    write[16] = quint8(checksumDelta < 0 ? 2 * sum : sum + checksumDelta);
    HidReport answer;
    QVERIFY(exchange(*sim, write, &answer));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(answer.data()), 5).toHex(),
             QByteArray("00a55a2031"));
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
    QCOMPARE((int(answer[11]) << 8) | answer[12], 244);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(answer.data()) + 13, 6),
             QByteArray("hello\xFF"));
    QCOMPARE(int(answer[13 + 243]), 0xFF);
}

void TestSimDevice::faultHitsOnlyItsReport() {
    auto sim = SimBackend::withOneDevice();
    SimFault second;
    second.on = SimReportKind::Handshake;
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
    QCOMPARE(int(answer[7]) + int(answer[8]), 0);
    QVERIFY(!exchange(*sim, kHandshake, &answer));  // third report: silent
    QVERIFY(exchange(*sim, kHandshake, &answer));
    QCOMPARE(int(answer[7]), int('O'));
    QCOMPARE(sim->device(0).received.size(), 4);
}

void TestSimDevice::unplugAndPlugIn() {
    SimBackend sim;
    SimDeviceModel &late = sim.addDevice(QStringLiteral("SDK_USB"));
    late.plugInAfterMs = 60 * 60 * 1000;
    SimDeviceModel &shortLived = sim.addDevice(QStringLiteral("SDK_USB"));
    shortLived.unplugAfterReports = 2;

    QCOMPARE(sim.enumerate().size(), 1);
    QVERIFY(!sim.open(late.info));
    HidReport answer;
    QVERIFY(exchange(sim, kHandshake, &answer, 1));
    auto handle = sim.open(shortLived.info);
    QVERIFY(handle->sendOutputReport(kHandshake));
    // Gone after its second report: the answer never comes, the bus forgets it.
    QVERIFY(!handle->getInputReport(answer));
    QVERIFY(sim.enumerate().isEmpty());

    sim.advanceClock(60 * 60 * 1000);
    QCOMPARE(sim.enumerate().size(), 1);
    late.setPresent(false);
    QVERIFY(sim.enumerate().isEmpty());
    late.setPresent(true);
    QVERIFY(sim.open(late.info));
}

QTEST_APPLESS_MAIN(TestSimDevice)
#include "tst_simdevice.moc"
