// A bench of simulated devices with the protocol waits recorded instead of
// slept, and recorders for the log pane and the operator's boxes.
#pragma once

#include "hid/hidlink.h"
#include "hid/logpane.h"
#include "hid/pacer.h"
#include "protocol/operator.h"
#include "protocol/session.h"
#include "sim/simdevice.h"

#include <QByteArray>
#include <memory>

namespace velquist {

struct SimBench {
    explicit SimBench(int devices = 1) {
        for (int i = 0; i < devices; ++i)
            sim.addDevice(QStringLiteral("SDK_USB"));
        link.presence.sdkUsbLinked = true;
        session.processEvents = [] {};
    }
    SimDeviceModel &device(int i = 0) { return sim.device(i); }

    SimBackend sim;
    RecordingPacer pacer;
    HidLink link{sim, pacer};
    RecordingOperator op;
    DeviceSession session{link, op};
    RecordingLogPane pane;
};

inline QByteArray reportBytes(const HidReport &r, int from, int count) {
    return QByteArray(reinterpret_cast<const char *>(r.data()) + from, count);
}

// The default SN offset 0x1FE000 as the settings deliver it.
inline QByteArray defaultSnOffset() {
    return QByteArray::fromHex("1FE00000");
}

}  // namespace velquist
