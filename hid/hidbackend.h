// The platform seam: list the present HID interfaces, open one, move one
// 257-byte report each way, close it. Everything above it is portable.
#pragma once

#include "hid/hidreport.h"

#include <QList>
#include <QString>
#include <memory>

namespace velquist {

struct HidInterfaceInfo {
    QString instanceId;  // Windows shape, e.g. HID\VID_8888&PID_1234\7&2A3B4C5D&0&0000
    QString path;        // what open() takes: \\?\HID#... on Windows, /dev/hidrawN on Linux
    quint16 usagePage = 0;
    quint16 usage = 0;
    // Where the device is plugged in, the same whatever node it gets: the USB
    // port path ("1-2.3": bus 1, hub port 2, its port 3), else the HID
    // device's physical path (HID_PHYS); empty when neither is known.
    QString location;
};

// Whether this process may open an interface, and the system's reason when not.
struct HidAccess {
    bool ok = true;
    QString reason;  // e.g. "Permission denied"; empty when ok
};

// An open interface. Closing is the destructor.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    virtual bool sendOutputReport(const HidReport &report) = 0;
    // Byte 0 of `report` is set to 0x00 by the caller; the rest is overwritten
    // only on success.
    virtual bool getInputReport(HidReport &report) = 0;
    // The last failure, naming the operation and the OS reason.
    virtual QString lastError() const { return QString(); }
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // Present interfaces in a stable order.
    virtual QList<HidInterfaceInfo> enumerate() = 0;
    // nullptr when the interface cannot be opened (gone, permissions).
    virtual std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) = 0;
    // Opens the interface for an operation as its one user on this machine:
    // while the handle lives, openOwned of the same interface by any other
    // program (or another handle of this one) fails, and *owner then names
    // the program and process that has it. Backends that cannot lock an
    // interface open it as open() does.
    virtual std::unique_ptr<HidHandle> openOwned(const HidInterfaceInfo &info, QString *owner) {
        (void)owner;
        return open(info);
    }
    // Tries to open the interface and tells why that failed. Backends that
    // cannot tell say ok.
    virtual HidAccess checkAccess(const HidInterfaceInfo &info) {
        (void)info;
        return {};
    }
};

}  // namespace velquist
