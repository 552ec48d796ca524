// The Windows backend's walk over the HID device set, run against a fake of
// the system calls: which devices are listed, the paths they are opened by,
// the 257-byte report buffers, and every handle and set closed on every way
// out.
#include "hid/windows/hidclassbackend.h"

#include <QMap>
#include <QtTest>

using namespace velquist;

namespace {

// The defaults describe a device that passes the whole walk. Clearing one flag makes one step
// fail: reading the ID, opening the interface or reading its capabilities.
struct FakeDevice {
    QString instanceId;
    bool idReadable = true;
    bool opens = true;
    bool hasCaps = true;
    quint16 usagePage = 0xFF00;
    quint16 usage = 0x55AA;
    QStringList locationPaths;  // of its USB device
};

// Plays the system from the devices list and keeps count of what the backend opens and closes.
// Device instances are numbered 100 + index, and handles are made-up numbers looked up in
// openHandles, so a call with a stale set or handle is counted instead of going unnoticed.
class FakeHidClass : public HidClassApi {
public:
    QList<FakeDevice> devices;
    bool setCreated = true;
    bool sendWorks = true;
    bool receiveWorks = true;
    HidReport answer = makeReport(0x5A);

    int setsOpened = 0;
    int setsClosed = 0;
    // Goes up when a call uses a foreign set or comes while no set is open.
    int callsOutsideSet = 0;
    QStringList openedPaths;
    QMap<quintptr, QString> openHandles;
    int handlesClosed = 0;
    // Counts more than closes: using a handle that is not open and releasing an unknown lock add
    // to it as well.
    int badCloses = 0;
    QList<quint32> sentLengths;
    QList<quint32> receivedLengths;
    QList<quint8> receiveByte0;
    QList<HidReport> sent;

    HidClassDeviceSet openDeviceSet() override {
        // A refused set is not counted as opened, so a backend that closes it anyway shows up in
        // setsClosed.
        if (!setCreated)
            return nullptr;
        ++setsOpened;
        return &setToken_;
    }
    bool deviceAt(HidClassDeviceSet set, quint32 index, quint32 *devInst) override {
        checkSet(set);
        // Returning false at the first index past the end is what stops the walk, so the set with
        // no devices ends at index 0.
        if (index >= quint32(devices.size()))
            return false;
        *devInst = 100 + index;
        return true;
    }
    bool deviceInstanceId(quint32 devInst, QString *id) override {
        // This call is not given the set, so equal counts of opened and closed sets stand for "no
        // set is open".
        if (setsOpened == setsClosed)
            ++callsOutsideSet;
        const FakeDevice &d = devices.at(int(devInst - 100));
        if (!d.idReadable)
            return false;
        *id = d.instanceId;
        return true;
    }
    bool locationPaths(quint32 devInst, QStringList *paths) override {
        *paths = devices.at(int(devInst - 100)).locationPaths;
        // A device without paths makes the call fail, which the backend has to take as "no place",
        // not as a reason to drop the device.
        return !paths->isEmpty();
    }
    void closeDeviceSet(HidClassDeviceSet set) override {
        checkSet(set);
        ++setsClosed;
    }
    HidClassHandle openInterface(const QString &path) override {
        // Noted before the outcome is known, so refused opens are in the list too; the opened
        // column counts attempts.
        openedPaths << path;
        const int i = indexOfPath(path);
        if (i < 0 || !devices.at(i).opens)
            return nullptr;
        // Numbers start at 0x1001 and are not reused, so a token is not null and a closed handle
        // cannot be mistaken for a later one. Locks draw from the same counter.
        const quintptr token = ++nextHandle_;
        openHandles.insert(token, path);
        return reinterpret_cast<HidClassHandle>(token);
    }
    bool capabilities(HidClassHandle handle, quint16 *usagePage, quint16 *usage) override {
        // The handle must be open: an unknown one gives an empty path and index -1, which at()
        // does not accept.
        const FakeDevice &d = devices.at(indexOfPath(pathOf(handle)));
        if (!d.hasCaps)
            return false;
        *usagePage = d.usagePage;
        *usage = d.usage;
        return true;
    }
    bool setOutputReport(HidClassHandle handle, quint8 *buffer, quint32 length) override {
        // Called for its check alone: a handle that is not open raises badCloses.
        pathOf(handle);
        sentLengths << length;
        HidReport copy;
        // Copies a full report whatever length says, so the buffer must hold kReportSize bytes.
        // Length is recorded separately, and the copy is kept even when the send is set to fail.
        std::copy(buffer, buffer + kReportSize, copy.begin());
        sent << copy;
        return sendWorks;
    }
    bool getInputReport(HidClassHandle handle, quint8 *buffer, quint32 length) override {
        pathOf(handle);
        receivedLengths << length;
        // Read before the buffer is overwritten, since this is the caller's byte 0 that
        // reportsAre257Bytes checks.
        receiveByte0 << buffer[0];
        // A failing read may still have scribbled over the buffer.
        std::fill(buffer, buffer + kReportSize, quint8(0xEE));
        if (!receiveWorks)
            return false;
        std::copy(answer.begin(), answer.end(), buffer);
        return true;
    }
    void closeInterface(HidClassHandle handle) override {
        const quintptr token = reinterpret_cast<quintptr>(handle);
        // remove() returns zero for an unknown or already closed token, so a double close is
        // counted.
        if (!openHandles.remove(token))
            ++badCloses;
        ++handlesClosed;
    }
    QString lastErrorText() const override { return QStringLiteral("The device is gone."); }
    // Locks by path, as the lock files do; "velquist-cli (process 7)" holds them.
    QMap<quintptr, QString> locks;
    // Paths are compared without regard to case, so two spellings of one interface share a lock.
    // *holder is written on refusal and left alone on success. The token goes into locks, not
    // openHandles, so it has to be given back through unlockInterface.
    HidClassHandle lockInterface(const QString &path, QString *holder) override {
        for (const QString &held : locks) {
            if (held.compare(path, Qt::CaseInsensitive) == 0) {
                *holder = QStringLiteral("velquist-cli (process 7)");
                return nullptr;
            }
        }
        const quintptr token = ++nextHandle_;
        locks.insert(token, path);
        return reinterpret_cast<HidClassHandle>(token);
    }
    void unlockInterface(HidClassHandle lock) override {
        if (!locks.remove(reinterpret_cast<quintptr>(lock)))
            ++badCloses;
    }

private:
    void checkSet(HidClassDeviceSet set) {
        if (set != &setToken_ || setsOpened == setsClosed)
            ++callsOutsideSet;
    }
    // The comparison is case-sensitive on purpose: a path that the backend builds with other
    // letter case finds no device and does not open. Returns -1 when nothing matches.
    int indexOfPath(const QString &path) const {
        for (int i = 0; i < devices.size(); ++i) {
            if (path.compare(expectedPath(devices.at(i).instanceId), Qt::CaseSensitive) == 0)
                return i;
        }
        return -1;
    }
    QString pathOf(HidClassHandle handle) {
        const QString path = openHandles.value(reinterpret_cast<quintptr>(handle));
        if (path.isEmpty())
            ++badCloses;  // a call on a handle that is not open
        return path;
    }

public:
    // Builds the interface path from the instance ID: upper case, '\' turned into '#', and the HID
    // interface class GUID added in lower case. HID\VID_0003&PID_0004\2 becomes
    // \\?\HID#VID_0003&PID_0004#2#{4d1e55b2-f16f-11cf-88cb-001111000030}.
    static QString expectedPath(const QString &instanceId) {
        return QStringLiteral("\\\\?\\") + instanceId.toUpper().replace('\\', '#') +
               QStringLiteral("#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    }

private:
    // Its address serves as the device set; the value is not used.
    int setToken_ = 0;
    quintptr nextHandle_ = 0x1000;
};

FakeDevice device(const QString &id, quint16 page = 0xFF00, quint16 usage = 0x55AA) {
    FakeDevice d;
    d.instanceId = id;
    d.usagePage = page;
    d.usage = usage;
    return d;
}

const QString kSdk = QStringLiteral("HID\\VID_8888&PID_1234\\7&2A3B4C5D&0&0000");
const QString kMouse = QStringLiteral("HID\\VID_046D&PID_C077\\7&1C2F&0&0000");
// Lower case, so the rows using it show that the path is upper-cased while the listed instance ID
// keeps its spelling.
const QString kBoot = QStringLiteral("hid\\vid_1a86&pid_e010&mi_01\\8&abc&0&0001");

}  // namespace

// Lets QTest store the list in a data column. It has to stand outside any namespace and ahead of
// the first use of the type in addColumn and QFETCH.
Q_DECLARE_METATYPE(QList<FakeDevice>)

class TestHidClassBackend : public QObject {
    Q_OBJECT

private slots:
    void enumerate_data();
    void enumerate();
    void noDeviceSet();
    void reportsAre257Bytes();
    void failedReadLeavesTheReport();
    void failuresNameTheCall();
    void openFailsCleanly();
    void handleOutlivesTheBackend();
    void ownedInterfaceHasOneOwner();
    void placeFromLocationPath_data();
    void placeFromLocationPath();
    void enumerationNamesThePlace();
};

void TestHidClassBackend::enumerate_data() {
    QTest::addColumn<QList<FakeDevice>>("devices");
    QTest::addColumn<QStringList>("listed");  // "instance ID|page|usage"
    // Counts attempts to open, successful or not.
    QTest::addColumn<int>("opened");

    QTest::newRow("none") << QList<FakeDevice>{} << QStringList{} << 0;
    QTest::newRow("one") << QList<FakeDevice>{device(kSdk)} << QStringList{kSdk + "|ff00|55aa"}
                         << 1;
    // A mouse on usage page 1 is listed like the rest: the walk does not filter by usage, and the
    // order of the set is kept.
    QTest::newRow("all kinds, in the set's order")
        << QList<FakeDevice>{device(kMouse, 0x0001, 0x0002), device(kBoot, 0xFF00, 0xAA55),
                             device(kSdk, 0xFF00, 0x0001)}
        << QStringList{kMouse + "|1|2", kBoot + "|ff00|aa55", kSdk + "|ff00|1"} << 3;

    // These three fail at successive steps: before the open, at the open, and after it. The last
    // one has a handle that must still be closed.
    FakeDevice noId = device(QStringLiteral("HID\\VID_0001&PID_0002\\1"));
    noId.idReadable = false;
    FakeDevice closed = device(QStringLiteral("HID\\VID_0003&PID_0004\\2"));
    closed.opens = false;
    FakeDevice noCaps = device(QStringLiteral("HID\\VID_0005&PID_0006\\3"));
    noCaps.hasCaps = false;
    QTest::newRow("unreadable ID skipped, not opened")
        << QList<FakeDevice>{noId, device(kSdk)} << QStringList{kSdk + "|ff00|55aa"} << 1;
    QTest::newRow("interface that does not open skipped")
        << QList<FakeDevice>{device(kSdk), closed} << QStringList{kSdk + "|ff00|55aa"} << 2;
    QTest::newRow("no preparsed data: skipped and closed")
        << QList<FakeDevice>{noCaps, device(kBoot, 0xFF00, 0xAA55)}
        << QStringList{kBoot + "|ff00|aa55"} << 2;
    // noId has no path to open, so the three devices make two attempts, one of them successful.
    QTest::newRow("every device failing")
        << QList<FakeDevice>{noId, closed, noCaps} << QStringList{} << 2;
}

void TestHidClassBackend::enumerate() {
    QFETCH(QList<FakeDevice>, devices);
    QFETCH(QStringList, listed);
    QFETCH(int, opened);

    auto api = std::make_shared<FakeHidClass>();
    api->devices = devices;
    HidClassBackend backend(api);
    const QList<HidInterfaceInfo> found = backend.enumerate();

    QStringList got;
    for (const HidInterfaceInfo &info : found) {
        // Base 16 without padding prints 0x0001 as "1" and 0xFF00 as "ff00", the form the rows
        // use.
        got << QStringLiteral("%1|%2|%3")
                   .arg(info.instanceId)
                   .arg(info.usagePage, 0, 16)
                   .arg(info.usage, 0, 16);
        // The path the backend opens later is the one it examined.
        QCOMPARE(info.path, QStringLiteral("\\\\?\\") +
                                info.instanceId.toUpper().replace('\\', '#') +
                                "#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    }
    QCOMPARE(got, listed);
    QCOMPARE(api->openedPaths.size(), opened);
    QCOMPARE(api->setsOpened, 1);
    QCOMPARE(api->setsClosed, 1);
    QCOMPARE(api->callsOutsideSet, 0);
    // The walk opens interfaces to examine them and must close them again, including the one
    // without capabilities.
    QVERIFY(api->openHandles.isEmpty());
    QCOMPARE(api->badCloses, 0);

    // Nothing is cached: a second walk asks the system again.
    backend.enumerate();
    QCOMPARE(api->setsOpened, 2);
    QCOMPARE(api->setsClosed, 2);
}

void TestHidClassBackend::noDeviceSet() {
    auto api = std::make_shared<FakeHidClass>();
    api->devices = {device(kSdk)};
    api->setCreated = false;
    HidClassBackend backend(api);
    QVERIFY(backend.enumerate().isEmpty());
    // The device is present, so the empty result comes from the missing set alone, and a set that
    // was not created must not be closed.
    QCOMPARE(api->setsClosed, 0);
    QVERIFY(api->openedPaths.isEmpty());
}

void TestHidClassBackend::reportsAre257Bytes() {
    auto api = std::make_shared<FakeHidClass>();
    api->devices = {device(kSdk)};
    HidClassBackend backend(api);
    const QList<HidInterfaceInfo> found = backend.enumerate();
    QCOMPARE(found.size(), 1);
    {
        std::unique_ptr<HidHandle> handle = backend.open(found.first());
        QVERIFY(handle);
        QCOMPARE(api->openHandles.size(), 1);

        HidReport request = makeReport();
        // Bytes 1 and 256 mark both ends of the data, so a shifted or shortened report would not
        // compare equal.
        request[1] = 0xA5;
        request[256] = 0x77;
        QVERIFY(handle->sendOutputReport(request));
        // Byte 0 goes to the system as 0x00 whatever the caller left there.
        HidReport answer = makeReport(0xBB);
        // Set by hand, so the test does not depend on what makeReport puts into byte 0.
        answer[0] = 0xBB;
        QVERIFY(handle->getInputReport(answer));
        // The whole report is taken over from the system, byte 0 included.
        QCOMPARE(answer, api->answer);

        QCOMPARE(api->sentLengths, QList<quint32>{257});
        QCOMPARE(api->sent.value(0), request);
        QCOMPARE(api->receivedLengths, QList<quint32>{257});
        QCOMPARE(api->receiveByte0, QList<quint8>{0x00});
    }
    // The handle went out of scope with the block, and its destructor has to close the interface.
    QVERIFY(api->openHandles.isEmpty());
    QCOMPARE(api->badCloses, 0);
}

void TestHidClassBackend::failedReadLeavesTheReport() {
    auto api = std::make_shared<FakeHidClass>();
    api->devices = {device(kSdk)};
    api->receiveWorks = false;
    HidClassBackend backend(api);
    // value(0) gives an empty info when nothing was listed, so a broken walk fails at the QVERIFY
    // below instead of reading past the list.
    std::unique_ptr<HidHandle> handle = backend.open(backend.enumerate().value(0));
    QVERIFY(handle);
    // Part of a command answer is prepared before the read; a failed read
    // must not leave the fake's scribbles there.
    HidReport answer = makeReport(0xBB);
    QVERIFY(!handle->getInputReport(answer));
    // Byte 0 is covered too. The system sees 0x00 there, yet the caller's report must come back
    // unchanged, so preparing the read may not leave a trace in it.
    QCOMPARE(answer, makeReport(0xBB));
}

// The error text is the name of the failed call, a colon and the system's own text. The read comes
// second and must replace the message left by the send.
void TestHidClassBackend::failuresNameTheCall() {
    auto api = std::make_shared<FakeHidClass>();
    api->devices = {device(kSdk)};
    api->sendWorks = false;
    api->receiveWorks = false;
    HidClassBackend backend(api);
    std::unique_ptr<HidHandle> handle = backend.open(backend.enumerate().value(0));
    QVERIFY(handle);
    QVERIFY(!handle->sendOutputReport(makeReport()));
    QCOMPARE(handle->lastError(), QStringLiteral("HidD_SetOutputReport: The device is gone."));
    HidReport answer = makeReport();
    QVERIFY(!handle->getInputReport(answer));
    QCOMPARE(handle->lastError(), QStringLiteral("HidD_GetInputReport: The device is gone."));
}

void TestHidClassBackend::openFailsCleanly() {
    auto api = std::make_shared<FakeHidClass>();
    HidClassBackend backend(api);
    HidInterfaceInfo gone;
    gone.instanceId = kSdk;
    gone.path =
        QStringLiteral("\\\\?\\HID#VID_8888&PID_1234#GONE#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    QVERIFY(!backend.open(gone));
    QCOMPARE(api->openedPaths, QStringList{gone.path});
    // A failed open returns null, and null must not be passed on to closeInterface.
    QCOMPARE(api->handlesClosed, 0);
}

// An operation's handle holds the interface's lock until it closes: a second
// one is refused with the holder's name, a monitor's probe is not, and an
// interface that does not open gives its lock back at once.
void TestHidClassBackend::ownedInterfaceHasOneOwner() {
    auto api = std::make_shared<FakeHidClass>();
    FakeDevice closed = device(QStringLiteral("HID\\VID_0003&PID_0004\\2"));
    closed.opens = false;
    api->devices = {device(kSdk), closed};
    HidClassBackend backend(api);
    const QList<HidInterfaceInfo> listed = backend.enumerate();
    // The device that does not open is missing from the list, which is why its path is built by
    // hand further down.
    QCOMPARE(listed.size(), 1);
    HidInterfaceInfo info = listed.value(0);
    QString owner;
    std::unique_ptr<HidHandle> first = backend.openOwned(info, &owner);
    QVERIFY(first);
    QVERIFY(owner.isEmpty());
    // The same interface in another spelling of its path.
    HidInterfaceInfo shouted = info;
    // Upper-casing changes the GUID at the end, the one part in lower case. The fake would not
    // open this spelling, but the holder's name in owner shows that the lock refused it first.
    shouted.path = info.path.toUpper();
    QVERIFY(!backend.openOwned(shouted, &owner));
    QCOMPARE(owner, QStringLiteral("velquist-cli (process 7)"));
    // A plain open works while first holds the lock. The temporary handle closes at the end of the
    // statement.
    QVERIFY(backend.open(info));
    first.reset();
    QVERIFY(api->locks.isEmpty());
    // The lock can be taken again after the release. This handle is a temporary too, so its lock
    // is back before the sizes are checked below.
    QVERIFY(backend.openOwned(info, &owner));

    HidInterfaceInfo gone;
    gone.path = FakeHidClass::expectedPath(closed.instanceId);
    // Nobody holds this path, so the lock is granted and the open then fails. Without a release on
    // that way out, locks would keep one entry.
    QVERIFY(!backend.openOwned(gone, &owner));
    QCOMPARE(api->locks.size(), 0);
    QCOMPARE(api->badCloses, 0);
}

// A place is the PCI addresses joined by dots, a dash, then the hub ports joined by dots. An empty
// place means that the path was not understood.
void TestHidClassBackend::placeFromLocationPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("place");
    QTest::newRow("device on a root port") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"
                                           << "1400-2";
    QTest::newRow("behind a hub") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"
                                  << "1400-2.3";
    // USBMI names one interface of a device. Leaving it out gives the interfaces of one device the
    // same place.
    QTest::newRow("an interface: its device's place")
        << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)"
        << "1400-2.3";
    QTest::newRow("port numbers as numbers") << "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(12)"
                                             << "1400-12";
    // Root numbers other than 0 are spelled out: PCIROOT(1) becomes the prefix "r1." and
    // USBROOT(1) the suffix ":1". With 0 in both, as in the rows above, they are left out.
    QTest::newRow("controller behind a bridge, second root")
        << "PCIROOT(1)#PCI(1C00)#PCI(0000)#USBROOT(1)#USB(4)"
        << "r1.1C00.0000:1-4";
    QTest::newRow("the ACPI spelling: not taken")
        << "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)"
        << "";
    QTest::newRow("not USB") << "PCIROOT(0)#PCI(1F02)"
                             << "";
    // PCI(1400 lacks its closing bracket. The whole path is dropped, even though the USB part
    // after it is readable.
    QTest::newRow("broken") << "PCIROOT(0)#PCI(1400#USBROOT(0)#USB(2)"
                            << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestHidClassBackend::placeFromLocationPath() {
    QFETCH(QString, path);
    QFETCH(QString, place);
    QCOMPARE(usbPlaceFromLocationPath(path), place);
}

// The place comes from the first of the device's location paths that is a
// USB one; a device without any has none.
void TestHidClassBackend::enumerationNamesThePlace() {
    auto api = std::make_shared<FakeHidClass>();
    FakeDevice placed = device(kSdk);
    // The ACPI spelling stands first and yields no place, so the walk has to go on to the second
    // path.
    placed.locationPaths = QStringList{"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)",
                                       "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)"};
    api->devices = {placed, device(kBoot, 0xFF00, 0xAA55)};
    HidClassBackend backend(api);
    const QList<HidInterfaceInfo> listed = backend.enumerate();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.at(0).location, QStringLiteral("1400-2.3"));
    // A device without location paths is still listed, just with an empty place.
    QCOMPARE(listed.at(1).location, QString());
}

// A handle keeps the system calls it needs alive.
void TestHidClassBackend::handleOutlivesTheBackend() {
    auto api = std::make_shared<FakeHidClass>();
    api->devices = {device(kSdk)};
    std::unique_ptr<HidHandle> handle;
    {
        HidClassBackend backend(api);
        // The backend is destroyed at the end of this block, so the send and the close below have
        // to work through what the handle itself holds.
        handle = backend.open(backend.enumerate().value(0));
    }
    QVERIFY(handle);
    QVERIFY(handle->sendOutputReport(makeReport()));
    handle.reset();
    QVERIFY(api->openHandles.isEmpty());
}

// Runs the tests without creating an application object; nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestHidClassBackend)
#include "tst_hidclassbackend.moc"
