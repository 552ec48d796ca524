/*
 * Turns device presence into what the operator sees, acting on changes rather than on every tick.
 * Each tick probes for both devices, stores the results in the link's presence flags and compares
 * them with the caller's usbConnected. An arrival logs a line, sets the lights and runs or defers
 * the readout; a departure reverses the display and drops any deferred readout.
 */
#include "hid/monitor.h"

#include <QDebug>

namespace velquist {

const char *const kSdkUsbLinkedLine = " ---->SDK_USB is linked ";
const char *const kFlashBootLinkedLine = " ---->FlashBoot is linked ";
const char *const kUsbConnectText = "USB Is Connect";
const char *const kUsbDisconnectText = "USB Is Disconnect";

namespace {

void setAllLights(MonitorView &view, int state) {
    for (int light = 0; light < kLightCount; ++light)
        view.setLight(light, state, kLightSize);
}

}  // namespace

MonitorChange monitorTick(HidLink &link, bool &usbConnected, bool operationRunning,
                          MonitorView &view) {
    // Both probes come before any return, so the flags are refreshed even on ticks that report
    // None.
    link.presence.sdkUsbLinked = link.probeHidDevice(kProbeSdkUsb);
    link.presence.flashBootLinked = link.probeHidDevice(kProbeFlashBoot);

    if (link.presence.any()) {
        if (usbConnected)
            return MonitorChange::None;
        // When both devices answer, the SDK_USB line wins.
        view.appendLog(QString::fromLatin1(link.presence.sdkUsbLinked ? kSdkUsbLinkedLine
                                                                      : kFlashBootLinkedLine));
        setAllLights(view, 1);
        view.setConnectionText(QString::fromLatin1(kUsbConnectText));
        if (operationRunning)
            view.setReadoutDeferred(true);
        else
            view.runReadout();
        // A deferred readout counts as connected too, so later ticks do not announce the device
        // again.
        usbConnected = true;
        return MonitorChange::Connected;
    }

    if (!usbConnected)
        return MonitorChange::None;
    qDebug() << "scan--L3361";
    setAllLights(view, 0);
    view.setConnectionText(QString::fromLatin1(kUsbDisconnectText));
    view.clearQrPicture();
    // A readout still owed for a device that has gone would only meet the
    // no-device box.
    view.setReadoutDeferred(false);
    usbConnected = false;
    return MonitorChange::Disconnected;
}

}  // namespace velquist
