#include "hid/linux/hidrawbackend.h"

#include "hid/linux/reportdescriptor.h"

#include <QDir>
#include <QRegularExpression>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Both arrived in Linux 5.11; older headers lack them, older kernels reject
// them (see sendOutputReport).
#ifndef HIDIOCGINPUT
#define HIDIOCGINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, len)
#endif
#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif

namespace velquist {

namespace {

// Report descriptors are at most 4096 bytes (HID_MAX_DESCRIPTOR_SIZE) and
// uevents far smaller; anything bigger is not a HID device's attribute.
constexpr qint64 kMaxAttributeSize = 64 * 1024;

std::optional<QByteArray> readAttribute(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    QByteArray data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || data.size() + n > kMaxAttributeSize) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        data.append(chunk, int(n));
    }
    ::close(fd);
    return data;
}

struct HidId {
    quint32 bus = 0;
    quint32 vendor = 0;
    quint32 product = 0;
};

// HID_ID=0003:00008888:00001234 (bus:vendor:product, hex).
std::optional<HidId> parseHidId(const QByteArray &uevent) {
    static const QByteArray kKey = QByteArrayLiteral("HID_ID=");
    for (const QByteArray &line : uevent.split('\n')) {
        if (!line.startsWith(kKey)) {
            continue;
        }
        const QList<QByteArray> fields = line.mid(kKey.size()).trimmed().split(':');
        if (fields.size() != 3) {
            return std::nullopt;
        }
        HidId id;
        quint32 *targets[3] = {&id.bus, &id.vendor, &id.product};
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            *targets[i] = fields[i].toUInt(&ok, 16);
            if (!ok || fields[i].isEmpty()) {
                return std::nullopt;
            }
        }
        return id;
    }
    return std::nullopt;
}

QString upperHex(quint32 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// hidraw2 sorts before hidraw10.
QList<QPair<int, QString>> listNodes(const QString &classDir) {
    static const QRegularExpression kNodeName(QStringLiteral("^hidraw(\\d+)$"));
    QList<QPair<int, QString>> nodes;
    const QStringList names =
        QDir(classDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QRegularExpressionMatch m = kNodeName.match(name);
        bool ok = false;
        const int number = m.hasMatch() ? m.captured(1).toInt(&ok) : 0;
        if (ok) {
            nodes.append({number, name});
        }
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

QString osError(const char *operation, int error) {
    return QStringLiteral("%1: %2").arg(QLatin1String(operation),
                                        QString::fromLocal8Bit(std::strerror(error)));
}

class HidrawHandle : public HidHandle {
public:
    explicit HidrawHandle(int fd) : fd_(fd) {}
    ~HidrawHandle() override { ::close(fd_); }
    HidrawHandle(const HidrawHandle &) = delete;
    HidrawHandle &operator=(const HidrawHandle &) = delete;

    bool sendOutputReport(const HidReport &report) override {
        HidReport buffer = report;
        int rc;
        do {
            rc = ::ioctl(fd_, HIDIOCSOUTPUT(kReportSize), buffer.data());
        } while (rc < 0 && errno == EINTR);
        if (rc >= 0) {
            return true;
        }
        // Kernels before 5.11 answer an unknown hidraw ioctl with EINVAL (ENOTTY
        // where the fd is no hidraw node at all); write() sends the same output
        // report there.
        if (errno != EINVAL && errno != ENOTTY) {
            error_ = osError("ioctl (HIDIOCSOUTPUT)", errno);
            return false;
        }
        ssize_t written;
        do {
            written = ::write(fd_, buffer.data(), buffer.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            error_ = osError("write", errno);
            return false;
        }
        if (written != kReportSize) {
            error_ = QStringLiteral("write: %1 of %2 bytes sent").arg(written).arg(kReportSize);
            return false;
        }
        return true;
    }

    bool getInputReport(HidReport &report) override {
        HidReport buffer = report;
        buffer[0] = 0x00;
        int rc;
        do {
            rc = ::ioctl(fd_, HIDIOCGINPUT(kReportSize), buffer.data());
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            error_ = osError("ioctl (HIDIOCGINPUT)", errno);
            return false;
        }
        // A shorter answer leaves the tail as the caller prepared it, so a
        // missing byte shows up as the caller's fill rather than as stale data.
        std::copy_n(buffer.begin(), std::min(rc, kReportSize), report.begin());
        return true;
    }

    QString lastError() const override { return error_; }

private:
    int fd_;
    QString error_;
};

}  // namespace

HidrawBackend::HidrawBackend(const QString &sysRoot, const QString &devRoot)
    : sysRoot_(sysRoot), devRoot_(devRoot) {}

QList<HidInterfaceInfo> HidrawBackend::enumerate() {
    QList<HidInterfaceInfo> result;
    const QString classDir = sysRoot_ + QStringLiteral("/class/hidraw");
    for (const auto &node : listNodes(classDir)) {
        if (auto info = describeNode(classDir + QLatin1Char('/') + node.second)) {
            result.append(*info);
        }
    }
    return result;
}

std::optional<HidInterfaceInfo> HidrawBackend::describeNode(const QString &node) const {
    const QString deviceDir = node + QStringLiteral("/device");
    const auto uevent = readAttribute(deviceDir + QStringLiteral("/uevent"));
    if (!uevent) {
        return std::nullopt;
    }
    const auto id = parseHidId(*uevent);
    if (!id) {
        return std::nullopt;
    }
    const auto descriptor = readAttribute(deviceDir + QStringLiteral("/report_descriptor"));
    if (!descriptor) {
        return std::nullopt;
    }
    const auto usage = parseTopLevelUsage(*descriptor);
    if (!usage) {
        return std::nullopt;
    }
    // In sysfs `device` is a link to the HID device directory, whose name
    // (0003:8888:1234.0007) tells the devices apart.
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(deviceDir).constData(), resolved)) {
        return std::nullopt;
    }
    const QString nodeName = node.section(QLatin1Char('/'), -1);
    const QString deviceName = QFile::decodeName(resolved).section(QLatin1Char('/'), -1);

    HidInterfaceInfo info;
    info.instanceId = QStringLiteral("HID\\VID_%1&PID_%2\\%3&%4")
                          .arg(upperHex(id->vendor), upperHex(id->product), nodeName.toUpper(),
                               deviceName.toUpper());
    info.path = devRoot_ + QLatin1Char('/') + nodeName;
    info.usagePage = usage->usagePage;
    info.usage = usage->usage;
    return info;
}

std::unique_ptr<HidHandle> HidrawBackend::open(const HidInterfaceInfo &info) {
    return openPath(info.path);
}

std::unique_ptr<HidHandle> HidrawBackend::openPath(const QString &path) {
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<HidrawHandle>(fd);
}

}  // namespace velquist
