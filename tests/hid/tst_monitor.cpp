// The connection monitor's state machine against the simulated device.
#include "hid/monitor.h"
#include "sim/simdevice.h"

#include <QtTest>

using namespace velquist;

namespace {

// Records what the window would paint, one entry per call.
class RecordingMonitorView : public MonitorView {
public:
    void appendLog(const QString &line) override { log.append(line); }
    // Writes the entry as index=state/size, so light 2 set to state 1 at size 16 reads "light
    // 2=1/16". kGreen and kRed are spelled in this format and must change with it.
    void setLight(int light, int state, int size) override {
        calls.append(QStringLiteral("light %1=%2/%3").arg(light).arg(state).arg(size));
        lights[light] = state;
    }
    void setConnectionText(const QString &text) override {
        calls.append(QStringLiteral("text ") + text);
        connectionText = text;
    }
    void clearQrPicture() override {
        calls.append(QStringLiteral("clear QR"));
        ++qrCleared;
    }
    void runReadout() override {
        calls.append(QStringLiteral("readout"));
        ++readouts;
        // An empty std::function throws when called, and most tests leave the hook unset.
        if (duringReadout)
            duringReadout();
    }
    // Kept as a flag only. It adds nothing to calls, so a test that cares about deferral has to
    // check the flag itself.
    void setReadoutDeferred(bool deferred) override { readoutDeferred = deferred; }

    QStringList log;
    // Holds lights, text, QR clearing and readout in the order they came. Log lines go to their
    // own list, so their place among these entries is not checked.
    QStringList calls;
    int lights[kLightCount] = {-1, -1, -1, -1};
    QString connectionText;
    int qrCleared = 0;
    int readouts = 0;
    bool readoutDeferred = false;
    std::function<void()> duringReadout;
};

// Joins one link, one view and the shown connection state. The state lives here, outside the
// monitor, and carries over from one tick to the next.
struct Bench {
    // Devices are added in the order of the names, so device(1) is the second kind listed.
    // formSwitchIsNotShown relies on this.
    explicit Bench(const QStringList &kinds) {
        for (const QString &k : kinds)
            sim.addDevice(k);
    }
    MonitorChange tick(bool operationRunning = false) {
        // The tick updates usbConnected itself, which is why tests read the bench's flag after a
        // tick and never set it.
        return monitorTick(link, usbConnected, operationRunning, view);
    }
    SimBackend sim;
    RecordingPacer pacer;
    // Built from sim and pacer, so both must stay declared above it: members are initialised in
    // order of declaration.
    HidLink link{sim, pacer};
    RecordingMonitorView view;
    bool usbConnected = false;
};

// State 1 is the connected look and state 0, in kRed, the disconnected one. Tests append the text
// and the last step to these lists to get the full expected sequence.
const QStringList kGreen{QStringLiteral("light 0=1/16"), QStringLiteral("light 1=1/16"),
                         QStringLiteral("light 2=1/16"), QStringLiteral("light 3=1/16")};
const QStringList kRed{QStringLiteral("light 0=0/16"), QStringLiteral("light 1=0/16"),
                       QStringLiteral("light 2=0/16"), QStringLiteral("light 3=0/16")};

}  // namespace

class TestMonitor : public QObject {
    Q_OBJECT

private slots:
    void nothingPresentShowsNothing();
    void connect_data();
    // This name hides QObject::connect inside the class, so a signal connection added here would
    // need the qualified name.
    void connect();
    void keepPluggedChangesNothing();
    void unplug();
    void formSwitchIsNotShown();
    void readoutDeferredWhileOperationRuns();
    void unplugDropsDeferredReadout();
    void tickNestedInReadoutConnectsAgain();
};

void TestMonitor::nothingPresentShowsNothing() {
    // With nothing shown and nothing present there is no change to report, not even on the first
    // tick: no red lights are painted at the start.
    Bench b({});
    for (int i = 0; i < 3; ++i)
        QCOMPARE(b.tick(), MonitorChange::None);
    QVERIFY(b.view.calls.isEmpty());
    QVERIFY(b.view.log.isEmpty());
    QVERIFY(!b.usbConnected);
    QVERIFY(!b.link.presence.any());
}

void TestMonitor::connect_data() {
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("sdkUsb");
    QTest::addColumn<bool>("flashBoot");

    QTest::newRow("SDK_USB") << QStringList{QStringLiteral("SDK_USB")}
                             << QStringLiteral(" ---->SDK_USB is linked ") << true << false;
    QTest::newRow("FlashBoot only")
        << QStringList{QStringLiteral("FlashBoot")} << QStringLiteral(" ---->FlashBoot is linked ")
        << false << true;
    // FlashBoot is added first and still loses, so the line does not follow the order of devices.
    // Both presence flags are set all the same, and the by-ID kind is logged as plain SDK_USB.
    QTest::newRow("both: SDK_USB wins")
        << QStringList{QStringLiteral("FlashBoot"), QStringLiteral("SDK_USB_ID")}
        << QStringLiteral(" ---->SDK_USB is linked ") << true << true;
}

void TestMonitor::connect() {
    QFETCH(QStringList, kinds);
    QFETCH(QString, line);
    QFETCH(bool, sdkUsb);
    QFETCH(bool, flashBoot);

    Bench b(kinds);
    for (int i = 0; i < b.sim.deviceCount(); ++i)
        b.sim.device(i).plugInAfterMs = 500;
    // At clock 0 the devices are not yet plugged in, so this tick must paint nothing.
    QCOMPARE(b.tick(), MonitorChange::None);
    QVERIFY(b.view.calls.isEmpty());

    // Moves the simulated clock, without real waiting, to exactly the plug-in time; 500 of 500 ms
    // already counts as present.
    b.sim.advanceClock(500);
    // The shown state turns only once the readout has returned.
    b.view.duringReadout = [&] { QVERIFY(!b.usbConnected); };
    QCOMPARE(b.tick(), MonitorChange::Connected);
    QCOMPARE(b.view.log, QStringList{line});
    // The order matters: the four lights, then the text, then the readout last, so the window
    // already looks connected while the readout runs.
    const QStringList shown =
        kGreen + QStringList{QStringLiteral("text USB Is Connect"), QStringLiteral("readout")};
    QCOMPARE(b.view.calls, shown);
    QVERIFY(b.usbConnected);
    QCOMPARE(b.link.presence.sdkUsbLinked, sdkUsb);
    QCOMPARE(b.link.presence.flashBootLinked, flashBoot);
    // The monitor itself sends nothing to the device.
    for (int i = 0; i < b.sim.deviceCount(); ++i)
        QVERIFY(b.sim.device(i).received.isEmpty());
}

// The monitor reacts to a change of presence, not to presence itself. Without that, each tick
// would log and read out again.
void TestMonitor::keepPluggedChangesNothing() {
    Bench b({QStringLiteral("SDK_USB")});
    b.tick();
    b.view.calls.clear();
    for (int i = 0; i < 5; ++i)
        QCOMPARE(b.tick(), MonitorChange::None);
    QVERIFY(b.view.calls.isEmpty());
    QCOMPARE(b.view.log.size(), 1);
    QCOMPARE(b.view.readouts, 1);
}

void TestMonitor::unplug() {
    Bench b({QStringLiteral("SDK_USB")});
    b.tick();
    b.view.calls.clear();
    b.sim.device(0).setPresent(false);

    QCOMPARE(b.tick(), MonitorChange::Disconnected);
    // An unplug paints red, sets the text and then clears the QR picture. It writes no log line,
    // so the log still has one entry below.
    const QStringList shown =
        kRed + QStringList{QStringLiteral("text USB Is Disconnect"), QStringLiteral("clear QR")};
    QCOMPARE(b.view.calls, shown);
    QCOMPARE(b.view.log.size(), 1);
    QVERIFY(!b.usbConnected);
    QVERIFY(!b.link.presence.any());

    // Gone stays quiet; back again connects and reads out once more.
    b.view.calls.clear();
    QCOMPARE(b.tick(), MonitorChange::None);
    QVERIFY(b.view.calls.isEmpty());
    b.sim.device(0).setPresent(true);
    QCOMPARE(b.tick(), MonitorChange::Connected);
    QCOMPARE(b.view.log.size(), 2);
    QCOMPARE(b.view.readouts, 2);
}

// What is shown depends on whether some form is present, not on which one. SDK_USB gives way to
// FlashBoot with no tick in the gap, so connected stays connected, while the presence flags do
// follow the switch.
void TestMonitor::formSwitchIsNotShown() {
    Bench b({QStringLiteral("SDK_USB"), QStringLiteral("FlashBoot")});
    b.sim.device(1).setPresent(false);
    b.tick();
    b.view.calls.clear();

    // The device restarts into FlashBoot between two ticks.
    b.sim.device(0).setPresent(false);
    b.sim.device(1).setPresent(true);
    QCOMPARE(b.tick(), MonitorChange::None);
    QVERIFY(b.view.calls.isEmpty());
    // The old line stays the last one, although the linked form is now FlashBoot.
    QCOMPARE(b.view.log, QStringList{QStringLiteral(" ---->SDK_USB is linked ")});
    QVERIFY(!b.link.presence.sdkUsbLinked);
    QVERIFY(b.link.presence.flashBootLinked);
}

// A running operation holds back only the readout. Lights, text, log line and shown state change
// at once, and the deferred flag records that a readout is still due.
void TestMonitor::readoutDeferredWhileOperationRuns() {
    Bench b({QStringLiteral("SDK_USB")});
    QCOMPARE(b.tick(true), MonitorChange::Connected);
    QCOMPARE(b.view.readouts, 0);
    QVERIFY(b.view.readoutDeferred);
    const QStringList shown = kGreen + QStringList{QStringLiteral("text USB Is Connect")};
    QCOMPARE(b.view.calls, shown);
    QVERIFY(b.usbConnected);
    QVERIFY(b.link.presence.sdkUsbLinked);
}

void TestMonitor::unplugDropsDeferredReadout() {
    Bench b({QStringLiteral("SDK_USB")});
    b.tick(true);
    b.sim.device(0).setPresent(false);
    // The operation is still running here, so the flag is dropped by the unplug itself and not by
    // the operation ending.
    QCOMPARE(b.tick(true), MonitorChange::Disconnected);
    QVERIFY(!b.view.readoutDeferred);
}

void TestMonitor::tickNestedInReadoutConnectsAgain() {
    // The readout lets events run on its restart path; a tick then arrives
    // while it still holds the device.
    Bench b({QStringLiteral("SDK_USB")});
    b.view.duringReadout = [&] {
        b.view.duringReadout = nullptr;
        // The outer tick has not yet set the shown state, so this inner one finds a device present
        // but not shown and connects a second time. Passing true makes it defer its readout
        // instead of starting one inside the other.
        QCOMPARE(b.tick(true), MonitorChange::Connected);
    };
    QCOMPARE(b.tick(), MonitorChange::Connected);
    // Two connects give two log lines, but one readout ran and one is deferred. The deferred flag
    // from the inner tick must survive the end of the outer one.
    QCOMPARE(b.view.log.size(), 2);
    QCOMPARE(b.view.readouts, 1);
    QVERIFY(b.view.readoutDeferred);
    QVERIFY(b.usbConnected);
}

QTEST_APPLESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
