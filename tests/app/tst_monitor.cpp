// The window's connection monitor: lights, label_15, the page 0 log line and
// the QR picture, with the simulated device plugged in and pulled out.
#include <QLabel>
#include <QPixmap>
#include <QtTest>

#include "device/devicecontext.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// The tests compare style sheets as plain text, so this string has to match the window's character
// for character, spacing included. State 0 gives red and anything else green.
QString led(int state) {
    return QStringLiteral(
               "min-width: 16px;min-height: 16px;max-width: 16px;max-height: 16px;border-radius: "
               "8px;border:1px solid black;background-color:") +
           (state ? QStringLiteral("rgb(0,255,0)") : QStringLiteral("rgb(255,0,0)"));
}

// List order matters because the tests compare by position. The fourth light is the one that
// differs at start.
QStringList lights(Ui::MainWindow *f) {
    return {f->label_led1->styleSheet(), f->label_led1_2->styleSheet(),
            f->label_led1_3->styleSheet(), f->label_led1_4->styleSheet()};
}

// Sums over every simulated device, and covers everything still held in its received list, not
// just reports since the last tick.
int handshakesReceived(SimBackend &sim) {
    int n = 0;
    for (int i = 0; i < sim.deviceCount(); ++i)
        for (const HidReport &r : sim.device(i).received)
            n += classifyReport(r) == SimReportKind::Handshake;
    return n;
}

// A window on a simulated bench whose interfaces are all still unplugged.
class MonitorFixture : public WindowFixture {
public:
    // Each kind becomes one entry, in order, so kinds[0] is later sim().device(0). For {"SDK_USB"}
    // the file reads {"interfaces": [{"kind":"SDK_USB","plugInAfterMs":3600000}]}. Kinds go in
    // unescaped and must not contain quotes or backslashes.
    explicit MonitorFixture(const QStringList &kinds) {
        QByteArray json = "{\"interfaces\": [";
        for (int i = 0; i < kinds.size(); ++i)
            json += (i ? ",{\"kind\":\"" : "{\"kind\":\"") + kinds[i].toUtf8() +
                    "\",\"plugInAfterMs\":3600000}";
        json += "]}";
        writeFile(QStringLiteral("bench.json"), json);
        startSimulated(path(QStringLiteral("bench.json")).toUtf8(), pacer);
    }
    SimBackend &sim() { return *window->devices().sim(); }
    // Has to match plugInAfterMs in the bench file: one jump makes every interface due together.
    // The tests follow it with tick() so that the window looks at the bench again.
    void plugIn() { sim().advanceClock(3600000); }
    // The slot is found by its name at run time, so renaming it still compiles but fails here. A
    // failed QVERIFY leaves only this helper; the calling test carries on, already marked as
    // failed.
    void tick() { QVERIFY(QMetaObject::invokeMethod(window.get(), "USB_BOOT_HID_USB_Update")); }
    // Skipping empty parts makes an empty log an empty list rather than a list holding one empty
    // string.
    QStringList log() const {
        return form()->textEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    RecordingPacer pacer;
};

}  // namespace

class TestWindowMonitor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }

    void startsDisconnected();
    void plugIn_data();
    void plugIn();
    void unplug();
    void formSwitchIsNotShown();
    void tickDuringOperationKeepsTheDevice();
};

void TestWindowMonitor::startsDisconnected() {
    MonitorFixture fx({QStringLiteral("SDK_USB")});
    QVERIFY(fx.window);
    for (int i = 0; i < 3; ++i)
        fx.tick();
    // Before any connection the fourth light has no style sheet at all, even after several ticks.
    // It turns red only after a connection is lost, as unplug() checks.
    QCOMPARE(lights(fx.form()), QStringList({led(0), led(0), led(0), QString()}));
    QCOMPARE(fx.form()->label_15->text(), QStringLiteral("USB Is Disconnect"));
    QVERIFY(fx.form()->textEdit->toPlainText().isEmpty());
    QVERIFY(!fx.window->devices().link().presence.any());
}

void TestWindowMonitor::plugIn_data() {
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("line");

    QTest::newRow("SDK_USB") << QStringList{QStringLiteral("SDK_USB")}
                             << QStringLiteral(" ---->SDK_USB is linked ");
    QTest::newRow("FlashBoot only")
        << QStringList{QStringLiteral("FlashBoot")} << QStringLiteral(" ---->FlashBoot is linked ");
}

void TestWindowMonitor::plugIn() {
    QFETCH(QStringList, kinds);
    QFETCH(QString, line);

    MonitorFixture fx(kinds);
    // This tick sees an empty bench first, so the next one meets a real change from unplugged to
    // plugged.
    fx.tick();
    fx.plugIn();
    fx.tick();
    // value(0) yields an empty string when the log is empty, so a missing line shows up as a
    // failed comparison instead of an out-of-range access.
    QCOMPARE(fx.log().value(0), line);
    QCOMPARE(lights(fx.form()), QStringList({led(1), led(1), led(1), led(1)}));
    QCOMPARE(fx.form()->label_15->text(), QStringLiteral("USB Is Connect"));
    // The readout started by the connection talks to the device at most once.
    QVERIFY(handshakesReceived(fx.sim()) <= 1);
    // The readout may itself have added lines and reports, so the later checks compare with these
    // snapshots rather than with fixed counts.
    const QStringList afterConnect = fx.log();
    const int reportsAfterConnect = fx.sim().device(0).received.size();

    // Staying plugged shows nothing new and reads nothing more.
    for (int i = 0; i < 3; ++i)
        fx.tick();
    QCOMPARE(fx.log(), afterConnect);
    QCOMPARE(fx.sim().device(0).received.size(), reportsAfterConnect);
    QCOMPARE(lights(fx.form()), QStringList({led(1), led(1), led(1), led(1)}));
}

void TestWindowMonitor::unplug() {
    MonitorFixture fx({QStringLiteral("SDK_USB")});
    fx.plugIn();
    fx.tick();
    // Without a picture put here first, the null pixmap check below would pass even if unplugging
    // cleared nothing.
    QPixmap picture(8, 8);
    picture.fill(Qt::black);
    fx.form()->label_QRPic->setPixmap(picture);
    const QString logBefore = fx.form()->textEdit->toPlainText();

    fx.sim().device(0).setPresent(false);
    fx.tick();
    QCOMPARE(lights(fx.form()), QStringList({led(0), led(0), led(0), led(0)}));
    QCOMPARE(fx.form()->label_15->text(), QStringLiteral("USB Is Disconnect"));
    QVERIFY(fx.form()->label_QRPic->pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(fx.form()->label_QRPic->text().isEmpty());
    QCOMPARE(fx.form()->textEdit->toPlainText(), logBefore);
    QVERIFY(!fx.window->devices().link().presence.any());

    // Plugged back in: connected again, with a second line.
    fx.sim().device(0).setPresent(true);
    fx.tick();
    // Counts whole lines equal to this text: one from the first connection and one from the
    // reconnection.
    QCOMPARE(fx.log().count(QStringLiteral(" ---->SDK_USB is linked ")), 2);
}

void TestWindowMonitor::formSwitchIsNotShown() {
    MonitorFixture fx({QStringLiteral("SDK_USB"), QStringLiteral("FlashBoot")});
    fx.plugIn();
    // Device 1 is FlashBoot. It is pulled out before the first tick, so the window starts out
    // seeing SDK_USB alone.
    fx.sim().device(1).setPresent(false);
    fx.tick();
    const QString logBefore = fx.form()->textEdit->toPlainText();

    // Both changes happen before a single tick, so the window never finds the bench empty. A tick
    // between them would show a disconnection followed by a new connection.
    fx.sim().device(0).setPresent(false);
    fx.sim().device(1).setPresent(true);
    fx.tick();
    QCOMPARE(fx.form()->textEdit->toPlainText(), logBefore);
    QCOMPARE(fx.log().count(QStringLiteral(" ---->SDK_USB is linked ")), 1);
    QCOMPARE(lights(fx.form()), QStringList({led(1), led(1), led(1), led(1)}));
    // The flags do follow the switch, although the log and the lights stay as they were.
    QVERIFY(!fx.window->devices().link().presence.sdkUsbLinked);
    QVERIFY(fx.window->devices().link().presence.flashBootLinked);
}

void TestWindowMonitor::tickDuringOperationKeepsTheDevice() {
    // A tick nested in a running operation (its restart lets events run)
    // refreshes the flags and the lights but sends nothing itself.
    MonitorFixture fx({QStringLiteral("SDK_USB")});
    fx.plugIn();
    {
        // The operation lasts until the closing brace, so the tick below runs inside it. That tick
        // is also the first to see the device, which is why no report can have been sent earlier
        // and the count can be compared with zero.
        DeviceSession::Scope operation(fx.window->devices().session());
        QVERIFY(operation.began());
        fx.tick();
        QVERIFY(fx.window->devices().link().presence.sdkUsbLinked);
        QCOMPARE(lights(fx.form()), QStringList({led(1), led(1), led(1), led(1)}));
        QCOMPARE(fx.sim().device(0).received.size(), 0);
    }
    // The readout owed to that connection runs once the operation has ended.
    QCoreApplication::processEvents();
    // An upper bound only: it rules out a repeated handshake but also accepts none.
    QVERIFY(handshakesReceived(fx.sim()) <= 1);
}

QTEST_MAIN(TestWindowMonitor)
#include "tst_monitor.moc"
