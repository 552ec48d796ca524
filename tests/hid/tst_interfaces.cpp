// Classification of interfaces, the VID/PID rule and the interface path rule.
#include "hid/interfaces.h"

#include <QtTest>

using namespace velquist;

// Checks three rules on HID interface data: which kind an interface counts as, which vendor and
// product numbers an instance ID yields, and which device path is built from the ID. Each method
// ending in _data fills a table, and Qt Test runs the slot of the same name once per row, which
// fetches its columns by name and compares one result exactly. The tests share nothing but two
// constant instance IDs, so their order does not matter. Declaring the enum as a metatype is what
// lets it be a table column.
Q_DECLARE_METATYPE(velquist::InterfaceKind)

class TestInterfaces : public QObject {
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void vidPid_data();
    void vidPid();
    void path_data();
    void path();
};

namespace {

// Parses to 0x8888 and 0x1234, the pair isSdkVidPid accepts. Rows use it both where the pair must
// decide and where it must not.
const QString kSdkId = QStringLiteral("HID\\VID_8888&PID_1234\\7&2A3B4C5D&0&0000");
// Carries a different vendor and product, so a row that still gets an SDK kind with it got that
// kind from the usage alone.
const QString kOtherId = QStringLiteral("HID\\VID_046D&PID_C31C&MI_00\\7&1&0&0000");

}  // namespace

void TestInterfaces::classify_data() {
    QTest::addColumn<int>("usagePage");
    QTest::addColumn<int>("usage");
    QTest::addColumn<QString>("instanceId");
    QTest::addColumn<InterfaceKind>("kind");

    // Page 0xFF00 with usage 0x55AA is enough; the foreign IDs in this row do not matter.
    QTest::newRow("SDK_USB") << 0xFF00 << 0x55AA << kOtherId << InterfaceKind::SdkUsb;
    // Usage 1 is ambiguous, so here the instance ID must also hold the SDK pair. The rows below
    // vary only that ID.
    QTest::newRow("SDK_USB by ID") << 0xFF00 << 0x0001 << kSdkId << InterfaceKind::SdkUsbById;
    QTest::newRow("SDK_USB by ID, lower-case ID")
        << 0xFF00 << 0x0001 << QStringLiteral("hid\\vid_8888&pid_1234\\7&2a3b&0&0000")
        << InterfaceKind::SdkUsbById;
    QTest::newRow("usage 1, other IDs") << 0xFF00 << 0x0001 << kOtherId << InterfaceKind::Other;
    // G is no hex digit, so the vendor reads as 0 instead of 0x8888 and the pair no longer
    // matches.
    QTest::newRow("usage 1, non-hex IDs")
        << 0xFF00 << 0x0001 << QStringLiteral("HID\\VID_88G8&PID_1234\\1") << InterfaceKind::Other;
    QTest::newRow("usage 1, non-hex product")
        << 0xFF00 << 0x0001 << QStringLiteral("HID\\VID_8888&PID_12G4\\1") << InterfaceKind::Other;
    QTest::newRow("usage 1, lower-case non-hex")
        << 0xFF00 << 0x0001 << QStringLiteral("hid\\vid_8888&pid_12x4\\1") << InterfaceKind::Other;
    // With no product part the whole pattern fails, and both numbers read as 0 although the vendor
    // text is right.
    QTest::newRow("usage 1, product missing")
        << 0xFF00 << 0x0001 << QStringLiteral("HID\\VID_8888\\1234") << InterfaceKind::Other;
    QTest::newRow("usage 1, no IDs")
        << 0xFF00 << 0x0001 << QStringLiteral("ROOT\\HID\\0000") << InterfaceKind::Other;
    // Usage 0xAA55 decides before the IDs do: the SDK pair must not turn this interface into
    // SdkUsbById.
    QTest::newRow("FlashBoot") << 0xFF00 << 0xAA55 << kSdkId << InterfaceKind::FlashBoot;
    QTest::newRow("other vendor usage") << 0xFF00 << 0x0002 << kSdkId << InterfaceKind::Other;
    QTest::newRow("keyboard") << 0x0001 << 0x0006 << kOtherId << InterfaceKind::Other;
    // The page is a condition of its own. The right IDs with usage 1 on page 1, or usage 0x55AA on
    // page 0xFF01 in the next row, are still Other.
    QTest::newRow("SDK IDs on another page") << 0x0001 << 0x0001 << kSdkId << InterfaceKind::Other;
    QTest::newRow("0x55AA on another page") << 0xFF01 << 0x55AA << kSdkId << InterfaceKind::Other;
}

void TestInterfaces::classify() {
    QFETCH(int, usagePage);
    QFETCH(int, usage);
    QFETCH(QString, instanceId);
    QFETCH(InterfaceKind, kind);

    HidInterfaceInfo info;
    // The columns are int because the plain hex literals in the rows stream as int, and Qt Test
    // insists on matching types. Each value fits in 16 bits, so the narrowing loses nothing.
    info.usagePage = quint16(usagePage);
    info.usage = quint16(usage);
    info.instanceId = instanceId;
    QCOMPARE(classifyInterface(info), kind);
}

void TestInterfaces::vidPid_data() {
    QTest::addColumn<QString>("instanceId");
    // A uint column needs rows with the u suffix; a plain 0 would stream as int and be rejected
    // for its type.
    QTest::addColumn<uint>("vendorId");
    QTest::addColumn<uint>("productId");

    QTest::newRow("plain") << kSdkId << 0x8888u << 0x1234u;
    QTest::newRow("lower case") << QStringLiteral("hid\\vid_8888&pid_12ab\\x") << 0x8888u
                                << 0x12ABu;
    // The capture runs on to 1234_MI_00, which is not a hex number, so the product reads as 0. In
    // the next row the ampersand stops it at 1234.
    QTest::newRow("interface suffix is part of the word")
        << QStringLiteral("HID\\VID_8888&PID_1234_MI_00\\x") << 0x8888u << 0u;
    QTest::newRow("ampersand ends the product")
        << QStringLiteral("HID\\VID_8888&PID_1234&MI_00\\x") << 0x8888u << 0x1234u;
    QTest::newRow("non-hex vendor") << QStringLiteral("HID\\VID_XY12&PID_1234\\x") << 0u << 0x1234u;
    // The leftmost pair is taken, 1 and 2. The SDK pair further right is ignored, so isSdkVidPid
    // must be false for this row.
    QTest::newRow("first match wins")
        << QStringLiteral("HID\\VID_0001&PID_0002\\VID_8888&PID_1234") << 0x1u << 0x2u;
    QTest::newRow("no match") << QStringLiteral("USB\\ROOT_HUB30\\4&1") << 0u << 0u;
    QTest::newRow("empty") << QString() << 0u << 0u;
    // Lower-case instance IDs: the ID is upper-cased before the search.
    QTest::newRow("lower-case hex letters")
        << QStringLiteral("hid\\vid_abcd&pid_ef01\\7&2a3b4c5d&0&0000") << 0xABCDu << 0xEF01u;
    QTest::newRow("mixed case keys")
        << QStringLiteral("HID\\Vid_8888&pId_1234\\1") << 0x8888u << 0x1234u;
    // Missing captures: both groups need a word character, or nothing matches.
    QTest::newRow("vendor without product")
        << QStringLiteral("HID\\VID_8888\\7&2A3B4C5D&0&0000") << 0u << 0u;
    QTest::newRow("empty product") << QStringLiteral("HID\\VID_8888&PID_\\1") << 0u << 0u;
    QTest::newRow("empty vendor") << QStringLiteral("HID\\VID_&PID_1234\\1") << 0u << 0u;
    QTest::newRow("product before vendor")
        << QStringLiteral("HID\\PID_1234&VID_8888\\1") << 0u << 0u;
    QTest::newRow("no ampersand between") << QStringLiteral("HID\\VID_8888PID_1234\\1") << 0u << 0u;
    // Non-hex captures read as 0, the other capture keeps its value.
    QTest::newRow("non-hex product")
        << QStringLiteral("HID\\VID_8888&PID_12G4\\1") << 0x8888u << 0u;
    QTest::newRow("both non-hex") << QStringLiteral("HID\\VID_WXYZ&PID_QRST\\1") << 0u << 0u;
    QTest::newRow("lower-case non-hex")
        << QStringLiteral("hid\\vid_88g8&pid_1234\\1") << 0u << 0x1234u;
    // The capture is 88_88 as a whole, which fails as hex. It is not cut down to 88.
    QTest::newRow("underscore is a word character")
        << QStringLiteral("HID\\VID_88_88&PID_1234\\1") << 0u << 0x1234u;
    // Nine hex digits exceed 0xFFFFFFFF, so the conversion fails and gives 0, not the low 32 bits
    // 0x23456789.
    QTest::newRow("wider than 32 bits")
        << QStringLiteral("HID\\VID_123456789&PID_1234\\1") << 0u << 0x1234u;
    // The digits have no fixed width and are compared as numbers: 00008888 equals 0x8888, so this
    // ID still counts as the SDK pair.
    QTest::newRow("leading zeros")
        << QStringLiteral("HID\\VID_00008888&PID_001234\\1") << 0x8888u << 0x1234u;
}

void TestInterfaces::vidPid() {
    QFETCH(QString, instanceId);
    QFETCH(uint, vendorId);
    QFETCH(uint, productId);

    const VidPid ids = parseVidPid(instanceId);
    QCOMPARE(ids.vendorId, vendorId);
    QCOMPARE(ids.productId, productId);
    // The expected answer follows from the row's own numbers, and both must fit: 0x8888 with
    // 0x12AB expects false.
    QCOMPARE(isSdkVidPid(instanceId), vendorId == 0x8888 && productId == 0x1234);
}

void TestInterfaces::path_data() {
    QTest::addColumn<QString>("instanceId");
    QTest::addColumn<QString>("path");

    QTest::newRow("example") << kSdkId
                             << QStringLiteral(
                                    "\\\\?\\HID#VID_8888&PID_1234#7&2A3B4C5D&0&0000"
                                    "#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // Only the ID part changes case, 8&abc to 8&ABC. The comparison is case-sensitive, so an
    // upper-cased GUID would fail here.
    QTest::newRow("upper-cased, GUID stays lower")
        << QStringLiteral("hid\\vid_8888&pid_1234&mi_01\\8&abc&0&0001")
        << QStringLiteral(
               "\\\\?\\HID#VID_8888&PID_1234&MI_01#8&ABC&0&0001"
               "#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    QTest::newRow("lower case throughout")
        << QStringLiteral("hid\\vid_abcd&pid_ef01\\7&2a3b4c5d&0&0000")
        << QStringLiteral(
               "\\\\?\\HID#VID_ABCD&PID_EF01#7&2A3B4C5D&0&0000"
               "#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // The path rule does not depend on VID or PID: root\hid\0000 simply becomes ROOT#HID#0000.
    QTest::newRow("no IDs in it") << QStringLiteral("root\\hid\\0000")
                                  << QStringLiteral(
                                         "\\\\?\\ROOT#HID#0000"
                                         "#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

void TestInterfaces::path() {
    QFETCH(QString, instanceId);
    QFETCH(QString, path);
    QCOMPARE(interfacePathFromInstanceId(instanceId), path);
}

// No application object is created; the tests only call plain functions on strings and numbers.
QTEST_APPLESS_MAIN(TestInterfaces)
#include "tst_interfaces.moc"
