// The simulated device as a kernel HID device: each interface of a bench
// becomes one /dev/uhid device with the interface's usage page, usage, VID
// and PID, and its model answers the kernel's report requests. Through it the
// hidraw backend, the window and the CLI meet the simulated device by way of
// the real Linux HID stack. Linux only.
#pragma once

#include "sim/simdevice.h"

#include <linux/uhid.h>
#include <optional>

namespace velquist {

// One application collection on usagePage/usage holding a 256-byte input and
// a 256-byte output report, without report IDs: on hidraw a report is 257
// bytes with byte 0 = 0, as the link moves it.
QByteArray uhidReportDescriptor(quint16 usagePage, quint16 usage);

// UHID_CREATE2 for `info`: bus USB, VID and PID read from its instance ID.
uhid_event uhidCreateEvent(const HidInterfaceInfo &info, const QString &name);

// What the model says to one event from the kernel: UHID_OUTPUT and
// UHID_SET_REPORT hand it an output report, UHID_GET_REPORT takes its answer
// (an error when it has none). The reply to write back, for events that want
// one. UHID_OUTPUT has no reply, so a "send" fault only shows on SET_REPORT.
std::optional<uhid_event> uhidAnswer(SimDeviceModel &model, const uhid_event &event);

// One kernel device for one model; destroyed with the object.
class UhidDevice {
public:
    UhidDevice(SimDeviceModel &model, const QString &name);
    ~UhidDevice();
    UhidDevice(const UhidDevice &) = delete;
    UhidDevice &operator=(const UhidDevice &) = delete;

    // Opens /dev/uhid and creates the device; *error names the step and the
    // OS reason when that fails.
    bool create(QString *error);
    // Removes the device from the kernel (the cable pulled); no-op when absent.
    void destroy();
    bool isCreated() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    SimDeviceModel &model() { return model_; }

    // Reads one event from the kernel and answers it. False with *error when
    // the handle failed; the device is then destroyed.
    bool serveOne(QString *error);

private:
    SimDeviceModel &model_;
    QString name_;
    int fd_ = -1;
};

}  // namespace velquist
