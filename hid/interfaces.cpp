/*
 * Sorts interfaces by usage page first, then usage; only usage 0x0001 also needs the vendor and
 * product IDs parsed from the instance ID. Nothing here opens a device.
 */
#include "hid/interfaces.h"

#include <QRegularExpression>

namespace velquist {

VidPid parseVidPid(const QString &instanceId) {
    // \w also lets through letters beyond F and underscores, so a match does not guarantee that
    // the captures are hex.
    static const QRegularExpression re(QStringLiteral("VID_(\\w+)&PID_(\\w+)"));
    VidPid ids;
    const QRegularExpressionMatch m = re.match(instanceId.toUpper());
    if (!m.hasMatch())
        return ids;
    bool ok = false;
    const uint vid = m.captured(1).toUInt(&ok, 16);
    ids.vendorId = ok ? vid : 0;
    // toUInt sets ok afresh, so the captures fail separately: VID_XYZ&PID_1234 gives 0 and 0x1234.
    const uint pid = m.captured(2).toUInt(&ok, 16);
    ids.productId = ok ? pid : 0;
    return ids;
}

bool isSdkVidPid(const QString &instanceId) {
    const VidPid ids = parseVidPid(instanceId);
    return ids.vendorId == kSdkVendorId && ids.productId == kSdkProductId;
}

QString interfacePathFromInstanceId(const QString &instanceId) {
    QString body = instanceId.toUpper();
    body.replace(QLatin1Char('\\'), QLatin1Char('#'));
    // The GUID is added after the upper-casing and so stays lower case; HID\A\b becomes
    // \\?\HID#A#B#{4d1e...}.
    return QStringLiteral("\\\\?\\") + body +
           QStringLiteral("#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

InterfaceKind classifyInterface(const HidInterfaceInfo &info) {
    if (info.usagePage != kVendorUsagePage)
        return InterfaceKind::Other;
    switch (info.usage) {
        case kUsageSdkUsb:
            return InterfaceKind::SdkUsb;
        case kUsageFlashBoot:
            return InterfaceKind::FlashBoot;
        case kUsageSdkUsbById:
            return isSdkVidPid(info.instanceId) ? InterfaceKind::SdkUsbById : InterfaceKind::Other;
        default:
            return InterfaceKind::Other;
    }
}

QString kindName(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::SdkUsb:
            return QStringLiteral("SDK_USB");
        case InterfaceKind::SdkUsbById:
            return QStringLiteral("SDK_USB by ID");
        case InterfaceKind::FlashBoot:
            return QStringLiteral("FlashBoot");
        // Leaves the switch for the shared return, which also covers values outside the enum.
        case InterfaceKind::Other:
            break;
    }
    return QStringLiteral("other");
}

}  // namespace velquist
