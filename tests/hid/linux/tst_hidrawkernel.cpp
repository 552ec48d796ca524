// End to end through the kernel: a uhid device with the SDK_USB descriptor
// must show up in the real sysfs, open, take an output report and answer a
// GET_REPORT. Needs root and the uhid module; skipped elsewhere.
#include "descriptors.h"
#include "hid/linux/hidrawbackend.h"

#include <QtTest>

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace velquist;

namespace {

constexpr quint16 kBusVirtual = 0x06;  // keeps the test device apart from real USB ones

// The device side: records output reports and answers every GET_REPORT with
// a fixed report, on its own thread because HIDIOCGINPUT blocks until then.
class UhidDevice {
public:
    // A failed check or a skip leaves the test function early, so cleanup hangs on the destructor.
    // Without the join in destroy(), a still joinable std::thread would end the whole process.
    ~UhidDevice() { destroy(); }

    // On failure fd_ may be negative (the node did not open) or still open (the create event was
    // refused); destroy() copes with both. The descriptor has to fit into rd_data.
    bool create(const QByteArray &descriptor) {
        fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            return false;
        }
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::strcpy(reinterpret_cast<char *>(ev.u.create2.name), "Velquist uhid test");
        ev.u.create2.rd_size = quint16(descriptor.size());
        // Bus, vendor and product come back in the kernel's device name as 0006:8888:1234, which
        // findTestDevice() searches for. Change them in both places.
        ev.u.create2.bus = kBusVirtual;
        ev.u.create2.vendor = 0x8888;
        ev.u.create2.product = 0x1234;
        std::memcpy(ev.u.create2.rd_data, descriptor.constData(), descriptor.size());
        if (::write(fd_, &ev, sizeof ev) != ssize_t(sizeof ev)) {
            return false;
        }
        // Started after the create event is accepted, when fd_ is already set for serve().
        worker_ = std::thread([this] { serve(); });
        return true;
    }

    void destroy() {
        // A negative fd_ means nothing is open, which makes a second call harmless.
        if (fd_ < 0) {
            return;
        }
        // The worker must be gone before fd_ is closed, or serve() could poll a closed or reused
        // descriptor. With no events pending the join takes about 50 ms at most, the poll timeout.
        stop_ = true;
        if (worker_.joinable()) {
            worker_.join();
        }
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        (void)!::write(fd_, &ev, sizeof ev);
        ::close(fd_);
        fd_ = -1;
    }

    // Hands out a copy made under the lock, because the worker may replace lastOutput_ meanwhile.
    // Empty until an output report arrives.
    QByteArray lastOutput() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastOutput_;
    }

    // Used by the worker and by the final comparison, so both build the same bytes. The mark in
    // the last byte shows that the report arrived in full length.
    static HidReport answer() {
        HidReport r = makeReport(0x00);
        std::memcpy(r.data() + 1, "Z OK", 4);
        r[kReportSize - 1] = 0x7E;
        return r;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout brings the loop back to stop_; a blocking read with no event pending
            // would hang the join.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            uhid_event ev{};
            if (::read(fd_, &ev, sizeof ev) <= 0) {
                continue;
            }
            if (ev.type == UHID_OUTPUT) {
                std::lock_guard<std::mutex> lock(mutex_);
                lastOutput_ =
                    QByteArray(reinterpret_cast<const char *>(ev.u.output.data), ev.u.output.size);
            } else if (ev.type == UHID_GET_REPORT) {
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                // The kernel pairs a reply with the waiting request by this id.
                reply.u.get_report_reply.id = ev.u.get_report.id;
                reply.u.get_report_reply.err = 0;
                reply.u.get_report_reply.size = kReportSize;
                const HidReport r = answer();
                std::memcpy(reply.u.get_report_reply.data, r.data(), kReportSize);
                (void)!::write(fd_, &reply, sizeof reply);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::mutex mutex_;
    QByteArray lastOutput_;
};

// The trailing dot ends the product number in the match. The node is checked as well, since the
// sysfs entry can be there before /dev has the file.
std::optional<HidInterfaceInfo> findTestDevice() {
    for (const HidInterfaceInfo &info : HidrawBackend().enumerate()) {
        if (info.instanceId.contains(QLatin1String("&0006:8888:1234.")) &&
            QFile::exists(info.path)) {
            return info;
        }
    }
    return std::nullopt;
}

}  // namespace

class TestHidrawKernel : public QObject {
    Q_OBJECT
private slots:
    void reportsThroughUhid();
};

void TestHidrawKernel::reportsThroughUhid() {
    UhidDevice device;
    if (!device.create(testdescriptors::vendorSdkUsb())) {
        QSKIP("/dev/uhid cannot be used here (needs root and the uhid module)");
    }
    // The kernel sets the device up after create() has returned, so the lookup is repeated for up
    // to 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(findTestDevice().has_value(), 5000);
    const HidInterfaceInfo info = *findTestDevice();
    QCOMPARE(info.usagePage, quint16(0xFF00));
    QCOMPARE(info.usage, quint16(0x55AA));
    QVERIFY(info.instanceId.startsWith(QLatin1String("HID\\VID_8888&PID_1234\\HIDRAW")));

    HidrawBackend backend;
    auto handle = backend.open(info);
    QVERIFY(handle != nullptr);

    HidReport request = makeReport(0x00);
    std::memcpy(request.data() + 1, "ABC", 3);
    QVERIFY2(handle->sendOutputReport(request), qPrintable(handle->lastError()));
    const QByteArray sent(reinterpret_cast<const char *>(request.data()), kReportSize);
    // The worker stores the report on its own thread, hence the retry. Length and all bytes must
    // match, byte 0 included.
    QTRY_COMPARE_WITH_TIMEOUT(device.lastOutput(), sent, 5000);

    // The 0xBB filling differs from answer(), so bytes that the read left untouched would show up.
    HidReport answer = makeReport(0xBB);
    QVERIFY2(handle->getInputReport(answer), qPrintable(handle->lastError()));
    QCOMPARE(answer, UhidDevice::answer());
}

QTEST_GUILESS_MAIN(TestHidrawKernel)
#include "tst_hidrawkernel.moc"
