// Whether a file the program will write later (a record, a state file, a
// list it rewrites) can be written, asked before the first device is
// contacted and without creating or changing anything.
// Header-only, like safefile.h.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace velquist {

// True when `path` is a regular file that opens for appending, or names no
// file yet in a folder that exists and may be written. `needFolder`: the file
// is replaced through a new file beside it (a rewrite), so the folder must be
// writable too. Otherwise false and *reason in plain words.
inline bool fileWritable(const QString &path, bool needFolder, QString *reason) {
    const QFileInfo info(path);
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir()) {
        *reason = QStringLiteral("the folder %1 does not exist").arg(folder.filePath());
        return false;
    }
    const bool exists = info.exists() || info.isSymLink();
    if ((!exists || needFolder) && !folder.isWritable()) {
        *reason = QStringLiteral("the folder %1 is not writable").arg(folder.filePath());
        return false;
    }
    if (!exists)
        return true;
#ifdef Q_OS_UNIX
    // Non-blocking, so a FIFO in its place cannot hang the check.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *reason = qt_error_string(errno);
        return false;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        *reason = QStringLiteral("not a regular file");
        return false;
    }
    return true;
#else
    if (!info.isFile()) {
        *reason = QStringLiteral("not a regular file");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *reason = file.errorString();
        return false;
    }
    return true;
#endif
}

}  // namespace velquist
