// Creating and writing the files the program itself writes (journal, lock, temporary copies,
// record, transcript, pictures, state, created settings) so that a link or a FIFO that another
// user placed at one of their names can neither redirect the write nor hang it: the final name
// is never followed unless it is a link the running user (or root) owns, the open never
// blocks, anything but a regular file is refused, and new temporary files are created
// exclusively. A rewrite keeps the original's mode and owner.
// Header-only, like safefile.h, so that any module can use it without linking the settings
// library.
#pragma once

#include "settings/safefile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#endif
#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace velquist {

// How openForWriting treats what is already at the name.
enum class WriteMode {
    Append,     // kept, written at its end; created when missing
    Replace,    // emptied once it is known to be a regular file; created when missing
    CreateNew,  // must not exist: created exclusively
};

namespace safewrite_detail {

inline QString shown(const QString &path) {
    return QDir::toNativeSeparators(path);
}

#ifdef Q_OS_UNIX
// What a file of `mode` is, in words, when it is no place to write; empty for a regular file.
inline QString kindOfMode(mode_t mode) {
    if (S_ISLNK(mode))
        return QStringLiteral("it is a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device");
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    if (!S_ISREG(mode))
        return QStringLiteral("it is not a regular file");
    return QString();
}

// Why the thing at `native` (not followed) is no place to write, or empty when it is a regular
// file or nothing.
inline QString unsafeKind(const QByteArray &native) {
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return QString();
    return kindOfMode(st.st_mode);
}

inline void setReason(QString *reason, const QString &text) {
    if (reason)
        *reason = text;
}
#endif

}  // namespace safewrite_detail

// The text callers put in front of a refusal: "<path>: <reason>".
inline QString writeRefusalText(const QString &path, const QString &reason) {
    return QStringLiteral("%1: %2").arg(safewrite_detail::shown(path), reason);
}

// The path to write to for a file a person named (a list, a state file, the record, the
// transcript, a picture). A symbolic link there is followed only when the running user or
// root owns it, and then resolved to the file's real path, so that the lock, the side files
// and the rewrite all belong to the real file. False (and *reason) for a link another user
// owns or one that leads nowhere.
inline bool resolveOwnedLink(const QString &path, QString *resolved, QString *reason = nullptr) {
    *resolved = path;
#ifdef Q_OS_UNIX
    using namespace safewrite_detail;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        setReason(reason, QStringLiteral("it is a symbolic link owned by another user"));
        return false;
    }
    char real[PATH_MAX];
    if (!::realpath(native.constData(), real)) {
        setReason(reason, QStringLiteral("it is a symbolic link that leads nowhere (%1)")
                              .arg(qt_error_string(errno)));
        return false;
    }
    *resolved = QFile::decodeName(real);
#else
    Q_UNUSED(reason);
#endif
    return true;
}

#ifdef Q_OS_UNIX
// Opens `path` for writing without following a link at its name and without blocking, and only
// when it is (or is created as) a regular file; `mode` is the new file's permission bits.
// Returns the descriptor (blocking again, close-on-exec; readable too with `readToo`), or -1
// and *reason, which names what is in the way (a link, a FIFO, a device, a folder) in plain
// words.
inline int openForWriting(const QString &path, WriteMode how, QString *reason = nullptr,
                          mode_t mode = 0644, bool readToo = false) {
    using namespace safewrite_detail;
    const QByteArray native = QFile::encodeName(path);
    const int base = (readToo ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                     O_CLOEXEC | (how == WriteMode::Append ? O_APPEND : 0);
    // New files are created exclusively, so nothing placed at the name in between is opened;
    // an existing one is opened without O_CREAT.
    int fd = ::open(native.constData(), base | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST && how != WriteMode::CreateNew)
        fd = ::open(native.constData(), base);
    if (fd < 0) {
        const int error = errno;
        const QString kind = unsafeKind(native);
        setReason(reason, kind.isEmpty() ? qt_error_string(error) : kind);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setReason(reason, kindOfMode(st.st_mode));
        return -1;
    }
    if (how == WriteMode::Replace && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        setReason(reason, qt_error_string(errno));
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Creates the temporary file `temp` exclusively. A regular file the running user owns there is
// what a killed run left and is removed first; anything else (a link, a FIFO, another user's
// file) is refused.
inline int createTemporary(const QString &temp, QString *reason, mode_t mode) {
    using namespace safewrite_detail;
    const QByteArray native = QFile::encodeName(temp);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            const QString kind = unsafeKind(native);
            setReason(reason, kind.isEmpty() ? QStringLiteral("it belongs to another user") : kind);
            return -1;
        }
        ::unlink(native.constData());
    }
    return openForWriting(temp, WriteMode::CreateNew, reason, mode);
}

inline void syncFolderOf(const QString &path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
#endif

// Opens `file` for writing through openForWriting (QFile elsewhere). While open,
// file.fileName() is empty on Unix: Qt keeps no name for a file it was handed by descriptor.
inline bool openFileForWriting(QFile &file, const QString &path, WriteMode how,
                               QString *reason = nullptr) {
    file.close();
#ifdef Q_OS_UNIX
    const int fd = openForWriting(path, how, reason);
    if (fd < 0)
        return false;
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | (how == WriteMode::Append ? QIODevice::Append : QIODevice::NotOpen);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (reason)
            *reason = file.errorString();
        return false;
    }
    return true;
#else
#ifdef Q_OS_WIN
    // Appending: a handle that may only append, so that each write lands
    // whole at the end, also with other writers of the same file (workers'
    // links sharing a transcript, other programs), as O_APPEND does on Unix.
    if (how == WriteMode::Append) {
        const QString native = QDir::toNativeSeparators(path);
        const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()),
                                     FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const int fd = h == INVALID_HANDLE_VALUE
                           ? -1
                           : _open_osfhandle(reinterpret_cast<intptr_t>(h),
                                             _O_WRONLY | _O_APPEND | _O_BINARY);
        if (fd < 0) {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            if (reason)
                *reason = qt_error_string(-1);
            return false;
        }
        if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append,
                       QFileDevice::AutoCloseHandle)) {
            _close(fd);
            if (reason)
                *reason = file.errorString();
            return false;
        }
        return true;
    }
#endif
    file.setFileName(path);
    QIODevice::OpenMode mode = QIODevice::WriteOnly;
    if (how == WriteMode::Append)
        mode |= QIODevice::Append;
    else if (how == WriteMode::CreateNew)
        mode |= QIODevice::NewOnly;
    else
        mode |= QIODevice::Truncate;
    if (!file.open(mode)) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    return true;
#endif
}

// The temporary file replaceFileSafely uses for `path` (after any link is resolved).
inline QString temporaryPathFor(const QString &path) {
    return path + QStringLiteral(".velquist-new");
}

// Writes `content` to the temporary file of `path`, synced, and leaves it there; false (and
// *reason) when it cannot be created or written, in which case it is removed again.
inline bool writeTemporaryCopy(const QString &path, const QByteArray &content, QString *reason) {
#ifdef Q_OS_UNIX
    const QString temp = temporaryPathFor(path);
    const int fd = createTemporary(temp, reason, 0600);
    if (fd < 0) {
        if (reason)
            *reason = writeRefusalText(temp, *reason);
        return false;
    }
    bool ok = writeAllToFd(fd, content) && ::fsync(fd) == 0;
    if (!ok && reason)
        *reason = qt_error_string(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        if (reason)
            *reason = qt_error_string(errno);
    }
    if (!ok)
        ::unlink(QFile::encodeName(temp).constData());
    return ok;
#else
    QFile out(temporaryPathFor(path));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(content) != content.size() || !out.flush()) {
        if (reason)
            *reason = out.errorString();
        out.remove();
        return false;
    }
    return true;
#endif
}

// Replaces the file at `path` with `content`: a temporary file beside it, created exclusively,
// synced, given the original's mode and owner, renamed over it, and the folder synced. A link
// at `path` is followed only as resolveOwnedLink allows, so the link stays and its real file
// changes. False (and *reason) when the file was left as it was.
#ifdef Q_OS_UNIX
namespace safewrite_detail {

// Copies the extended attributes of the file at `from` (its ACL among them)
// onto `to`. Those of namespaces this user may not set (trusted, security)
// are left; an ACL that cannot be copied is a failure (*reason).
inline bool copyExtendedAttributes(const QByteArray &from, int to, QString *reason) {
    const int source = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0)
        return true;  // nothing to copy from: the mode was kept
    bool ok = true;
    QByteArray names(4096, '\0');
    ssize_t size = ::flistxattr(source, names.data(), size_t(names.size()));
    if (size < 0 && errno == ERANGE) {
        size = ::flistxattr(source, nullptr, 0);
        names.resize(int(qMax<ssize_t>(size, 0)));
        size = size > 0 ? ::flistxattr(source, names.data(), size_t(names.size())) : size;
    }
    for (const QByteArray &name : names.left(int(qMax<ssize_t>(size, 0))).split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t length = ::fgetxattr(source, name.constData(), nullptr, 0);
        if (length < 0)
            continue;
        QByteArray value(int(length), '\0');
        const ssize_t got = ::fgetxattr(source, name.constData(), value.data(), size_t(length));
        if (got < 0)
            continue;
        if (::fsetxattr(to, name.constData(), value.constData(), size_t(got), 0) != 0 &&
            name.startsWith("system.posix_acl")) {
            ok = false;
            if (reason)
                *reason = QStringLiteral("its access control list cannot be kept: %1")
                              .arg(qt_error_string(errno));
            break;
        }
    }
    ::close(source);
    return ok;
}

}  // namespace safewrite_detail
#endif

inline bool replaceFileSafely(const QString &path, const QByteArray &content, QString *reason) {
    QString real;
    if (!resolveOwnedLink(path, &real, reason)) {
        if (reason)
            *reason = writeRefusalText(path, *reason);
        return false;
    }
#ifdef Q_OS_UNIX
    using namespace safewrite_detail;
    const QByteArray native = QFile::encodeName(real);
    struct stat original {};
    const bool existed = ::lstat(native.constData(), &original) == 0;
    if (existed && !S_ISREG(original.st_mode)) {
        if (reason)
            *reason = writeRefusalText(real, unsafeKind(native));
        return false;
    }
    const QString temp = temporaryPathFor(real);
    const int fd = createTemporary(temp, reason, existed ? 0600 : 0644);
    if (fd < 0) {
        if (reason)
            *reason = writeRefusalText(temp, *reason);
        return false;
    }
    const QByteArray tempNative = QFile::encodeName(temp);
    bool ok = writeAllToFd(fd, content) && ::fsync(fd) == 0;
    if (ok && existed) {
        // The owner first: a change of owner clears the set-ID bits that fchmod then restores.
        // Without the right to give the file away, at least its group is kept when possible.
        if ((original.st_uid != ::geteuid() || original.st_gid != ::getegid()) &&
            ::fchown(fd, original.st_uid, original.st_gid) != 0)
            (void)::fchown(fd, uid_t(-1), original.st_gid);
        ok = ::fchmod(fd, original.st_mode & 07777) == 0;
        // Its access control list and other extended attributes: without
        // them the group's bits would be the list's mask (wider than its
        // group entry), and whoever the list named would lose access.
        if (ok)
            ok = safewrite_detail::copyExtendedAttributes(native, fd, reason);
    }
    if (!ok && reason)
        *reason = qt_error_string(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        if (reason)
            *reason = qt_error_string(errno);
    }
    if (ok && ::rename(tempNative.constData(), native.constData()) != 0) {
        ok = false;
        if (reason)
            *reason = qt_error_string(errno);
    }
    if (!ok) {
        ::unlink(tempNative.constData());
        return false;
    }
    syncFolderOf(real);
    return true;
#else
    QSaveFile out(real);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        if (reason)
            *reason = out.errorString();
        return false;
    }
    return true;
#endif
}

// Whether writeNamedFile may write `path`: nothing there yet, a regular file, or a link the
// running user owns to one. False (and *reason) otherwise; nothing is created.
inline bool namedFileUsable(const QString &path, QString *reason) {
    QString real;
    if (!resolveOwnedLink(path, &real, reason))
        return false;
#ifdef Q_OS_UNIX
    const QString kind = safewrite_detail::unsafeKind(QFile::encodeName(real));
    if (!kind.isEmpty()) {
        if (reason)
            *reason = kind;
        return false;
    }
#endif
    return true;
}

// Writes `content` as the whole of the file a person named (a picture): an owned link is
// followed to its real file, anything but a regular file refused.
inline bool writeNamedFile(const QString &path, const QByteArray &content, QString *reason) {
    QString real;
    if (!resolveOwnedLink(path, &real, reason))
        return false;
    QFile file;
    if (!openFileForWriting(file, real, WriteMode::Replace, reason))
        return false;
    if (file.write(content) != content.size() || !file.flush()) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    return true;
}

}  // namespace velquist
