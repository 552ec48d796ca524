/*
 * Lists HID interfaces and opens them for report traffic, with every system call going through
 * HidClassApi. Enumeration walks the device set, derives each path from the instance ID and opens
 * the interface only long enough to read its usages. Opening takes the path found there and
 * returns a handle object that owns the interface and, for an owned open, its lock. Scope guards
 * cover the walk, while the returned object releases what it holds in its destructor.
 */
#include "hid/windows/hidclassbackend.h"

#include "hid/interfaces.h"

namespace velquist {

namespace {

// Closes the interface on every way out of a scope.
class InterfaceGuard {
public:
    InterfaceGuard(HidClassApi &api, HidClassHandle handle) : api_(api), handle_(handle) {}
    ~InterfaceGuard() {
        if (handle_)
            api_.closeInterface(handle_);
    }
    InterfaceGuard(const InterfaceGuard &) = delete;
    InterfaceGuard &operator=(const InterfaceGuard &) = delete;

private:
    HidClassApi &api_;
    HidClassHandle handle_;
};

// Destroys the device set on every way out of the walk.
class DeviceSetGuard {
public:
    DeviceSetGuard(HidClassApi &api, HidClassDeviceSet set) : api_(api), set_(set) {}
    ~DeviceSetGuard() { api_.closeDeviceSet(set_); }
    DeviceSetGuard(const DeviceSetGuard &) = delete;
    DeviceSetGuard &operator=(const DeviceSetGuard &) = delete;

private:
    HidClassApi &api_;
    HidClassDeviceSet set_;
};

class HidClassInterface : public HidHandle {
public:
    HidClassInterface(std::shared_ptr<HidClassApi> api, HidClassHandle handle,
                      HidClassHandle lock = nullptr)
        : api_(std::move(api)), handle_(handle), lock_(lock) {}
    // The interface is closed before the lock is released, so the next owner cannot get the lock
    // while this handle is still open.
    ~HidClassInterface() override {
        api_->closeInterface(handle_);
        if (lock_)
            api_->unlockInterface(lock_);
    }
    HidClassInterface(const HidClassInterface &) = delete;
    HidClassInterface &operator=(const HidClassInterface &) = delete;

    bool sendOutputReport(const HidReport &report) override {
        // The call takes a writable buffer, so it works on a copy and the caller's const report
        // stays untouched.
        HidReport buffer = report;
        if (api_->setOutputReport(handle_, buffer.data(), kReportSize))
            return true;
        error_ = QStringLiteral("HidD_SetOutputReport: ") + api_->lastErrorText();
        return false;
    }

    // The answer lands in a buffer of its own; the caller's report changes
    // only when the whole read succeeded.
    bool getInputReport(HidReport &report) override {
        HidReport buffer = report;
        // HidD_GetInputReport reads the wanted report ID from the first byte; zero is for devices
        // that do not number their reports.
        buffer[0] = 0x00;
        if (!api_->getInputReport(handle_, buffer.data(), kReportSize)) {
            error_ = QStringLiteral("HidD_GetInputReport: ") + api_->lastErrorText();
            return false;
        }
        report = buffer;
        return true;
    }

    QString lastError() const override { return error_; }

private:
    // Shared with the backend, so a handle that outlives it can still close its interface.
    std::shared_ptr<HidClassApi> api_;
    HidClassHandle handle_;
    HidClassHandle lock_;
    // Text of the latest failure; a later success does not clear it.
    QString error_;
};

}  // namespace

// Reads the path from the host controller outwards and stops at the first USBMI part. Zero-valued
// roots are left out and others are kept to tell controllers apart:
// PCIROOT(1)#PCI(1400)#USBROOT(1)#USB(2) gives r1.1400:1-2. A malformed part, a USB port before
// any USBROOT, or a path without ports gives an empty string.
QString usbPlaceFromLocationPath(const QString &locationPath) {
    QStringList controller, ports;
    QString root;
    bool usb = false;
    for (const QString &part : locationPath.split(QLatin1Char('#'))) {
        const int open = part.indexOf(QLatin1Char('('));
        if (open <= 0 || !part.endsWith(QLatin1Char(')')))
            return QString();
        const QString kind = part.left(open).toUpper();
        // The 2 takes off both brackets: USB(12) has size 7 and open 3, leaving two characters,
        // 12.
        const QString value = part.mid(open + 1, part.size() - open - 2);
        if (kind == QLatin1String("USBMI"))
            break;  // an interface of the device: the device's place
        if (kind == QLatin1String("USBROOT")) {
            usb = true;
            if (value != QLatin1String("0"))
                root = QLatin1Char(':') + value;
        } else if (kind == QLatin1String("USB")) {
            if (!usb)
                return QString();
            // Going through an integer drops leading zeros, so 03 becomes 3.
            ports << QString::number(value.toInt());
        } else if (kind == QLatin1String("PCI") && !usb) {
            controller << value;
        } else if (kind == QLatin1String("PCIROOT") && !usb) {
            if (value != QLatin1String("0"))
                controller << QLatin1Char('r') + value;
        } else if (usb) {
            // Past the root hub only USB and USBMI parts fit; unknown kinds before it are skipped.
            return QString();
        }
    }
    if (!usb || ports.isEmpty())
        return QString();
    return controller.join(QLatin1Char('.')) + root + QLatin1Char('-') +
           ports.join(QLatin1Char('.'));
}

HidClassBackend::HidClassBackend(std::shared_ptr<HidClassApi> api) : api_(std::move(api)) {}

QList<HidInterfaceInfo> HidClassBackend::enumerate() {
    QList<HidInterfaceInfo> found;
    const HidClassDeviceSet set = api_->openDeviceSet();
    if (!set)
        return found;
    DeviceSetGuard setGuard(*api_, set);
    quint32 devInst = 0;
    for (quint32 index = 0; api_->deviceAt(set, index, &devInst); ++index) {
        HidInterfaceInfo info;
        if (!api_->deviceInstanceId(devInst, &info.instanceId))
            continue;
        info.path = interfacePathFromInstanceId(info.instanceId);
        const HidClassHandle handle = api_->openInterface(info.path);
        if (!handle)
            continue;
        // Declared inside the loop, so the interface closes at the end of each pass, including the
        // continue below.
        InterfaceGuard guard(*api_, handle);
        if (!api_->capabilities(handle, &info.usagePage, &info.usage))
            continue;
        QStringList paths;
        if (api_->locationPaths(devInst, &paths)) {
            // The first path that yields a USB place wins; if none does, the interface is still
            // listed with an empty location.
            for (const QString &path : paths) {
                info.location = usbPlaceFromLocationPath(path);
                if (!info.location.isEmpty())
                    break;
            }
        }
        found.append(info);
    }
    return found;
}

std::unique_ptr<HidHandle> HidClassBackend::open(const HidInterfaceInfo &info) {
    const HidClassHandle handle = api_->openInterface(info.path);
    if (!handle)
        return nullptr;
    return std::make_unique<HidClassInterface>(api_, handle);
}

std::unique_ptr<HidHandle> HidClassBackend::openOwned(const HidInterfaceInfo &info,
                                                      QString *owner) {
    QString holder;
    // The lock is taken before the interface is opened, so a losing caller never opens the device.
    const HidClassHandle lock = api_->lockInterface(info.path, &holder);
    if (!lock) {
        if (owner)
            *owner = holder.isEmpty() ? QStringLiteral("another program") : holder;
        return nullptr;
    }
    const HidClassHandle handle = api_->openInterface(info.path);
    if (!handle) {
        // No handle object exists yet to release the lock. The owner text is left alone here,
        // since nobody else holds the interface.
        api_->unlockInterface(lock);
        return nullptr;
    }
    return std::make_unique<HidClassInterface>(api_, handle, lock);
}

}  // namespace velquist
