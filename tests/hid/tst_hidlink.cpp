// The link above the backend: presence probes, the scan an operation runs,
// the send-wait-receive exchange and its transcript.
#include "common/fullfolder.h"
#include "hid/hidlink.h"
#include "sim/simdevice.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquist;

// Needed for the ExchangeResult column of exchangeFailures_data(); it has to stand outside any
// namespace.
Q_DECLARE_METATYPE(velquist::ExchangeResult)

namespace {

// The sim's bench, with some interfaces that refuse to open (permissions, or
// gone between the listing and the open).
class RefusingBackend : public HidBackend {
public:
    // Keeps a reference, so the sim must outlive this backend. The tests declare the sim first.
    explicit RefusingBackend(SimBackend &sim) : sim_(sim) {}
    QList<HidInterfaceInfo> enumerate() override { return sim_.enumerate(); }
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) override {
        // Noted before the refusal is decided, so the list holds attempts, failed ones too.
        // scanVisitsUsableInterfacesInOrder() relies on that.
        opened.append(info.path);
        // A null handle is how the link learns that an interface could not be opened.
        return refused.contains(info.path) ? nullptr : sim_.open(info);
    }
    // Paths, not instance IDs. Tests fill the set after construction, before the link is used.
    QSet<QString> refused;
    QStringList opened;

private:
    SimBackend &sim_;
};

// One interface per row: "SDK_USB", "FlashBoot", or "page:usage:instanceId".
void addInterface(SimBackend &sim, const QString &entry) {
    // Three parts are expected once there is a colon, and the instance ID must not contain one
    // itself, as nothing behind parts[2] is looked at.
    const QStringList parts = entry.split(QLatin1Char(':'));
    if (parts.size() == 1) {
        sim.addDevice(entry);
        return;
    }
    SimDeviceModel &d = sim.addDevice(QStringLiteral("SDK_USB"));
    // Hex without a prefix: "FF00" gives 0xFF00. Text that is not a number silently gives 0, so a
    // typo in a row changes the case it tests.
    d.info.usagePage = quint16(parts[0].toUInt(nullptr, 16));
    d.info.usage = quint16(parts[1].toUInt(nullptr, 16));
    d.info.instanceId = parts[2];
    // The path has to follow the new ID, or the interface would keep the one it got as a plain
    // SDK_USB device.
    d.info.path = interfacePathFromInstanceId(parts[2]);
}

// Two lower-case digits a byte over the full report, the form in which the transcript stores it.
QByteArray hex(const HidReport &r) {
    return QByteArray(reinterpret_cast<const char *>(r.data()), kReportSize).toHex();
}

}  // namespace

class TestHidLink : public QObject {
    Q_OBJECT

private slots:
    void probe_data();
    void probe();
    void probeSkipsWhatCannotBeOpened();
    void probeFollowsPlugAndUnplug();
    void scanVisitsUsableInterfacesInOrder();
    void scanStopsWhenAsked();
    void exchangeWritesTranscript();
    void exchangeFailures_data();
    void exchangeFailures();
    void transcriptWriteErrorReportedOnce();
};

void TestHidLink::probe_data() {
    QTest::addColumn<QStringList>("bench");
    QTest::addColumn<bool>("sdkUsb");
    QTest::addColumn<bool>("flashBoot");

    // Combined with different usages below, to tell a match by vendor and product ID from a match
    // by usage.
    const QString sdkIds = QStringLiteral("HID\\VID_8888&PID_1234\\7&1&0&0000");
    QTest::newRow("nothing present") << QStringList() << false << false;
    QTest::newRow("SDK_USB") << QStringList{QStringLiteral("SDK_USB")} << true << false;
    QTest::newRow("SDK_USB by ID") << QStringList{QStringLiteral("SDK_USB_ID")} << true << false;
    QTest::newRow("FlashBoot only") << QStringList{QStringLiteral("FlashBoot")} << false << true;
    QTest::newRow("both forms") << QStringList{QStringLiteral("FlashBoot"),
                                               QStringLiteral("SDK_USB")}
                                << true << true;
    QTest::newRow("keyboard") << QStringList{QStringLiteral("keyboard")} << false << false;
    // Usage 0001/0006 is that of a keyboard, which does not count on its own two rows above; the
    // IDs alone make this one SDK_USB.
    QTest::newRow("SDK IDs on another usage page")
        << QStringList{QStringLiteral("0001:0006:") + sdkIds} << true << false;
    // The ID match must ignore case, and the usage here is neither 55AA nor AA55.
    QTest::newRow("SDK IDs, lower case, other vendor usage")
        << QStringList{QStringLiteral("FF00:0002:hid\\vid_8888&pid_1234\\7&1&0&0000")} << true
        << false;
    // The product differs by one (1235), so neither the IDs nor the usage match. The vendor page
    // alone is not enough.
    QTest::newRow("other IDs on the vendor page, usage 1")
        << QStringList{QStringLiteral("FF00:0001:HID\\VID_8888&PID_1235\\1")} << false << false;
    QTest::newRow("non-hex IDs") << QStringList{QStringLiteral(
                                        "0001:0001:HID\\VID_88Z8&PID_1234\\1")}
                                 << false << false;
    // FlashBoot usage with the SDK IDs is FlashBoot and nothing else.
    QTest::newRow("FlashBoot usage with SDK IDs")
        << QStringList{QStringLiteral("FF00:AA55:") + sdkIds} << false << true;
}

void TestHidLink::probe() {
    QFETCH(QStringList, bench);
    QFETCH(bool, sdkUsb);
    QFETCH(bool, flashBoot);

    SimBackend sim;
    for (const QString &entry : bench)
        addInterface(sim, entry);
    RecordingPacer pacer;
    HidLink link(sim, pacer);
    // The two single probes and the combined one must agree on the same bench.
    QCOMPARE(link.probeHidDevice(kProbeSdkUsb), sdkUsb);
    QCOMPARE(link.probeHidDevice(kProbeFlashBoot), flashBoot);
    const Presence p = link.probePresence();
    QCOMPARE(p.sdkUsbLinked, sdkUsb);
    QCOMPARE(p.flashBootLinked, flashBoot);
    // A probe may look but not talk: no wait is requested and no device on the bench receives a
    // report.
    QVERIFY(pacer.waits.isEmpty());
    for (int i = 0; i < sim.deviceCount(); ++i)
        QVERIFY(sim.device(i).received.isEmpty());
}

void TestHidLink::probeSkipsWhatCannotBeOpened() {
    SimBackend sim;
    sim.addDevice(QStringLiteral("SDK_USB"));
    sim.addDevice(QStringLiteral("FlashBoot"));
    RefusingBackend backend(sim);
    // Device 0 is the SDK_USB one. Listed but not openable counts as absent, and the refusal must
    // not keep the probe from reaching the FlashBoot device behind it.
    backend.refused.insert(sim.device(0).info.path);
    RecordingPacer pacer;
    HidLink link(backend, pacer);
    QVERIFY(!link.probeHidDevice(kProbeSdkUsb));
    QVERIFY(link.probeHidDevice(kProbeFlashBoot));
}

void TestHidLink::probeFollowsPlugAndUnplug() {
    SimBackend sim;
    SimDeviceModel &d = sim.addDevice(QStringLiteral("SDK_USB"));
    // Measured on the sim's clock, not in real time: absent at 0, present once advanceClock(400)
    // has run.
    d.plugInAfterMs = 400;
    RecordingPacer pacer;
    HidLink link(sim, pacer);
    // The same link is asked throughout, so an answer remembered from an earlier probe would fail
    // one of the checks.
    QVERIFY(!link.probeHidDevice(kProbeSdkUsb));
    sim.advanceClock(400);
    QVERIFY(link.probeHidDevice(kProbeSdkUsb));
    d.setPresent(false);
    QVERIFY(!link.probeHidDevice(kProbeSdkUsb));
    QVERIFY(sim.enumerate().isEmpty());
    d.setPresent(true);
    QVERIFY(link.probeHidDevice(kProbeSdkUsb));
}

void TestHidLink::scanVisitsUsableInterfacesInOrder() {
    SimBackend sim;
    sim.addDevice(QStringLiteral("keyboard"));
    sim.addDevice(QStringLiteral("SDK_USB"));
    sim.addDevice(QStringLiteral("FlashBoot"));
    sim.addDevice(QStringLiteral("SDK_USB_ID"));
    addInterface(sim, QStringLiteral("FF00:0001:HID\\VID_1111&PID_1234\\9"));
    sim.addDevice(QStringLiteral("FlashBoot"));
    sim.addDevice(QStringLiteral("SDK_USB"));
    RefusingBackend backend(sim);
    // Index 6 is the last SDK_USB device. Without the refusal the scan would visit it as a third
    // one.
    backend.refused.insert(sim.device(6).info.path);
    RecordingPacer pacer;
    HidLink link(backend, pacer);
    RecordingLogPane pane;

    QStringList visited;
    QList<InterfaceKind> kinds;
    // The callback runs while scanHidInterfaces() walks the list; Next lets it go on to the
    // following interface.
    link.scanHidInterfaces(pane, [&](HidDevice &device) {
        visited.append(device.info.path);
        kinds.append(device.kind);
        return ScanStep::Next;
    });

    // Of the seven interfaces, indexes 1 and 3 reach the callback. The keyboard, the two FlashBoot
    // devices, the foreign vendor device and the refused one do not.
    QCOMPARE(visited, QStringList({sim.device(1).info.path, sim.device(3).info.path}));
    QCOMPARE(kinds, QList<InterfaceKind>({InterfaceKind::SdkUsb, InterfaceKind::SdkUsbById}));
    // Two lines for the two FlashBoot devices at indexes 2 and 5. The text is compared literally,
    // so a change of wording in the link breaks this test.
    QCOMPARE(pane.lines,
             QStringList({QStringLiteral("GetData Erro2646"), QStringLiteral("GetData Erro2646")}));
    // Every present interface is opened once, in enumeration order.
    QStringList all;
    for (int i = 0; i < sim.deviceCount(); ++i)
        all.append(sim.device(i).info.path);
    QCOMPARE(backend.opened, all);
}

void TestHidLink::scanStopsWhenAsked() {
    SimBackend sim;
    sim.addDevice(QStringLiteral("SDK_USB"));
    sim.addDevice(QStringLiteral("FlashBoot"));
    // A scan that ignored Stop would visit this device too and count 2.
    sim.addDevice(QStringLiteral("SDK_USB"));
    RecordingPacer pacer;
    HidLink link(sim, pacer);
    RecordingLogPane pane;
    int visits = 0;
    link.scanHidInterfaces(pane, [&](HidDevice &) {
        ++visits;
        return ScanStep::Stop;
    });
    QCOMPARE(visits, 1);
    // Stopped before the FlashBoot interface was looked at.
    QVERIFY(pane.lines.isEmpty());
}

void TestHidLink::exchangeWritesTranscript() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString transcriptPath = dir.filePath(QStringLiteral("transcript.txt"));
    auto sim = SimBackend::withOneDevice();
    RecordingPacer pacer;
    HidLink link(*sim, pacer);
    QVERIFY(link.setTranscriptFile(transcriptPath));

    HidReport request = makeReport();
    // Marks near the start and in the last byte, index 256 of a 257-byte report, let the
    // transcript checks below look at both ends.
    request[1] = 0x41;
    request[2] = 0x42;
    request[256] = 0xFE;
    HidReport answer = makeReport(0xBB);
    // A wrong first byte on purpose: the comparison with the request, whose byte 0 is 0, shows
    // that it does not survive the exchange.
    answer[0] = 0x77;
    // Starts as a failure, so the test cannot pass if the scan never calls back.
    ExchangeResult result = ExchangeResult::SendFailed;
    RecordingLogPane pane;
    link.scanHidInterfaces(pane, [&](HidDevice &device) {
        result = link.exchangeReport(device, request, answer);
        return ScanStep::Next;
    });
    QCOMPARE(result, ExchangeResult::Success);
    // One exchange asks the pacer for exactly one wait. The pacer records it, which is how the
    // length can be checked.
    QCOMPARE(pacer.waits, QList<int>({kReportWaitMs}));
    QCOMPARE(sim->device(0).received, QList<HidReport>({request}));
    // The sim echoes what it does not know.
    QCOMPARE(answer, request);

    QFile file(transcriptPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Two lines, both ended by a newline, split into three parts, the last one empty.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[2].isEmpty());
    const QByteArray path = sim->device(0).info.path.toUtf8();
    QCOMPARE(lines[0], path + " OUT " + hex(request));
    // The IN line carries the request bytes because the sim echoed them.
    QCOMPARE(lines[1], path + " IN " + hex(request));
    // 257 bytes at two digits each.
    QCOMPARE(hex(request).size(), 514);
    // Byte 0 is written too: 00, then the 41 and 42 set above, then zeros.
    QVERIFY(lines[0].contains(" OUT 004142000000"));
    QVERIFY(lines[0].endsWith("00fe"));
}

void TestHidLink::exchangeFailures_data() {
    QTest::addColumn<bool>("failSend");
    QTest::addColumn<ExchangeResult>("result");
    QTest::addColumn<QList<int>>("waits");
    QTest::addColumn<int>("transcriptLines");

    // The transcript counts tell how far the exchange got: a request that was not sent leaves no
    // line, while a failed read comes after the OUT line is written and leaves that one.
    QTest::newRow("send fails: nothing read, no wait")
        << true << ExchangeResult::SendFailed << QList<int>() << 0;
    QTest::newRow("receive fails after the wait")
        << false << ExchangeResult::ReceiveFailed << QList<int>({kReportWaitMs}) << 1;
}

void TestHidLink::exchangeFailures() {
    QFETCH(bool, failSend);
    QFETCH(ExchangeResult, result);
    QFETCH(QList<int>, waits);
    QFETCH(int, transcriptLines);

    QTemporaryDir dir;
    const QString transcriptPath = dir.filePath(QStringLiteral("t.txt"));
    auto sim = SimBackend::withOneDevice();
    SimFault fault;
    fault.failSend = failSend;
    // Exactly one of the two steps fails in a row, never both.
    fault.failReceive = !failSend;
    sim->device(0).faults.append(fault);
    RecordingPacer pacer;
    HidLink link(*sim, pacer);
    QVERIFY(link.setTranscriptFile(transcriptPath));
    RecordingLogPane pane;

    HidReport request = makeReport();
    request[1] = 0x11;
    HidReport answer = makeReport(0xBB);
    // Starts as Success, which neither row expects, so a callback that never ran would be noticed.
    ExchangeResult got = ExchangeResult::Success;
    link.scanHidInterfaces(pane, [&](HidDevice &device) {
        got = link.exchangeReport(device, request, answer);
        return ScanStep::Next;
    });
    QCOMPARE(got, result);
    QCOMPARE(pacer.waits, waits);
    // What the caller prepared survives a failed read.
    QCOMPARE(answer[1], quint8(0xBB));
    QCOMPARE(answer[0], quint8(0x00));
    QFile file(transcriptPath);
    // The file has to exist even in the row that expects no lines in it.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count('\n'), transcriptLines);
}

// A full file system: every write fails, the exchanges go on, the caller hears once.
void TestHidLink::transcriptWriteErrorReportedOnce() {
    const FullFolder full({QStringLiteral("t.txt")});
    // Where such a folder cannot be set up the test is skipped with the reason instead of failing.
    if (!full.ok())
        QSKIP(qPrintable(full.why()));
    const QString lostFile = full.filePath(QStringLiteral("t.txt"));
    auto sim = SimBackend::withOneDevice();
    RecordingPacer pacer;
    HidLink link(*sim, pacer);
    QStringList reported;
    // Collects the calls, so that their number and text can be checked after the exchanges.
    link.onTranscriptWriteError = [&](const QString &file, const QString &reason) {
        reported << file + QStringLiteral(": ") + reason;
    };
    // A device is no transcript: refused at once, with what it is.
    QString refusal;
    QVERIFY(!link.setTranscriptFile(QStringLiteral("/dev/full"), &refusal));
    QVERIFY2(refusal.contains(QStringLiteral("device")), qPrintable(refusal));
    // Choosing the file succeeds although the file system is full; the trouble shows when a line
    // is written, so the flag is still false.
    QVERIFY(link.setTranscriptFile(lostFile));
    QVERIFY(!link.transcriptWriteFailed());

    // Two exchanges within one scan, so there are several transcript lines to lose but one report
    // to make. Used again below with a file that can be written.
    const auto exchangeTwice = [&] {
        RecordingLogPane pane;
        QList<ExchangeResult> results;
        link.scanHidInterfaces(pane, [&](HidDevice &device) {
            HidReport answer = makeReport();
            results << link.exchangeReport(device, makeReport(0x11), answer);
            results << link.exchangeReport(device, makeReport(0x22), answer);
            return ScanStep::Next;
        });
        return results;
    };
    // Losing the transcript must not change the outcome of the exchanges themselves.
    QCOMPARE(exchangeTwice(),
             QList<ExchangeResult>({ExchangeResult::Success, ExchangeResult::Success}));
    QCOMPARE(reported.size(), 1);
    // The added 2 is the length of ": ", so the size check demands a reason that is not empty.
    QVERIFY2(reported[0].startsWith(lostFile + QStringLiteral(": ")) &&
                 reported[0].size() > lostFile.size() + 2,
             qPrintable(reported[0]));
    QVERIFY(link.transcriptWriteFailed());
    QCOMPARE(sim->device(0).received.size(), 2);

    // A new transcript starts clean and is written again.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("t.txt"));
    // Choosing a new file clears the failure flag; the callback stays set and would add to the
    // list if this file failed too.
    QVERIFY(link.setTranscriptFile(path));
    QVERIFY(!link.transcriptWriteFailed());
    exchangeTwice();
    QCOMPARE(reported.size(), 1);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Two exchanges with an OUT and an IN line each; nothing from the lost transcript is carried
    // over.
    QCOMPARE(file.readAll().count('\n'), 4);
}

// No application object is needed, as waits go to the recording pacer and time is the sim's own
// clock.
QTEST_APPLESS_MAIN(TestHidLink)
#include "tst_hidlink.moc"
