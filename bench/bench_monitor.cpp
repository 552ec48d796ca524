// One connection monitor tick over 16 simulated interfaces: the window runs
// one every 500 ms on the GUI thread, so its cost is time the operator's
// clicks wait. The worst case is a bench where nothing qualifies, which walks
// every interface in both probes.
#include "hid/monitor.h"
#include "sim/simdevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace velquist;

namespace {

class QuietView : public MonitorView {
public:
    void appendLog(const QString &) override {}
    void setLight(int, int, int) override {}
    void setConnectionText(const QString &) override {}
    void clearQrPicture() override {}
    void runReadout() override {}
    void setReadoutDeferred(bool) override {}
};

constexpr int kInterfaces = 16;
constexpr int kTicks = 20000;

double microsecondsPerTick(const char *label, SimBackend &sim, bool expectConnected) {
    RecordingPacer pacer;
    HidLink link(sim, pacer);
    QuietView view;
    bool usbConnected = false;
    monitorTick(link, usbConnected, false, view);  // settle into the steady state
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kTicks; ++i)
        monitorTick(link, usbConnected, false, view);
    const double us = double(timer.nsecsElapsed()) / 1000.0 / kTicks;
    if (usbConnected != expectConnected) {
        std::fprintf(stderr, "%s: unexpected connection state\n", label);
        return -1;
    }
    std::printf("monitor tick, %d interfaces, %s: %.2f us per tick\n", kInterfaces, label, us);
    return us;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);

    SimBackend none;
    for (int i = 0; i < kInterfaces; ++i)
        none.addDevice(QStringLiteral("keyboard"));

    // The device last: both probes walk past 15 other interfaces first.
    SimBackend last;
    for (int i = 0; i < kInterfaces - 1; ++i)
        last.addDevice(QStringLiteral("keyboard"));
    last.addDevice(QStringLiteral("SDK_USB"));

    if (microsecondsPerTick("no device", none, false) < 0 ||
        microsecondsPerTick("SDK_USB last", last, true) < 0)
        return 1;
    return 0;
}
