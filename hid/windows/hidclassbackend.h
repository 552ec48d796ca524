// The Windows backend's logic over a thin seam: one call of SetupAPI, the
// configuration manager or the HID class per method of HidClassApi. The walk
// over the device set, the path and report rules and the closing of every
// handle live here and build anywhere; only windowsbackend.cpp talks to
// Windows itself.
#pragma once

#include "hid/hidbackend.h"

#include <QStringList>
#include <memory>

namespace velquist {

// An open interface and a device information set as the seam sees them;
// nullptr is "not open".
using HidClassHandle = void *;
using HidClassDeviceSet = void *;

class HidClassApi {
public:
    virtual ~HidClassApi() = default;

    // HidD_GetHidGuid, then SetupDiGetClassDevsW for the present interfaces
    // of that class; nullptr when the set cannot be created.
    virtual HidClassDeviceSet openDeviceSet() = 0;
    // SetupDiEnumDeviceInfo at `index`; false when the enumeration is over.
    virtual bool deviceAt(HidClassDeviceSet set, quint32 index, quint32 *devInst) = 0;
    // CM_Get_Device_IDW into a 260-character buffer; false unless CR_SUCCESS.
    virtual bool deviceInstanceId(quint32 devInst, QString *id) = 0;
    // DEVPKEY_Device_LocationPaths of the device or its nearest parent that
    // has them (a HID collection has none, its USB device does), through
    // CM_Get_DevNode_PropertyW and CM_Get_Parent; false when none has them.
    virtual bool locationPaths(quint32 devInst, QStringList *paths) = 0;
    // SetupDiDestroyDeviceInfoList.
    virtual void closeDeviceSet(HidClassDeviceSet set) = 0;

    // CreateFileW without read or write access, sharing read and write;
    // nullptr when it fails.
    virtual HidClassHandle openInterface(const QString &path) = 0;
    // HidD_GetPreparsedData, HidP_GetCaps, HidD_FreePreparsedData; false when
    // there is no preparsed data.
    virtual bool capabilities(HidClassHandle handle, quint16 *usagePage, quint16 *usage) = 0;
    // HidD_SetOutputReport / HidD_GetInputReport with a 257-byte buffer.
    virtual bool setOutputReport(HidClassHandle handle, quint8 *buffer, quint32 length) = 0;
    virtual bool getInputReport(HidClassHandle handle, quint8 *buffer, quint32 length) = 0;
    virtual void closeInterface(HidClassHandle handle) = 0;

    // The interface at `path` taken for one operation on this machine: while
    // the lock lives, lockInterface of the same path by any program (or this
    // one) returns nullptr and *holder names the program and process that
    // has it. Released by unlockInterface, or by the system when the holder
    // dies.
    virtual HidClassHandle lockInterface(const QString &path, QString *holder) = 0;
    virtual void unlockInterface(HidClassHandle lock) = 0;

    // Why the call just made on this thread failed, in the system's words.
    virtual QString lastErrorText() const = 0;
};

// Where a device is plugged in, from its location path
// ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)"): the host
// controller's PCI address, then the ports from the root hub down, as
// "1400-2.3" (like Linux's "1-2.3"). Empty for a path that is not USB.
QString usbPlaceFromLocationPath(const QString &locationPath);

class HidClassBackend : public HidBackend {
public:
    explicit HidClassBackend(std::shared_ptr<HidClassApi> api);

    // Every present HID device whose instance ID can be read, whose interface
    // opens and which has preparsed data, in the set's order, with where it
    // is plugged in when its USB location path is known. The set is
    // destroyed and every interface opened here closed before it returns.
    QList<HidInterfaceInfo> enumerate() override;
    // Opens info.path the way enumerate() does; the handle closes the interface.
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) override;
    // The same, with the interface's lock held until the handle closes.
    std::unique_ptr<HidHandle> openOwned(const HidInterfaceInfo &info, QString *owner) override;

private:
    std::shared_ptr<HidClassApi> api_;
};

}  // namespace velquist
