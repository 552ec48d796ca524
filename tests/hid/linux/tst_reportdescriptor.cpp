/*
 * Checks which usage page and usage parseTopLevelUsage() reports for a HID report descriptor, and
 * when it must report nothing. Both tests are data-driven and share sample descriptors, which some
 * rows extend or cut with a few bytes of their own. The first test compares the result with the
 * expected value of the row, both turned into text so that a failure is readable. The second takes
 * valid descriptors and feeds their shorter prefixes to the parser.
 */
#include "descriptors.h"
#include "hid/linux/reportdescriptor.h"

#include <QtTest>

using namespace velquist;
using namespace velquist::testdescriptors;

// Lets the optional travel through the QVariant-based test columns. The macro has to stand at
// global scope, before the type is used in a column.
Q_DECLARE_METATYPE(std::optional<velquist::TopLevelUsage>)

namespace {

// Returns the exact type of the "expected" column, because a row value of another type does not
// pass Qt Test's column check.
std::optional<TopLevelUsage> usage(quint16 page, quint16 id) {
    return TopLevelUsage{page, id};
}

// Pads both numbers to four hex digits: page 0x000C with usage 0x0001 becomes "000c/0001".
QString describe(const std::optional<TopLevelUsage> &u) {
    if (!u) {
        return QStringLiteral("no result");
    }
    return QStringLiteral("%1/%2")
        .arg(u->usagePage, 4, 16, QLatin1Char('0'))
        .arg(u->usage, 4, 16, QLatin1Char('0'));
}

}  // namespace

class TestReportDescriptor : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void truncatedAnywhere_data();
    void truncatedAnywhere();
};

void TestReportDescriptor::parse_data() {
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<std::optional<TopLevelUsage>>("expected");

    QTest::newRow("vendor SDK_USB") << vendorSdkUsb() << usage(0xFF00, 0x55AA);
    QTest::newRow("vendor FlashBoot") << vendorFlashBoot() << usage(0xFF00, 0xAA55);
    QTest::newRow("vendor usage 1") << vendorUsage1() << usage(0xFF00, 0x0001);
    QTest::newRow("boot keyboard") << bootKeyboard() << usage(0x0001, 0x0006);
    QTest::newRow("mouse, nested physical collection") << mouse() << usage(0x0001, 0x0002);
    QTest::newRow("keyboard then consumer: first wins")
        << keyboardAndConsumer() << usage(0x0001, 0x0006);
    QTest::newRow("consumer then vendor: first wins")
        << consumerControl() + vendorSdkUsb() << usage(0x000C, 0x0001);
    // The inner collection has usage 0001/0006, but it opens at depth two, so the outer FF00/55AA
    // stays the result.
    QTest::newRow("application nested in application does not count")
        << bytes({0x06, 0x00, 0xFF, 0x0A, 0xAA, 0x55, 0xA1, 0x01,  //
                  0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0, 0xC0})
        << usage(0xFF00, 0x55AA);
    QTest::newRow("top-level physical collection before the application")
        << bytes({0x05, 0x01, 0x09, 0x01, 0xA1, 0x00, 0xC0}) + vendorFlashBoot()
        << usage(0xFF00, 0xAA55);
    // The byte after FE is the data length, here 3, so the parser has to step over six bytes:
    // prefix, length, tag and data.
    QTest::newRow("long item skipped")
        << bytes({0xFE, 0x03, 0xF1, 0x01, 0x02, 0x03}) + vendorSdkUsb() << usage(0xFF00, 0x55AA);
    // Read as an item, the data A1 01 would open an application collection on page 0x0001 and win
    // over the FlashBoot one.
    QTest::newRow("long item whose data looks like a collection")
        << bytes({0x05, 0x01, 0xFE, 0x02, 0x10, 0xA1, 0x01}) + vendorFlashBoot()
        << usage(0xFF00, 0xAA55);
    QTest::newRow("empty long item")
        << bytes({0xFE, 0x00, 0xF0}) + bootKeyboard() << usage(0x0001, 0x0006);
    // The four bytes AA 55 00 FF are little-endian 0xFF0055AA: the upper half is the page and
    // overrides the 0x0001 set before, the lower half is the usage.
    QTest::newRow("extended usage carries its page")
        << bytes({0x05, 0x01, 0x0B, 0xAA, 0x55, 0x00, 0xFF, 0xA1, 0x01, 0xC0})
        << usage(0xFF00, 0x55AA);
    QTest::newRow("page given after the usage applies at the collection")
        << bytes({0x09, 0x06, 0x05, 0x01, 0xA1, 0x01, 0xC0}) << usage(0x0001, 0x0006);
    QTest::newRow("four-byte usage page")
        << bytes({0x07, 0x00, 0xFF, 0x00, 0x00, 0x0A, 0xAA, 0x55, 0xA1, 0x01, 0xC0})
        << usage(0xFF00, 0x55AA);
    QTest::newRow("first of several usages names the collection")
        << bytes({0x06, 0x00, 0xFF, 0x0A, 0xAA, 0x55, 0x09, 0x01, 0xA1, 0x01, 0xC0})
        << usage(0xFF00, 0x55AA);
    // A usage is a local item and ends with the next main item. The physical collection uses up
    // usage 1, so the application collection reports 0, while the page is global and stays 0xFF00.
    QTest::newRow("usage of an earlier main item does not leak")
        << bytes({0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x00, 0xC0, 0xA1, 0x01, 0xC0})
        << usage(0xFF00, 0x0000);
    // The page goes from 0xFF00 to 0x000C after the push and is back at 0xFF00 before the usage is
    // given.
    QTest::newRow("pop restores the pushed page")
        << bytes({0x06, 0x00, 0xFF, 0xA4, 0x05, 0x0C, 0xB4, 0x0A, 0xAA, 0x55, 0xA1, 0x01, 0xC0})
        << usage(0xFF00, 0x55AA);
    QTest::newRow("page pushed inside, popped after")
        << bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xA4, 0x05, 0x07, 0xB4, 0xC0})
        << usage(0x0001, 0x0006);

    // Rows from here on expect no result. Several begin with a good collection, so the parser may
    // not return before it has checked the descriptor to its end.
    const std::optional<TopLevelUsage> none;
    QTest::newRow("empty") << QByteArray() << none;
    QTest::newRow("no application collection")
        << bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x00, 0xC0}) << none;
    QTest::newRow("application collection not at top level only")
        << bytes({0xA1, 0x02, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0, 0xC0}) << none;
    QTest::newRow("end collection without collection") << bytes({0xC0}) + vendorSdkUsb() << none;
    QTest::newRow("collection left open") << vendorSdkUsb().chopped(1) << none;
    QTest::newRow("pop without push") << bytes({0xB4}) + vendorSdkUsb() << none;
    // Here and in the rows below an item promises more than is left: FE 05 announces five data
    // bytes and two follow, 0B wants four and gets three, 26 wants two and gets one.
    QTest::newRow("long item running past the end")
        << vendorSdkUsb() + bytes({0xFE, 0x05, 0xF1, 0x01, 0x02}) << none;
    QTest::newRow("long item header cut") << vendorSdkUsb() + bytes({0xFE, 0x05}) << none;
    QTest::newRow("four-byte item cut") << vendorSdkUsb() + bytes({0x0B, 0xAA, 0x55, 0x00}) << none;
    QTest::newRow("garbage after a good collection")
        << vendorSdkUsb() + bytes({0x26, 0xFF}) << none;
}

void TestReportDescriptor::parse() {
    QFETCH(QByteArray, descriptor);
    QFETCH(std::optional<TopLevelUsage>, expected);
    QCOMPARE(describe(parseTopLevelUsage(descriptor)), describe(expected));
}

// A descriptor cut short at any byte, whether inside an item or between two,
// must come back as no result and must not be read past its end. Each row's
// last byte closes its only open top-level collection, so no proper prefix is
// a whole descriptor.
void TestReportDescriptor::truncatedAnywhere_data() {
    QTest::addColumn<QByteArray>("descriptor");
    QTest::newRow("vendor") << vendorSdkUsb();
    QTest::newRow("boot keyboard") << bootKeyboard();
    QTest::newRow("mouse") << mouse();
    QTest::newRow("long item first")
        << bytes({0xFE, 0x03, 0xF1, 0x01, 0x02, 0x03}) + vendorFlashBoot();
    QTest::newRow("extended usage") << bytes({0x0B, 0xAA, 0x55, 0x00, 0xFF, 0xA1, 0x01, 0xC0});
}

void TestReportDescriptor::truncatedAnywhere() {
    QFETCH(QByteArray, descriptor);
    // Without this check a parser that never finds anything would pass the loop below.
    QVERIFY(parseTopLevelUsage(descriptor).has_value());
    // Starts with the empty descriptor and stops one byte short of the whole one. The length is
    // the failure message, so it names the cut that went wrong.
    for (int length = 0; length < descriptor.size(); ++length) {
        // A detached copy so the sanitizer build sees a read past its end.
        const QByteArray cut(descriptor.constData(), length);
        QVERIFY2(!parseTopLevelUsage(cut).has_value(), qPrintable(QString::number(length)));
    }
}

QTEST_GUILESS_MAIN(TestReportDescriptor)
#include "tst_reportdescriptor.moc"
