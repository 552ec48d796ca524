// A bench of simulated devices for the device operations: sim interfaces,
// the protocol waits recorded instead of slept, a linked session, and
// recorders for the log pane and the operator's boxes.
#pragma once

#include "hid/hidlink.h"
#include "hid/logpane.h"
#include "hid/pacer.h"
#include "protocol/operator.h"
#include "protocol/session.h"
#include "sim/simdevice.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace velquist {

struct SimBench {
    // How the link learns what is plugged in. Forcing the SDK_USB flag lets a
    // test run an operation with no interface at all, or with interfaces the
    // probe would not count; probing gives the flags the monitor would set
    // (FlashBoot included).
    enum class Presence { SdkUsbLinked, Probed };

    // `sdkUsbDevices` SDK_USB interfaces, linked without probing by default.
    explicit SimBench(int sdkUsbDevices = 1, Presence presence = Presence::SdkUsbLinked) {
        for (int i = 0; i < sdkUsbDevices; ++i)
            sim.addDevice(QStringLiteral("SDK_USB"));
        setUp(presence);
    }
    // Interfaces of the given kinds, in order, probed by default.
    explicit SimBench(const QStringList &kinds, Presence presence = Presence::Probed) {
        for (const QString &k : kinds)
            sim.addDevice(k);
        setUp(presence);
    }
    SimBench(const SimBench &) = delete;
    SimBench &operator=(const SimBench &) = delete;

    SimDeviceModel &device(int i = 0) { return sim.device(i); }

    // Every box as "title|text", in the order shown.
    QStringList boxes() const {
        QStringList out;
        for (const RecordingOperator::Box &b : op.boxes)
            out << b.title + QLatin1Char('|') + b.text;
        return out;
    }

    SimBackend sim;
    RecordingPacer pacer;
    HidLink link{sim, pacer};
    RecordingOperator op;
    DeviceSession session{link, op};
    RecordingLogPane pane;
    // How often the operation let events run; duringEvents, if set, stands in
    // for whatever the user does at that moment (a click, an unplug).
    int eventRuns = 0;
    std::function<void()> duringEvents;

private:
    void setUp(Presence presence) {
        if (presence == Presence::Probed)
            link.presence = link.probePresence();
        else
            link.presence.sdkUsbLinked = true;
        // There is no event loop to run in a test, only what a test puts there.
        session.processEvents = [this] {
            ++eventRuns;
            if (duringEvents)
                duringEvents();
        };
    }
};

}  // namespace velquist
