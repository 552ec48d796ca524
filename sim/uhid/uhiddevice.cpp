/*
 * Puts a device model behind a /dev/uhid handle. create() opens the handle and writes a create
 * event built from the model's info. After that, each serveOne() call reads one kernel event, lets
 * uhidAnswer() turn it into calls on the model, and writes back the reply if there is one. The
 * handle fd_ is the state that links these calls: it is -1 while no device exists, and a failed
 * read or write in serveOne() brings it back there through destroy().
 */
#include "sim/uhid/uhiddevice.h"

#include "hid/interfaces.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velquist {

namespace {

constexpr quint16 kBusUsb = 0x03;

QString osError(const char *operation, int error) {
    return QStringLiteral("%1: %2").arg(QLatin1String(operation),
                                        QString::fromLocal8Bit(std::strerror(error)));
}

// The kernel hands reports over with the report ID first, as hidraw has them.
HidReport reportFrom(const quint8 *data, int size) {
    // A short report keeps makeReport's contents in its tail, and a longer one is cut: 64 bytes
    // from the kernel set bytes 0 to 63 only.
    HidReport report = makeReport(0x00);
    std::copy_n(data, std::min(size, kReportSize), report.begin());
    return report;
}

bool writeEvent(int fd, const uhid_event &event) {
    ssize_t n;
    do {
        n = ::write(fd, &event, sizeof event);
    } while (n < 0 && errno == EINTR);
    // One write carries one whole event, so a partial count is a failure and the rest is not sent
    // separately.
    return n == ssize_t(sizeof event);
}

void copyName(__u8 *target, size_t capacity, const QByteArray &text) {
    // Copies at most capacity - 1 bytes and adds no terminator itself: the target must already be
    // zeroed, as uhidCreateEvent() does with event{}. A 128-byte field takes up to 127 bytes of
    // text.
    std::memcpy(target, text.constData(), std::min(size_t(text.size()), capacity - 1));
}

}  // namespace

QByteArray uhidReportDescriptor(quint16 usagePage, quint16 usage) {
    // Two-byte item values go low byte first: usage page 0xFF00 becomes 06 00 FF, and the count 00
    // 01 is 0x0100 = 256. The logical maximum uses the two-byte form because it is signed, and a
    // lone FF would mean -1.
    const unsigned char bytes[] = {
        0x06,
        quint8(usagePage),
        quint8(usagePage >> 8),  // Usage Page
        0x0A,
        quint8(usage),
        quint8(usage >> 8),  // Usage
        0xA1,
        0x01,  // Collection (Application)
        0x09,
        0x01,  //   Usage (0x01)
        0x15,
        0x00,  //   Logical Minimum (0)
        0x26,
        0xFF,
        0x00,  //   Logical Maximum (255)
        0x75,
        0x08,  //   Report Size (8)
        0x96,
        0x00,
        0x01,  //   Report Count (256)
        0x81,
        0x02,  //   Input (Data, Var, Abs)
        0x09,
        0x01,  //   Usage (0x01)
        0x96,
        0x00,
        0x01,  //   Report Count (256)
        0x91,
        0x02,  //   Output (Data, Var, Abs)
        0xC0,  // End Collection
    };
    // The length is passed explicitly because the array contains zero bytes, where a plain string
    // conversion would stop.
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

uhid_event uhidCreateEvent(const HidInterfaceInfo &info, const QString &name) {
    uhid_event event{};
    event.type = UHID_CREATE2;
    auto &c = event.u.create2;
    copyName(c.name, sizeof c.name, name.toUtf8());
    // The instance ID makes a stable serial, so two interfaces stay apart.
    copyName(c.uniq, sizeof c.uniq, info.instanceId.section(QLatin1Char('\\'), -1).toUtf8());
    // Where it is plugged in, as the kernel's HID_PHYS: the station's port.
    copyName(c.phys, sizeof c.phys, info.location.toUtf8());
    const QByteArray descriptor = uhidReportDescriptor(info.usagePage, info.usage);
    // The kernel parses only rd_size bytes of rd_data, here 30, so the size must follow any change
    // to the descriptor.
    c.rd_size = quint16(descriptor.size());
    std::memcpy(c.rd_data, descriptor.constData(), size_t(descriptor.size()));
    const VidPid ids = parseVidPid(info.instanceId);
    c.bus = kBusUsb;
    c.vendor = ids.vendorId;
    c.product = ids.productId;
    return event;
}

std::optional<uhid_event> uhidAnswer(SimDeviceModel &model, const uhid_event &event) {
    switch (event.type) {
        case UHID_OUTPUT:
            model.acceptOutput(reportFrom(event.u.output.data, event.u.output.size));
            return std::nullopt;
        case UHID_SET_REPORT: {
            const auto &request = event.u.set_report;
            const bool taken = model.acceptOutput(reportFrom(request.data, request.size));
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            // The kernel matches a reply to the waiting request by this id, so it is copied back
            // unchanged. A refused report still gets a reply, with EIO, so that the requester need
            // not wait for a timeout.
            reply.u.set_report_reply.id = request.id;
            reply.u.set_report_reply.err = taken ? 0 : EIO;
            return reply;
        }
        case UHID_GET_REPORT: {
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            auto &r = reply.u.get_report_reply;
            r.id = event.u.get_report.id;
            HidReport answer = makeReport(0x00);
            // The two state checks come first, so produceInput() is not called on a model that is
            // unplugged or pulled.
            if (!model.unplugged() && !model.pulled() && model.produceInput(answer)) {
                r.err = 0;
                r.size = kReportSize;
                std::copy(answer.begin(), answer.end(), r.data);
            } else {
                // No answer to read: the kernel's HIDIOCGINPUT fails at once
                // instead of waiting out its own timeout.
                r.err = EIO;
            }
            return reply;
        }
        default:
            // START, STOP, OPEN, CLOSE: nothing to say.
            return std::nullopt;
    }
}

// Only a reference to the model is kept, so the model must outlive this object.
UhidDevice::UhidDevice(SimDeviceModel &model, const QString &name) : model_(model), name_(name) {}

UhidDevice::~UhidDevice() {
    destroy();
}

bool UhidDevice::create(QString *error) {
    // A repeated call replaces the device: the old handle is closed before a new one is opened.
    destroy();
    int fd;
    do {
        // O_CLOEXEC keeps the handle out of programs started from here; an inherited copy would
        // keep the kernel device alive after close().
        fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = osError("open /dev/uhid", errno);
        return false;
    }
    if (!writeEvent(fd, uhidCreateEvent(model_.info, name_))) {
        *error = osError("write UHID_CREATE2", errno);
        ::close(fd);
        return false;
    }
    // Stored only once the create event is written, so after a failure fd_ stays -1 and
    // isCreated() is false.
    fd_ = fd;
    return true;
}

void UhidDevice::destroy() {
    if (fd_ < 0) {
        return;
    }
    uhid_event event{};
    event.type = UHID_DESTROY;
    (void)writeEvent(fd_, event);  // closing destroys it as well
    ::close(fd_);
    // Makes the next destroy() a no-op, for example the destructor's after serveOne() has failed,
    // and prevents closing a descriptor number that has since been reused.
    fd_ = -1;
}

bool UhidDevice::serveOne(QString *error) {
    uhid_event event{};
    ssize_t n;
    do {
        n = ::read(fd_, &event, sizeof event);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        // Nothing was pending on a non-blocking handle: this counts as success and the device
        // stays.
        return true;
    }
    if (n <= 0) {
        *error = n < 0 ? osError("read /dev/uhid", errno) : QStringLiteral("read /dev/uhid: end");
        // Comes after *error is filled, because the write and close in destroy() can change errno.
        destroy();
        return false;
    }
    const std::optional<uhid_event> reply = uhidAnswer(model_, event);
    if (reply && !writeEvent(fd_, *reply)) {
        *error = osError("write /dev/uhid", errno);
        destroy();
        return false;
    }
    return true;
}

}  // namespace velquist
