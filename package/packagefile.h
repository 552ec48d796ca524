// The firmware package file (.ZKA / .ZKAX): an opaque body, its CRC-16/XMODEM
// stored low byte first, and two trailing bytes nobody checks. The import
// checks size and CRC and keeps the file whole as the PackageImage.
#pragma once

#include "hid/logpane.h"
#include "protocol/fields.h"
#include "protocol/operator.h"

#include <QByteArray>

class QIODevice;

namespace velquist {

constexpr qint64 kMinPackageSize = 256;
constexpr qint64 kMaxPackageSize = 16777216;

// The imported package: the whole file, trailing CRC and last two bytes included.
struct PackageImage {
    QByteArray data;
    QString fileName;  // the imported file's name, for the production record
    quint32 size() const { return quint32(data.size()); }
    bool isEmpty() const { return data.isEmpty(); }
};

enum class PackageStatus { Valid, Cancelled, Busy, OpenFailed, BadSize, ShortRead, CrcMismatch };

struct PackageCheck {
    PackageStatus status = PackageStatus::OpenFailed;
    qint64 fileSize = 0;
    quint16 computedCrc = 0;
    quint16 storedCrc = 0;  // meaningful once the whole file was read
    QByteArray data;        // the file, only when status is Valid
};

// Size, read and CRC checks of an opened device (one read of exactly its size).
PackageCheck checkPackage(QIODevice &file);
// Opens `path` read-only and checks it.
PackageCheck checkPackageFile(const QString &path);

// The box text for a failed check; empty for Valid and Cancelled.
QString packageFailureText(PackageStatus status);

// Holds the PackageImage. While an upgrade sends it, the store is locked and
// an import is refused, so the bytes in flight are never replaced.
class PackageStore {
public:
    const PackageImage &image() const { return image_; }
    bool locked() const { return locks_ > 0; }

    // Fails (and changes nothing) while locked.
    bool replace(const QByteArray &data, const QString &fileName = {});
    bool clear() { return replace(QByteArray()); }

    class Lock {
    public:
        explicit Lock(PackageStore &s) : s_(s) { ++s_.locks_; }
        ~Lock() { --s_.locks_; }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        PackageStore &s_;
    };

private:
    PackageImage image_;
    int locks_ = 0;
};

extern const char *const kImportBusyText;

// The import button: file dialog, path into `pathField` as soon as one is
// picked, then importPackageFile. Refused with a box while an upgrade runs.
PackageStatus importPackage(PackageStore &store, Operator &op, LogPane &pane, TextField &pathField);
// The import after the dialog. A failed open keeps the package held before;
// a failed size, read or CRC check leaves no package.
PackageStatus importPackageFile(PackageStore &store, Operator &op, LogPane &pane,
                                const QString &path);

}  // namespace velquist
