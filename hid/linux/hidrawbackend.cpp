#include "hid/linux/hidrawbackend.h"

#include "hid/linux/reportdescriptor.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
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

// Reads `name` below the open directory `dir`. A read that stops short of a
// page boundary has reached the end (sysfs hands out an attribute of up to a
// page in one read), so a uevent or a descriptor costs open, read, close.
std::optional<QByteArray> readAttributeAt(int dir, const char *name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    constexpr int kPage = 4096;
    QByteArray data(kPage, Qt::Uninitialized);
    int size = 0;
    for (;;) {
        if (size == data.size()) {
            if (size > kMaxAttributeSize) {
                break;
            }
            data.resize(size + kPage);
        }
        const ssize_t n = ::read(fd, data.data() + size, size_t(data.size() - size));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        size += int(n);
        if (n == 0 || size % kPage != 0) {
            break;
        }
    }
    ::close(fd);
    if (size > kMaxAttributeSize) {
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

struct HidId {
    quint32 bus = 0;
    quint32 vendor = 0;
    quint32 product = 0;
};

// The value of the first `KEY=` line of a uevent, without surrounding
// blanks; nothing when no line has that key.
std::optional<QByteArray> ueventValue(const QByteArray &uevent, const QByteArray &key) {
    for (int from = 0; from <= uevent.size();) {
        int end = uevent.indexOf('\n', from);
        if (end < 0) {
            end = uevent.size();
        }
        const int lineStart = from;
        from = end + 1;
        if (end - lineStart < key.size() ||
            memcmp(uevent.constData() + lineStart, key.constData(), size_t(key.size())) != 0) {
            continue;
        }
        const int valueStart = lineStart + key.size();
        return uevent.mid(valueStart, end - valueStart).trimmed();
    }
    return std::nullopt;
}

// HID_ID=0003:00008888:00001234 (bus:vendor:product, hex).
std::optional<HidId> parseHidId(const QByteArray &uevent) {
    const auto value = ueventValue(uevent, QByteArrayLiteral("HID_ID="));
    if (!value) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = value->split(':');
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

QString upperHex(quint32 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// The number of a class entry named hidraw<decimal digits>, else -1.
int nodeNumber(const char *name) {
    static const char kPrefix[] = "hidraw";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0 || name[kPrefixLength] == '\0') {
        return -1;
    }
    qint64 number = 0;
    for (const char *p = name + kPrefixLength; *p; ++p) {
        if (*p < '0' || *p > '9' || number > INT_MAX / 10) {
            return -1;
        }
        number = number * 10 + (*p - '0');
    }
    return number <= INT_MAX ? int(number) : -1;
}

// The entries of the open class directory, hidraw2 before hidraw10. `dir`
// stays open: the caller reads each node's attributes relative to it.
QList<QPair<int, QByteArray>> listNodes(int dir) {
    QList<QPair<int, QByteArray>> nodes;
    const int listFd = ::dup(dir);
    DIR *listing = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!listing) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return nodes;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const int number = nodeNumber(entry->d_name);
        if (number >= 0) {
            nodes.append({number, QByteArray(entry->d_name)});
        }
    }
    ::closedir(listing);
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

struct DeviceLink {
    bool found = false;
    QString name;
    // The kernel names each HID device bus:vendor:product.sequence, the
    // sequence counting up from boot: a name read from the link stands for one
    // device, whose HID_ID and report descriptor never change.
    bool unique = false;
};

// In sysfs `device` is a link to the HID device directory, whose name
// (0003:8888:1234.0007) tells the devices apart: the last part of the link's
// target, read in one call. Where `device` is a directory of its own, its name
// is what the path resolves to; anything else unusual is resolved in full.
DeviceLink readDeviceLink(int classDir, const QByteArray &deviceDir) {
    DeviceLink link;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(classDir, deviceDir.constData(), target, sizeof target);
    if (n < 0) {
        if (errno == EINVAL) {
            link.found = true;
            link.name = QStringLiteral("device");
        }
        return link;
    }
    if (n < ssize_t(sizeof target)) {
        const QByteArray path(target, int(n));
        const QByteArray last = path.mid(path.lastIndexOf('/') + 1);
        if (!last.isEmpty() && last != "." && last != "..") {
            link.found = true;
            link.name = QFile::decodeName(last);
            link.unique = true;
            return link;
        }
    }
    // A target that ends in a dot or a slash, or is cut short: resolve the
    // whole path.
    char path[PATH_MAX];
    const int len =
        std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", classDir, deviceDir.constData());
    char resolved[PATH_MAX];
    if (len > 0 && len < int(sizeof path) && ::realpath(path, resolved)) {
        link.found = true;
        link.name = QFile::decodeName(resolved).section(QLatin1Char('/'), -1);
    }
    return link;
}

// The USB port path of a hidraw class entry ("1-2.3"): the last USB device
// (bus-port.port…) on the way to it in sysfs; empty for a device not on USB.
QString usbPortPath(int classDir, const QByteArray &node) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(classDir, node.constData(), target, sizeof target);
    if (n <= 0 || n >= ssize_t(sizeof target))
        return QString();
    QString port;
    for (const QByteArray &part : QByteArray(target, int(n)).split('/')) {
        const int dash = part.indexOf('-');
        if (dash <= 0 || part.contains(':'))
            continue;
        bool digits = true;
        for (int i = 0; i < part.size() && digits; ++i)
            digits = i == dash || std::isdigit(uchar(part[i])) || (i > dash && part[i] == '.');
        if (digits && dash + 1 < part.size())
            port = QString::fromLatin1(part);
    }
    return port;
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
    // The monitor enumerates twice a second, over nodes that rarely change:
    // one open class directory, node paths relative to it, and per node one
    // read of its `device` link. Only a node that is new, or now belongs to
    // another HID device, has its uevent and report descriptor read.
    QList<HidInterfaceInfo> result;
    const QByteArray classDir = QFile::encodeName(sysRoot_ + QStringLiteral("/class/hidraw"));
    const int dir = ::open(classDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::lock_guard<std::mutex> lock(knownMutex_);
    QHash<QByteArray, KnownNode> seen;
    if (dir < 0) {
        known_.clear();
        return result;
    }
    for (const auto &node : listNodes(dir)) {
        const QByteArray deviceDir = node.second + "/device";
        const DeviceLink link = readDeviceLink(dir, deviceDir);
        if (!link.found) {
            continue;
        }
        const auto it = known_.constFind(node.second);
        if (link.unique && it != known_.cend() && it->device == link.name) {
            result.append(it->info);
            seen.insert(node.second, *it);
            continue;
        }
        if (auto info = describeNode(dir, node.second, link.name)) {
            result.append(*info);
            if (link.unique) {
                seen.insert(node.second, KnownNode{link.name, *info});
            }
        }
    }
    ::close(dir);
    known_ = std::move(seen);
    return result;
}

std::optional<HidInterfaceInfo> HidrawBackend::describeNode(int classDir, const QByteArray &node,
                                                            const QString &deviceName) const {
    const QByteArray deviceDir = node + "/device";
    const auto uevent = readAttributeAt(classDir, (deviceDir + "/uevent").constData());
    if (!uevent) {
        return std::nullopt;
    }
    const auto id = parseHidId(*uevent);
    if (!id) {
        return std::nullopt;
    }
    const auto descriptor =
        readAttributeAt(classDir, (deviceDir + "/report_descriptor").constData());
    if (!descriptor) {
        return std::nullopt;
    }
    const auto usage = parseTopLevelUsage(*descriptor);
    if (!usage) {
        return std::nullopt;
    }
    const QString nodeName = QFile::decodeName(node);

    HidInterfaceInfo info;
    info.instanceId = QStringLiteral("HID\\VID_%1&PID_%2\\%3&%4")
                          .arg(upperHex(id->vendor), upperHex(id->product), nodeName.toUpper(),
                               deviceName.toUpper());
    info.path = devRoot_ + QLatin1Char('/') + nodeName;
    info.usagePage = usage->usagePage;
    info.usage = usage->usage;
    info.location = usbPortPath(classDir, node);
    if (info.location.isEmpty())
        info.location = QString::fromUtf8(
            ueventValue(*uevent, QByteArrayLiteral("HID_PHYS=")).value_or(QByteArray()));
    return info;
}

std::unique_ptr<HidHandle> HidrawBackend::open(const HidInterfaceInfo &info) {
    return openPath(info.path);
}

HidAccess HidrawBackend::checkAccess(const HidInterfaceInfo &info) {
    int fd;
    do {
        fd = ::open(QFile::encodeName(info.path).constData(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {false, QString::fromLocal8Bit(std::strerror(errno))};
    }
    ::close(fd);
    return {};
}

std::unique_ptr<HidHandle> HidrawBackend::openOwned(const HidInterfaceInfo &info, QString *owner) {
    int fd;
    do {
        fd = ::open(QFile::encodeName(info.path).constData(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (owner)
            *owner = error == EWOULDBLOCK ? lockHolder(info.path)
                                          : QString::fromLocal8Bit(std::strerror(error));
        return nullptr;
    }
    return std::make_unique<HidrawHandle>(fd);
}

QString lockHolder(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("another program");
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:1043 0 EOF"; a waiter's line has
    // "->" after the number.
    const QByteArray file = QStringLiteral("%1:%2:%3")
                                .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                                .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                                .arg(quint64(st.st_ino))
                                .toLatin1();
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return QStringLiteral("another program");
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f.value(1) != "FLOCK" || f.value(5) != file)
            continue;
        const QByteArray pid = f.value(4);
        QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid)));
        // A lock outlives its taker when a child inherited the descriptor.
        if (!comm.open(QIODevice::ReadOnly))
            break;
        return QStringLiteral("%1 (process %2)")
            .arg(QString::fromLocal8Bit(comm.readAll().trimmed()), QString::fromLatin1(pid));
    }
    return QStringLiteral("another program");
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
