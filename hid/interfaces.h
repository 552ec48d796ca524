// Classification of HID interfaces into the device's SDK_USB and FlashBoot
// forms, the VID/PID rule on instance IDs and the Windows interface path rule.
#pragma once

#include "hid/hidbackend.h"

namespace velquist {

enum class InterfaceKind { SdkUsb, SdkUsbById, FlashBoot, Other };

constexpr quint16 kVendorUsagePage = 0xFF00;
constexpr quint16 kUsageSdkUsb = 0x55AA;
constexpr quint16 kUsageFlashBoot = 0xAA55;
constexpr quint16 kUsageSdkUsbById = 0x0001;
constexpr quint32 kSdkVendorId = 0x8888;
constexpr quint32 kSdkProductId = 0x1234;

struct VidPid {
    quint32 vendorId = 0;
    quint32 productId = 0;
};

// First match of "VID_(\w+)&PID_(\w+)" in the upper-cased instance ID, each
// capture read as hexadecimal; missing or non-hex captures read as 0.
VidPid parseVidPid(const QString &instanceId);
bool isSdkVidPid(const QString &instanceId);

// \\?\ + upper-cased ID with '\' -> '#' + #{4d1e55b2-f16f-11cf-88cb-001111000030}
QString interfacePathFromInstanceId(const QString &instanceId);

InterfaceKind classifyInterface(const HidInterfaceInfo &info);
// Used by the operations (SDK_USB and SDK_USB by ID).
inline bool isUsableKind(InterfaceKind k) {
    return k == InterfaceKind::SdkUsb || k == InterfaceKind::SdkUsbById;
}
QString kindName(InterfaceKind kind);

}  // namespace velquist
