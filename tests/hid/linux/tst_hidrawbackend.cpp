/*
 * Checks the hidraw backend without hardware, in two halves. The listing tests build a fake sysfs
 * tree with SysfsFixture, point a backend at it and compare what enumerate() reports, flattened to
 * text rows, with rows worked out from the same node numbers and IDs. The handle tests put regular
 * files, a directory or /dev/full where a device node would be, and use the way Linux answers
 * ioctl, write, open and lock calls on them to reach the failure and fallback paths.
 */
#include "descriptors.h"
#include "hid/interfaces.h"
#include "hid/linux/hidrawbackend.h"
#include "sysfsfixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <unistd.h>
#include <cerrno>
#include <cstring>

using namespace velquist;
using namespace velquist::testdescriptors;

// Lets QTest store the node list in a data column and QFETCH take it out again, so it has to stand
// before the first use in a column.
Q_DECLARE_METATYPE(QList<velquist::FixtureNode>)

namespace {

// Builds a complete, readable node that a test can then spoil in one respect. The device folder
// ends in the node number plus one, in hex: number 10 gives hidraw10 and a folder ending in .000B.
// sdkRow() repeats this rule, so the two must change together.
FixtureNode node(int number, quint32 vendor, quint32 product, const QByteArray &descriptor) {
    FixtureNode n;
    n.name = QStringLiteral("hidraw%1").arg(number);
    n.deviceName = QStringLiteral("0003:%1:%2.%3")
                       .arg(vendor, 4, 16, QLatin1Char('0'))
                       .arg(product, 4, 16, QLatin1Char('0'))
                       .arg(number + 1, 4, 16, QLatin1Char('0'))
                       .toUpper();
    n.uevent = hidUevent(vendor, product);
    n.descriptor = descriptor;
    return n;
}

FixtureNode sdkNode(int number) {
    return node(number, 0x8888, 0x1234, vendorSdkUsb());
}

// "path | instance ID | page/usage", so a failing row shows the whole entry.
QString row(const QString &path, const QString &instanceId, quint16 page, quint16 usage) {
    // The page and usage come out as four lower-case hex digits, so usage 0x55AA reads ff00/55aa
    // at the end of the row.
    return QStringLiteral("%1 | %2 | %3/%4")
        .arg(path, instanceId)
        .arg(page, 4, 16, QLatin1Char('0'))
        .arg(usage, 4, 16, QLatin1Char('0'));
}

// The row expected for sdkNode() of the same number. The instance ID joins the IDs from the
// uevent, the node name and the name of the device folder, all in upper case: number 10 gives
// HID\VID_8888&PID_1234\HIDRAW10&0003:8888:1234.000B.
QString sdkRow(int number) {
    return row(QStringLiteral("hidraw%1").arg(number),
               QStringLiteral("HID\\VID_8888&PID_1234\\HIDRAW%1&0003:8888:1234.%2")
                   .arg(number)
                   .arg(number + 1, 4, 16, QLatin1Char('0'))
                   .toUpper(),
               0xFF00, 0x55AA);
}

}  // namespace

// A slot ending in _data fills the table for the slot it is named after, which then runs once per
// row. The slots share no state: each makes its own temporary folder or opens /dev/full, so they
// can run alone or in another order.
class TestHidrawBackend : public QObject {
    Q_OBJECT
private slots:
    void enumerate_data();
    void enumerate();
    void missingClassDirectory();
    void enumerateAgainFollowsChanges();
    void plainDeviceDirectoryReadEachTime();
    void instanceIdFeedsClassification_data();
    void instanceIdFeedsClassification();
    void openFails_data();
    void openFails();
    void oneOwnerAtATime();
    void locationIsWhereItIsPlugged_data();
    void locationIsWhereItIsPlugged();
    void sendFallsBackToWrite();
    void sendReportsWriteFailure();
    void getFailureLeavesReport();
};

void TestHidrawBackend::enumerate_data() {
    QTest::addColumn<QList<FixtureNode>>("nodes");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << QList<FixtureNode>{} << QStringList{};
    // Sorting the names as text would give hidraw1, hidraw10, hidraw2; the order expected is by
    // number.
    QTest::newRow("numeric order") << QList<FixtureNode>{sdkNode(10), sdkNode(2), sdkNode(1)}
                                   << QStringList{sdkRow(1), sdkRow(2), sdkRow(10)};
    // Devices of other makers are listed as well, since telling them apart is left to
    // classifyInterface(). The last node has two top-level collections, and the row expects the
    // usage of the first one, the keyboard, not the consumer control behind it.
    QTest::newRow("device forms and other devices")
        << QList<FixtureNode>{node(0, 0x046D, 0xC31C, bootKeyboard()),
                              node(1, 0x8888, 0x1234, vendorFlashBoot()),
                              node(2, 0x8888, 0x1234, vendorUsage1()),
                              node(3, 0x1A2B, 0x00FF, keyboardAndConsumer())}
        << QStringList{
               row("hidraw0", "HID\\VID_046D&PID_C31C\\HIDRAW0&0003:046D:C31C.0001", 0x0001, 6),
               row("hidraw1", "HID\\VID_8888&PID_1234\\HIDRAW1&0003:8888:1234.0002", 0xFF00,
                   0xAA55),
               row("hidraw2", "HID\\VID_8888&PID_1234\\HIDRAW2&0003:8888:1234.0003", 0xFF00, 1),
               row("hidraw3", "HID\\VID_1A2B&PID_00FF\\HIDRAW3&0003:1A2B:00FF.0004", 0x0001, 6)};

    // With no link to follow, the last part of the instance ID is the name of the directory
    // itself, DEVICE, and the HID device's own name does not appear.
    FixtureNode plain = sdkNode(4);
    plain.linked = false;
    QTest::newRow("device as a plain directory")
        << QList<FixtureNode>{plain}
        << QStringList{row("hidraw4", "HID\\VID_8888&PID_1234\\HIDRAW4&DEVICE", 0xFF00, 0x55AA)};

    // Each broken node sits between two good ones so a skip that stops the
    // walk, or takes a neighbour with it, shows.
    auto broken = [](FixtureNode bad) { return QList<FixtureNode>{sdkNode(0), bad, sdkNode(2)}; };
    const QStringList goodOnly{sdkRow(0), sdkRow(2)};
    // This node is reused from row to row. It is built afresh when the spoiled part changes, so
    // that each row has a single defect; in between, the next assignment replaces the previous
    // one.
    FixtureNode n = sdkNode(1);
    n.uevent.reset();
    QTest::newRow("no uevent") << broken(n) << goodOnly;
    n = sdkNode(1);
    n.uevent = QByteArray("DRIVER=hid-generic\nHID_NAME=x\nHID_UNIQ=\n");
    QTest::newRow("uevent without HID_ID") << broken(n) << goodOnly;
    n.uevent = QByteArray("HID_ID=0003:00008888\n");
    QTest::newRow("HID_ID with two fields") << broken(n) << goodOnly;
    n.uevent = QByteArray("HID_ID=0003:0000ZZ88:00001234\n");
    QTest::newRow("HID_ID not hex") << broken(n) << goodOnly;
    // Splitting this value at the colons still gives three fields, so a count of fields alone
    // would let it pass.
    n.uevent = QByteArray("HID_ID=0003::00001234\n");
    QTest::newRow("HID_ID empty field") << broken(n) << goodOnly;
    n = sdkNode(1);
    n.descriptor.reset();
    QTest::newRow("no report descriptor") << broken(n) << goodOnly;
    // Here the file exists and has no bytes, unlike the row above, where it is missing.
    n.descriptor = QByteArray();
    QTest::newRow("empty report descriptor") << broken(n) << goodOnly;
    // Ten bytes end exactly after the inner Usage item: 3 for the usage page, 3 for the usage, 2
    // for the collection and 2 for that item. No item is cut in half, but the application
    // collection is opened and never closed.
    n.descriptor = vendorSdkUsb().left(10);
    QTest::newRow("truncated report descriptor") << broken(n) << goodOnly;
    // Well formed, with a keyboard usage, but the collection type is 0x00, physical, instead of
    // 0x01, application.
    n.descriptor = bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x00, 0xC0});
    QTest::newRow("no application collection") << broken(n) << goodOnly;
    n = sdkNode(1);
    n.dangling = true;
    QTest::newRow("device gone") << broken(n) << goodOnly;
    n = sdkNode(1);
    // The attributes behind this entry are all readable, so the name alone must rule it out.
    n.name = QStringLiteral("hidrawx");
    QTest::newRow("not a hidraw name") << broken(n) << goodOnly;
    n.name = QStringLiteral("hidraw");
    QTest::newRow("hidraw without number") << broken(n) << goodOnly;
}

void TestHidrawBackend::enumerate() {
    QFETCH(QList<FixtureNode>, nodes);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SysfsFixture fixture(dir.path());
    for (const FixtureNode &n : nodes) {
        QVERIFY2(fixture.add(n), qPrintable(n.name));
    }

    // The fixture's dev folder stays empty, so a full listing here also shows that enumerate()
    // does not need the device nodes to exist.
    HidrawBackend backend(fixture.sysRoot(), fixture.devRoot());
    QStringList actual;
    for (const HidInterfaceInfo &info : backend.enumerate()) {
        QVERIFY2(info.path.startsWith(fixture.devRoot() + QLatin1Char('/')), qPrintable(info.path));
        // Drops the dev root and the slash after it, leaving hidrawN; the check above makes sure
        // that prefix is there. The rows are not sorted, so the comparison below covers the
        // backend's order too.
        actual << row(info.path.mid(fixture.devRoot().size() + 1), info.instanceId, info.usagePage,
                      info.usage);
    }
    QCOMPARE(actual, expected);
}

// A system without the hidraw class gives an empty list.
void TestHidrawBackend::missingClassDirectory() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HidrawBackend backend(dir.path() + QStringLiteral("/nosys"), dir.path());
    QVERIFY(backend.enumerate().isEmpty());
}

// The monitor enumerates with one backend over and over; whatever came, went
// or was replaced in between, it sees what a fresh backend sees.
void TestHidrawBackend::enumerateAgainFollowsChanges() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SysfsFixture fixture(dir.path());
    QVERIFY(fixture.add(sdkNode(0)));
    QVERIFY(fixture.add(sdkNode(1)));
    HidrawBackend backend(fixture.sysRoot(), fixture.devRoot());
    // Takes the backend as an argument so that the long-lived one and a new one are read by the
    // same code.
    const auto rows = [&](HidrawBackend &b) {
        QStringList out;
        for (const HidInterfaceInfo &info : b.enumerate()) {
            out << row(info.path.mid(fixture.devRoot().size() + 1), info.instanceId, info.usagePage,
                       info.usage);
        }
        return out;
    };
    const auto fresh = [&] {
        HidrawBackend b(fixture.sysRoot(), fixture.devRoot());
        return rows(b);
    };
    QCOMPARE(rows(backend), (QStringList{sdkRow(0), sdkRow(1)}));
    // Nothing changed since the last call, so a second pass must neither lose nor repeat an entry.
    QCOMPARE(rows(backend), (QStringList{sdkRow(0), sdkRow(1)}));

    // hidraw1 now belongs to another device (a keyboard plugged in after the
    // adapter went).
    const QString classDir = fixture.sysRoot() + QStringLiteral("/class/hidraw/");
    // Removes just the class link, as the fixture cannot create it while the old one exists. The
    // adapter's device folder stays in the tree, no longer reachable through the class folder.
    QVERIFY(QFile::remove(classDir + QStringLiteral("hidraw1")));
    FixtureNode keyboard = node(1, 0x046D, 0xC31C, bootKeyboard());
    // The name hidraw1 stays while the folder behind it changes, from 0003:8888:1234.0002 to this
    // one. Anything remembered by node name alone would still report the adapter.
    keyboard.deviceName = QStringLiteral("0003:046D:C31C.0009");
    QVERIFY(fixture.add(keyboard));
    const QString keyboardRow =
        row("hidraw1", "HID\\VID_046D&PID_C31C\\HIDRAW1&0003:046D:C31C.0009", 0x0001, 6);
    QCOMPARE(rows(backend), (QStringList{sdkRow(0), keyboardRow}));
    // The literal rows pin the right answer; this one checks that the backend's past calls make no
    // difference to it.
    QCOMPARE(rows(backend), fresh());

    // One gone, one new, one whose device went away under its class entry.
    QVERIFY(QFile::remove(classDir + QStringLiteral("hidraw0")));
    QVERIFY(fixture.add(sdkNode(5)));
    FixtureNode dangling = sdkNode(3);
    dangling.dangling = true;
    QVERIFY(fixture.add(dangling));
    QCOMPARE(rows(backend), (QStringList{keyboardRow, sdkRow(5)}));
    QCOMPARE(rows(backend), fresh());

    // Even with the whole class folder gone, the backend must not answer from what it saw before.
    QVERIFY(QDir(classDir).removeRecursively());
    QVERIFY(backend.enumerate().isEmpty());
}

// Only a link names one HID device for good; a `device` that is a directory of
// its own says nothing about which device it is, so it is read every time.
void TestHidrawBackend::plainDeviceDirectoryReadEachTime() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SysfsFixture fixture(dir.path());
    FixtureNode plain = sdkNode(4);
    plain.linked = false;
    QVERIFY(fixture.add(plain));
    HidrawBackend backend(fixture.sysRoot(), fixture.devRoot());
    // This first reading gives the backend its chance to remember the node; the rewrite below
    // shows that it did not.
    QCOMPARE(backend.enumerate().size(), 1);

    // The new text has the same path and length as the old, as the IDs are padded to a fixed
    // width; just the product digits differ.
    QFile uevent(fixture.sysRoot() + QStringLiteral("/class/hidraw/hidraw4/device/uevent"));
    QVERIFY(uevent.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(uevent.write(hidUevent(0x8888, 0x4321)) > 0);
    // Closing flushes the buffered text. Without it enumerate() could find the file still empty
    // from the truncation and skip the node.
    uevent.close();
    const QList<HidInterfaceInfo> found = backend.enumerate();
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].instanceId, QStringLiteral("HID\\VID_8888&PID_4321\\HIDRAW4&DEVICE"));
}

// The instance ID is built for the portable VID/PID rule; usage 0x0001 is the
// case that depends on it.
void TestHidrawBackend::instanceIdFeedsClassification_data() {
    QTest::addColumn<quint32>("vendor");
    QTest::addColumn<quint32>("product");
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<int>("kind");

    // The first two rows share this descriptor and differ in the vendor by one, so the IDs alone
    // turn SdkUsbById into Other. With usage 0x55AA, further down, foreign IDs still give SdkUsb.
    const QByteArray usage1 = vendorUsage1();
    QTest::newRow("8888/1234 usage 1")
        << 0x8888u << 0x1234u << usage1 << int(InterfaceKind::SdkUsbById);
    QTest::newRow("other IDs usage 1") << 0x8889u << 0x1234u << usage1 << int(InterfaceKind::Other);
    QTest::newRow("hex letters in IDs")
        << 0xABCDu << 0x00EFu << vendorSdkUsb() << int(InterfaceKind::SdkUsb);
    QTest::newRow("FlashBoot") << 0x8888u << 0x1234u << vendorFlashBoot()
                               << int(InterfaceKind::FlashBoot);
}

// The IDs make a round trip: node() writes them into the uevent, the backend turns them into an
// instance ID, and parseVidPid() must read the same numbers back.
void TestHidrawBackend::instanceIdFeedsClassification() {
    QFETCH(quint32, vendor);
    QFETCH(quint32, product);
    QFETCH(QByteArray, descriptor);
    QFETCH(int, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SysfsFixture fixture(dir.path());
    QVERIFY(fixture.add(node(7, vendor, product, descriptor)));
    const QList<HidInterfaceInfo> found =
        HidrawBackend(fixture.sysRoot(), fixture.devRoot()).enumerate();
    QCOMPARE(found.size(), 1);
    const VidPid ids = parseVidPid(found[0].instanceId);
    QCOMPARE(ids.vendorId, vendor);
    QCOMPARE(ids.productId, product);
    QCOMPARE(int(classifyInterface(found[0])), kind);
}

void TestHidrawBackend::openFails_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");  // what checkAccess reports
    QTest::newRow("node gone") << QStringLiteral("hidraw0") << ENOENT;
    // Linux refuses a directory with EISDIR when it is opened for writing, and a read-only file
    // with EACCES, so both rows depend on the node being opened for writing as well as reading.
    QTest::newRow("directory") << QStringLiteral("subdir") << EISDIR;
    // Root opens it all the same.
    if (::geteuid() != 0)
        QTest::newRow("read-only node") << QStringLiteral("readonly") << EACCES;
}

void TestHidrawBackend::openFails() {
    QFETCH(QString, name);
    QFETCH(int, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("subdir")));
    QFile readOnly(dir.filePath(QStringLiteral("readonly")));
    QVERIFY(readOnly.open(QIODevice::WriteOnly));
    // Set after the open, because the file must be created writable first. The hidraw0 of the
    // first row is deliberately not created.
    QVERIFY(readOnly.setPermissions(QFileDevice::ReadOwner));
    HidrawBackend backend(dir.path(), dir.path());
    HidInterfaceInfo info;
    info.path = dir.path() + QLatin1Char('/') + name;
    QVERIFY(backend.open(info) == nullptr);
    // The reason the list and the operations show.
    const HidAccess access = backend.checkAccess(info);
    QVERIFY(!access.ok);
    QCOMPARE(access.reason, QString::fromLocal8Bit(std::strerror(error)));

    info.path = dir.filePath(QStringLiteral("openable"));
    // The temporary QFile creates an empty file and closes it at once. This case shows that the
    // same backend does accept a node that can be opened.
    QVERIFY(QFile(info.path).open(QIODevice::WriteOnly));
    QVERIFY(backend.checkAccess(info).ok);
}

// An owned handle excludes every other owned handle of the node, of this
// process or another, and names who has it; a plain open (the monitor's
// probe) is never refused, and the node is free again once the owner is gone.
void TestHidrawBackend::oneOwnerAtATime() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HidInterfaceInfo info;
    info.path = dir.filePath(QStringLiteral("hidraw0"));
    QVERIFY(QFile(info.path).open(QIODevice::WriteOnly));
    HidrawBackend backend(dir.path(), dir.path());
    const QString me = QStringLiteral("(process %1)").arg(QCoreApplication::applicationPid());

    QString owner;
    std::unique_ptr<HidHandle> first = backend.openOwned(info, &owner);
    QVERIFY(first);
    QVERIFY(owner.isEmpty());
    // Asked from the same process while the first handle is alive: holding the node once gives no
    // right to a second owned handle.
    QVERIFY(!backend.openOwned(info, &owner));
    // The kernel keeps at most 15 characters of a process name, so the name is compared by a
    // prefix that fits within them and the process ID by the end of the text.
    QVERIFY2(owner.startsWith(QStringLiteral("tst_hidrawback")) && owner.endsWith(me),
             qPrintable(owner));
    QVERIFY(backend.open(info));
    first.reset();
    // Empties the text left by the refusal above before the next attempt.
    owner.clear();
    // The handle returned here is dropped at the end of the statement, which frees the node for
    // flock(1) below.
    QVERIFY(backend.openOwned(info, &owner));

    // Another program's lock: flock(1) holding the node while it sleeps.
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    if (flock.isEmpty())
        QSKIP("flock (util-linux) is missing");
    QProcess holder;
    // -o: the lock is flock's own, not its child's, and goes when it is killed.
    holder.start(flock, {"-o", info.path, QStringLiteral("sleep"), QStringLiteral("30")});
    // Says that the program runs, not that it has taken the lock yet, hence the polling that
    // follows.
    QVERIFY(holder.waitForStarted());
    // Until flock(1) has its lock.
    std::unique_ptr<HidHandle> probe;
    // Up to 500 tries with 10 ms between them, about five seconds.
    for (int i = 0; i < 500; ++i) {
        probe = backend.openOwned(info, &owner);
        if (!probe)
            break;
        // Must come before the sleep: a probe kept open would itself hold the node and keep
        // flock(1) waiting.
        probe.reset();
        QThread::msleep(10);
    }
    QVERIFY(!probe);
    // Running out of tries would also leave the probe null, so this text is what shows that
    // flock(1) was met as the owner.
    QCOMPARE(owner, QStringLiteral("flock (process %1)").arg(holder.processId()));
    holder.kill();
    QVERIFY(holder.waitForFinished());
    // Polls again until the killed program's lock has gone; the handle that succeeds ends the
    // loop.
    for (int i = 0; i < 500 && !probe; ++i) {
        probe = backend.openOwned(info, &owner);
        if (!probe)
            QThread::msleep(10);
    }
    QVERIFY2(probe, qPrintable(owner));
}

void TestHidrawBackend::locationIsWhereItIsPlugged_data() {
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QByteArray>("phys");  // HID_PHYS in the uevent; empty: none
    QTest::addColumn<QString>("location");
    // The folder 1-2.3:1.0 is an interface of the device 1-2.3, which sits on port 3 of the hub at
    // port 2 of bus 1. The part after the colon is not a place and is dropped.
    QTest::newRow("USB, behind a hub")
        << "pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0" << QByteArray() << "1-2.3";
    // Both sources are present here, and the path in sysfs must win over HID_PHYS. Port 10 checks
    // that a port number of two digits is kept whole.
    QTest::newRow("USB, hub port 10 of bus 3")
        << "pci0000:00/0000:00:14.0/usb3/3-1/3-1.10/3-1.10:1.2"
        << QByteArray("usb-0000:00:14.0-1.10/input2") << "3-1.10";
    QTest::newRow("uhid with a physical path")
        << "virtual/misc/uhid" << QByteArray("bench/port7") << "bench/port7";
    QTest::newRow("uhid without one") << "virtual/misc/uhid" << QByteArray() << "";
}

// A port is named by where its device is plugged in: the USB port path of
// the node's device in sysfs, else the HID device's physical path.
void TestHidrawBackend::locationIsWhereItIsPlugged() {
    QFETCH(QString, parent);
    QFETCH(QByteArray, phys);
    QFETCH(QString, location);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SysfsFixture fixture(dir.path());
    FixtureNode n = node(4, 0x8888, 0x1234, vendorSdkUsb());
    // hidUevent() writes a fixed HID_PHYS line. It is taken out and replaced by the row's value,
    // or by nothing; otherwise the uhid row without a path would report the fixed one.
    QByteArray uevent;
    for (const QByteArray &line : n.uevent->split('\n')) {
        if (!line.isEmpty() && !line.startsWith("HID_PHYS="))
            uevent += line + '\n';
    }
    if (!phys.isEmpty())
        uevent += "HID_PHYS=" + phys + '\n';
    n.uevent = uevent;
    n.parent = parent;
    QVERIFY(fixture.add(n));
    HidrawBackend backend(fixture.sysRoot(), fixture.devRoot());
    const QList<HidInterfaceInfo> found = backend.enumerate();
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().location, location);
}

// A regular file rejects the hidraw ioctls the way a pre-5.11 kernel rejects
// HIDIOCSOUTPUT, so the report must arrive through write(), whole.
void TestHidrawBackend::sendFallsBackToWrite() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("hidraw0"));
    {
        // The block closes the file before the backend opens it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    HidReport report = makeReport(0x00);
    // Each byte holds its index, wrapping after 255, so a report that arrives shifted or cut short
    // does not match.
    for (int i = 1; i < kReportSize; ++i) {
        report[i] = quint8(i);
    }
    {
        HidrawBackend backend(dir.path(), dir.path());
        HidInterfaceInfo info;
        info.path = path;
        auto handle = backend.open(info);
        QVERIFY(handle != nullptr);
        QVERIFY2(handle->sendOutputReport(report), qPrintable(handle->lastError()));
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The leading zero byte is part of what must arrive: a write to a hidraw node starts with the
    // report number, 0 for devices that use none.
    QCOMPARE(f.readAll(), QByteArray(reinterpret_cast<const char *>(report.data()), kReportSize));
}

// /dev/full can be opened, but a write to it fails with ENOSPC. The error reported must be that of
// the write, not that of the ioctl refused before it.
void TestHidrawBackend::sendReportsWriteFailure() {
    auto handle = HidrawBackend::openPath(QStringLiteral("/dev/full"));
    if (!handle) {
        QSKIP("/dev/full cannot be opened here");
    }
    QVERIFY(!handle->sendOutputReport(makeReport(0x11)));
    QCOMPARE(handle->lastError(),
             QStringLiteral("write: ") + QString::fromLocal8Bit(std::strerror(ENOSPC)));
}

void TestHidrawBackend::getFailureLeavesReport() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("hidraw0"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file holds a full report of 0x5A, so reading it as a fallback would succeed and
        // overwrite the answer. The test expects a failure instead, with the 0xBB report
        // unchanged.
        QVERIFY(f.write(QByteArray(kReportSize, char(0x5A))) == kReportSize);
    }
    auto handle = HidrawBackend::openPath(path);
    QVERIFY(handle != nullptr);
    HidReport answer = makeReport(0xBB);
    QVERIFY(!handle->getInputReport(answer));
    QCOMPARE(answer, makeReport(0xBB));
    // ENOTTY is how Linux answers an ioctl that a file does not support.
    QCOMPARE(handle->lastError(), QStringLiteral("ioctl (HIDIOCGINPUT): ") +
                                      QString::fromLocal8Bit(std::strerror(ENOTTY)));
}

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestHidrawBackend)
#include "tst_hidrawbackend.moc"
