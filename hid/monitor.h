// The connection monitor's tick: two presence probes, the flags every
// operation checks, and what the operator sees when a device comes or goes.
#pragma once

#include "hid/hidlink.h"

#include <QString>

namespace velquist {

constexpr int kMonitorIntervalMs = 500;
constexpr int kLightCount = 4;
constexpr int kLightSize = 16;

extern const char *const kSdkUsbLinkedLine;     // " ---->SDK_USB is linked "
extern const char *const kFlashBootLinkedLine;  // " ---->FlashBoot is linked "
extern const char *const kUsbConnectText;       // "USB Is Connect"
extern const char *const kUsbDisconnectText;    // "USB Is Disconnect"

// What the monitor shows. The window paints its widgets; tests record.
class MonitorView {
public:
    virtual ~MonitorView() = default;
    // A line in the first page's log.
    virtual void appendLog(const QString &line) = 0;
    // light 0..3 (one per page), state 0 red / 1 green, size in pixels.
    virtual void setLight(int light, int state, int size) = 0;
    virtual void setConnectionText(const QString &text) = 0;
    virtual void clearQrPicture() = 0;
    // The data readout, run to completion.
    virtual void runReadout() = 0;
    // A readout owed to a connection seen while another operation held the
    // device; the owner runs it when that operation ends.
    virtual void setReadoutDeferred(bool deferred) = 0;
};

enum class MonitorChange { None, Connected, Disconnected };

// One tick. Refreshes link.presence always. `usbConnected` is the shown state;
// it turns true only after the readout has returned, so a tick nested inside
// that readout takes the connect branch again. With `operationRunning` the
// readout is deferred instead of run, since it would share the device and
// commandBuffer with the running operation.
MonitorChange monitorTick(HidLink &link, bool &usbConnected, bool operationRunning,
                          MonitorView &view);

}  // namespace velquist
