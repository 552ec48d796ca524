// Opening the files a person or a script names (settings, SN list, package, scenario) so that
// a hostile one cannot hang or exhaust the program: only regular files are opened (a FIFO
// blocks in open() and read(), a device such as /dev/zero never ends, a folder has no content),
// the open itself never blocks, and reads stop at a bound.
// Header-only, so that any module can use it without linking the settings library.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <climits>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace velquist {

enum class FileStatus {
    Ok,
    Missing,     // nothing at the path (or a folder on the way is missing)
    NotRegular,  // a FIFO, device node, socket or folder
    TooLarge,    // more than the caller's maximum
    Failed,      // any other reason (permissions, I/O error)
    Untrusted,   // another user could have put it there or changed it (FileTrust::Own)
};

// What a file must be to be opened. Own: a file that tells the program what
// to do (settings, job, SN list, state) must be this account's or root's,
// writable by no one else, and not reached through a link that another user
// put in a folder others may write (the rule of the kernel's
// protected_symlinks, which may be off). Any: whatever a person names.
enum class FileTrust { Any, Own };

namespace safefile_detail {

inline FileStatus fail(FileStatus status, const QString &text, QString *reason) {
    if (reason)
        *reason = text;
    return status;
}

inline QString tooLargeText(qint64 maxSize) {
    return QStringLiteral("larger than %1 bytes").arg(maxSize);
}

inline QString notRegularText() {
    return QStringLiteral("not a regular file");
}

#ifdef Q_OS_UNIX
inline QString accountName(uid_t uid) {
    const passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("uid %1").arg(uid);
}

// Why a file with this status may not be trusted by this account; empty when it may.
inline QString ownerProblem(const struct stat &st) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return me == 0 ? QStringLiteral("it belongs to %1, not to root").arg(accountName(st.st_uid))
                       : QStringLiteral("it belongs to %1, not to this account (%2) or root")
                             .arg(accountName(st.st_uid), accountName(me));
    // The account's own group (a user private group) may write it; no other may.
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid()))
        return QStringLiteral("other users may change it (mode %1; chmod go-w)")
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

// A symbolic link on the way to `path` that another user put in a folder
// others may write (sticky, or writable by its group or by all), and that is
// not the folder owner's: the kernel's protected_symlinks rule, for every
// component of the path as given.
inline QString linkProblem(const QString &path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    int from = 1;
    while (from <= absolute.size()) {
        int slash = absolute.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = absolute.size();
        const QString here = absolute.left(slash);
        from = slash + 1;
        struct stat link {};
        if (::lstat(QFile::encodeName(here).constData(), &link) != 0)
            return QString();  // the open says what is missing
        if (!S_ISLNK(link.st_mode))
            continue;
        const QString folder = here.left(here.lastIndexOf(QLatin1Char('/')));
        struct stat parent {};
        if (::stat(QFile::encodeName(folder.isEmpty() ? QStringLiteral("/") : folder).constData(),
                   &parent) != 0)
            return QString();
        const bool openFolder = (parent.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0;
        if (openFolder && link.st_uid != ::geteuid() && link.st_uid != parent.st_uid)
            return QStringLiteral(
                       "it is reached through the link %1, which %2 put in a folder "
                       "other users may write")
                .arg(here, accountName(link.st_uid));
    }
    return QString();
}
#endif

}  // namespace safefile_detail

// The account this program runs as, by name.
inline QString currentAccountName() {
#ifdef Q_OS_UNIX
    return safefile_detail::accountName(::geteuid());
#else
    return qEnvironmentVariable("USERNAME");
#endif
}

// Why this account should not take `path` as its own (FileTrust::Own); empty
// when it may, or when there is nothing there.
inline QString untrustedFileProblem(const QString &path) {
#ifdef Q_OS_UNIX
    const QString link = safefile_detail::linkProblem(path);
    if (!link.isEmpty())
        return link;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return safefile_detail::ownerProblem(st);
#else
    Q_UNUSED(path);
    return QString();
#endif
}

// Opens `path` with `mode` (ReadOnly, WriteOnly or ReadWrite, with Append if wanted) when it is a
// regular file of at most `maxSize` bytes (negative: any size); symbolic links are followed. The
// file is never created, and Truncate is not applied. The path is checked before the open, so a
// device is never opened at all, and the open is non-blocking and checked again on the opened
// descriptor, so a FIFO swapped in between cannot hang it. On failure `file` stays closed and
// *reason (if given) says why in plain words. While open, file.fileName() is empty: Qt keeps no
// name for a file it was handed by descriptor.
inline FileStatus openRegularFile(QFile &file, const QString &path,
                                  QIODevice::OpenMode mode = QIODevice::ReadOnly,
                                  qint64 maxSize = -1, QString *reason = nullptr,
                                  FileTrust trust = FileTrust::Any) {
    using namespace safefile_detail;
    file.close();
    file.setFileName(path);
#ifdef Q_OS_UNIX
    if (trust == FileTrust::Own) {
        const QString problem = linkProblem(path);
        if (!problem.isEmpty())
            return fail(FileStatus::Untrusted, problem, reason);
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat before {};
    if (::stat(native.constData(), &before) != 0) {
        const int error = errno;
        return fail(error == ENOENT || error == ENOTDIR ? FileStatus::Missing : FileStatus::Failed,
                    qt_error_string(error), reason);
    }
    if (!S_ISREG(before.st_mode))
        return fail(FileStatus::NotRegular, notRegularText(), reason);
    int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags |= O_RDWR;
    else if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    const int fd = ::open(native.constData(), flags);
    if (fd < 0) {
        const int error = errno;
        return fail(error == ENOENT ? FileStatus::Missing : FileStatus::Failed,
                    qt_error_string(error), reason);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return fail(FileStatus::NotRegular, notRegularText(), reason);
    }
    if (trust == FileTrust::Own) {
        // Judged on what was opened, not on what the name pointed to before.
        const QString problem = ownerProblem(opened);
        if (!problem.isEmpty()) {
            ::close(fd);
            return fail(FileStatus::Untrusted, problem, reason);
        }
    }
    if (maxSize >= 0 && opened.st_size > maxSize) {
        ::close(fd);
        return fail(FileStatus::TooLarge, tooLargeText(maxSize), reason);
    }
    // Reads of a regular file never wait; the flag only mattered for the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, mode & ~QIODevice::Truncate, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(FileStatus::Failed, file.errorString(), reason);
    }
    return FileStatus::Ok;
#else
    Q_UNUSED(trust);
    const QFileInfo info(path);
    if (!info.exists())
        return fail(FileStatus::Missing, QStringLiteral("no such file"), reason);
    if (!info.isFile())
        return fail(FileStatus::NotRegular, notRegularText(), reason);
    if (maxSize >= 0 && info.size() > maxSize)
        return fail(FileStatus::TooLarge, tooLargeText(maxSize), reason);
    if (!file.open(mode & ~QIODevice::Truncate))
        return fail(FileStatus::Failed, file.errorString(), reason);
    return FileStatus::Ok;
#endif
}

// Reads from the current position to the end, but never more than `maxBytes` (below 2 GiB) and
// never a byte beyond the first one past it. *complete (if given) is false when the device held
// more than maxBytes; `bytes` then holds the first maxBytes. False on a read error.
inline bool readAtMost(QIODevice &device, qint64 maxBytes, QByteArray *bytes,
                       bool *complete = nullptr) {
    const qint64 limit = qBound<qint64>(0, maxBytes, INT_MAX - 1) + 1;
    constexpr qint64 kStep = 64 * 1024;
    QByteArray data;
    qint64 total = 0;
    bool ok = true;
    while (total < limit) {
        const qint64 step = qMin(limit - total, kStep);
        data.resize(int(total + step));
        const qint64 got = device.read(data.data() + total, step);
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        total += got;
    }
    if (complete)
        *complete = total < limit;
    data.resize(int(qMin(total, limit - 1)));
    *bytes = data;
    return ok;
}

// The whole of a regular file of at most `maxSize` bytes; `bytes` is empty unless Ok. A file
// that grows past maxSize after the open is TooLarge too; at most maxSize + 1 bytes are read.
inline FileStatus readRegularFile(const QString &path, qint64 maxSize, QByteArray *bytes,
                                  QString *reason = nullptr, FileTrust trust = FileTrust::Any) {
    bytes->clear();
    QFile file;
    const FileStatus status =
        openRegularFile(file, path, QIODevice::ReadOnly, maxSize, reason, trust);
    if (status != FileStatus::Ok)
        return status;
    bool complete = false;
    if (!readAtMost(file, maxSize, bytes, &complete))
        return safefile_detail::fail(FileStatus::Failed, file.errorString(), reason);
    if (!complete) {
        bytes->clear();
        return safefile_detail::fail(FileStatus::TooLarge, safefile_detail::tooLargeText(maxSize),
                                     reason);
    }
    return FileStatus::Ok;
}

#ifdef Q_OS_UNIX
// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls.
inline bool writeAllToFd(int fd, const QByteArray &bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
#endif

}  // namespace velquist
