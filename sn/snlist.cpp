#include "sn/snlist.h"

#include "settings/safefile.h"
#include "settings/safewrite.h"
#include "sn/snfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>
#include <QTextCodec>
#include <QThread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#endif

namespace velquist {

namespace {

// A list is loaded only up to 1 MiB; anything much larger is not a list and
// is not read whole.
constexpr qint64 kReadLimit = kSnFileMaxBytes + 4096;

QString decode(const QByteArray &bytes, TextEncoding encoding) {
    const char *name = "UTF-8";
    if (encoding == TextEncoding::Utf16Le)
        name = "UTF-16LE";
    else if (encoding == TextEncoding::Utf16Be)
        name = "UTF-16BE";
    return QTextCodec::codecForName(name)->toUnicode(bytes);
}

#ifdef Q_OS_UNIX
// Writes `content` as the whole of the side file `path` (never through a
// link or into a FIFO there) and syncs it.
bool writeSynced(const QString &path, const QByteArray &content, QString *error) {
    QString reason;
    const int fd = openForWriting(path, WriteMode::Replace, &reason);
    if (fd < 0) {
        *error = writeRefusalText(path, reason);
        return false;
    }
    bool ok = writeAllToFd(fd, content) && ::fsync(fd) == 0;
    if (!ok)
        *error = qt_error_string(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        *error = qt_error_string(errno);
    }
    return ok;
}

// Whether something other than a regular file sits at a side file's name.
QString unsafeSideFile(const QString &path) {
    return safewrite_detail::unsafeKind(QFile::encodeName(path));
}
#endif

}  // namespace

FirstLine findFirstLine(const QByteArray &content) {
    FirstLine f;
    const auto starts = [&](const char *bom, int n) {
        return content.size() >= n && memcmp(content.constData(), bom, size_t(n)) == 0;
    };
    if (starts("\xEF\xBB\xBF", 3)) {
        f.encoding = TextEncoding::Utf8Bom;
        f.bomBytes = 3;
    } else if (starts("\xFF\xFE", 2)) {
        f.encoding = TextEncoding::Utf16Le;
        f.bomBytes = 2;
    } else if (starts("\xFE\xFF", 2)) {
        f.encoding = TextEncoding::Utf16Be;
        f.bomBytes = 2;
    }
    f.empty = content.size() <= f.bomBytes;
    const bool wide = f.encoding == TextEncoding::Utf16Le || f.encoding == TextEncoding::Utf16Be;
    int textEnd = content.size();
    f.end = content.size();
    if (!wide) {
        // A line feed byte never occurs inside a UTF-8 sequence.
        const int lf = content.indexOf('\n', f.bomBytes);
        if (lf >= 0) {
            textEnd = lf;
            f.end = lf + 1;
        }
    } else {
        const bool le = f.encoding == TextEncoding::Utf16Le;
        for (int i = f.bomBytes; i + 1 < content.size(); i += 2) {
            const quint16 unit = le ? quint16(quint8(content[i]) | quint8(content[i + 1]) << 8)
                                    : quint16(quint8(content[i]) << 8 | quint8(content[i + 1]));
            if (unit == '\n') {
                textEnd = i;
                f.end = i + 2;
                break;
            }
        }
    }
    QString text = decode(content.mid(f.bomBytes, textEnd - f.bomBytes), f.encoding);
    if (text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    f.text = text;
    return f;
}

QByteArray withoutFirstLineKeepingBom(const QByteArray &content) {
    const FirstLine f = findFirstLine(content);
    return content.left(f.bomBytes) + content.mid(f.end);
}

QString listTempPath(const QString &path) {
    return temporaryPathFor(path);
}

bool replaceFileContent(const QString &path, const QByteArray &content, QString *error) {
    // One fixed temporary name: whoever holds the list's lock owns it, and a
    // file left by a killed run is recognised and removed by the next one.
    return replaceFileSafely(path, content, error);
}

#ifdef Q_OS_UNIX
// The lock is flock() on a file beside the list: the kernel drops it with its
// holder, so a killed run never leaves the list locked. The file says who
// holds it in QLockFile's layout (process, program, host), which programs
// locking the list with QLockFile read and respect as well. It is opened like
// every side file (no link followed, no FIFO), and removed while still held,
// so a waiter that opened it just before checks it is still the one at the
// name.
struct SnList::Lock {
    QString path;
    int fd = -1;
    ~Lock() {
        ::unlink(QFile::encodeName(path).constData());
        ::close(fd);
    }
};

namespace {

bool sameFile(int fd, const QString &path) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the lock file to take the lock on; a file the running user may not
// write is opened for reading, which is enough to find it unheld (left by a
// killed run) and remove it. -1 and *reason when neither works.
int openLockFile(const QString &path, bool *writable, QString *reason) {
    *writable = true;
    int fd = openForWriting(path, WriteMode::Append, reason);
    if (fd >= 0 || !safewrite_detail::unsafeKind(QFile::encodeName(path)).isEmpty())
        return fd;
    fd = ::open(QFile::encodeName(path).constData(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    *writable = false;
    return fd;
}

}  // namespace
#else
struct SnList::Lock {
    QLockFile file;
    explicit Lock(const QString &path) : file(path) {}
};
#endif

SnList::SnList(const QString &path) : path_(path) {}

SnList::~SnList() = default;

QString SnList::journalPath() const {
    return path_ + QStringLiteral(".taken");
}

bool SnList::lock(int waitMs, QString *error) {
    lock_.reset();
    QString real, reason;
    if (!resolveOwnedLink(path_, &real, &reason)) {
        *error = QStringLiteral("The SN list %1 is not used (%2); nothing was written.")
                     .arg(QDir::toNativeSeparators(path_), reason);
        return false;
    }
    path_ = real;
    // A list another user put there, or may change, is not this run's to hand out.
    const QString untrusted = untrustedFileProblem(path_);
    if (!untrusted.isEmpty()) {
        *error = QStringLiteral("The SN list %1 is not used (%2); nothing was written.")
                     .arg(QDir::toNativeSeparators(path_), untrusted);
        return false;
    }
#ifdef Q_OS_UNIX
    // A rewrite puts a new file at this name: another name of the list (a
    // hard link) would keep the serials it no longer holds.
    struct stat st {};
    if (::stat(QFile::encodeName(path_).constData(), &st) == 0 && st.st_nlink > 1) {
        *error = QStringLiteral(
                     "The SN list %1 has %2 names (hard links); use it by one name (a symbolic "
                     "link is fine); nothing was written.")
                     .arg(QDir::toNativeSeparators(path_))
                     .arg(st.st_nlink);
        return false;
    }
#endif
    const QString lockPath = path_ + QStringLiteral(".lock");
    // A short steady poll: waiting stations take turns fairly.
    QElapsedTimer waited;
    waited.start();
#ifdef Q_OS_UNIX
    for (;;) {
        bool writable = true;
        const int fd = openLockFile(lockPath, &writable, &reason);
        if (fd < 0) {
            const QString unsafe = unsafeSideFile(lockPath);
            *error =
                unsafe.isEmpty()
                    ? QStringLiteral(
                          "Cannot lock the SN list %1 (its folder must be "
                          "writable: %2); nothing was written.")
                          .arg(QDir::toNativeSeparators(path_), reason)
                    : QStringLiteral("Cannot lock the SN list %1 (%2); nothing was written.")
                          .arg(QDir::toNativeSeparators(path_), writeRefusalText(lockPath, unsafe));
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!sameFile(fd, lockPath)) {
                ::close(fd);  // its holder removed it in between
                if (waited.elapsed() >= waitMs + 1000)
                    break;
                continue;
            }
            if (!writable) {
                // Unheld, so left by a killed run; gone, the next round creates ours.
                const bool removed = ::unlink(QFile::encodeName(lockPath).constData()) == 0;
                const int unlinkError = errno;
                ::close(fd);
                if (removed)
                    continue;
                *error = QStringLiteral(
                             "Cannot lock the SN list %1 (its folder must be "
                             "writable: %2); nothing was written.")
                             .arg(QDir::toNativeSeparators(path_), qt_error_string(unlinkError));
                return false;
            }
            const QByteArray info = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                                    QCoreApplication::applicationName().toUtf8() + '\n' +
                                    QSysInfo::machineHostName().toUtf8() + '\n';
            // Held all the same when this fails; only the holder's name is missing.
            (void)(::ftruncate(fd, 0) == 0 && writeAllToFd(fd, info));
            lock_ = std::make_unique<Lock>();
            lock_->path = lockPath;
            lock_->fd = fd;
            return true;
        }
        ::close(fd);
        if (waited.elapsed() >= waitMs)
            break;
        QThread::msleep(20);
    }
    QByteArray info;
    readRegularFile(lockPath, 4096, &info);
    const QList<QByteArray> fields = info.split('\n');
    const qint64 pid = fields.value(0).toLongLong();
    const QString host = QString::fromUtf8(fields.value(2));
    *error = QStringLiteral(
                 "The SN list %1 is in use by another program (process %2 on %3); "
                 "nothing was written. Try again when it has finished.")
                 .arg(QDir::toNativeSeparators(path_))
                 .arg(pid)
                 .arg(host.isEmpty() ? QStringLiteral("this machine") : host);
    return false;
#else
    lock_ = std::make_unique<Lock>(lockPath);
    // Only a holder that is gone makes the lock stale, never its age.
    lock_->file.setStaleLockTime(0);
    for (;;) {
        if (lock_->file.tryLock(0))
            return true;
        if (lock_->file.error() != QLockFile::LockFailedError || waited.elapsed() >= waitMs)
            break;
        QThread::msleep(20);
    }
    if (lock_->file.error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host, app;
        lock_->file.getLockInfo(&pid, &host, &app);
        *error = QStringLiteral(
                     "The SN list %1 is in use by another program (process %2 on %3); "
                     "nothing was written. Try again when it has finished.")
                     .arg(QDir::toNativeSeparators(path_))
                     .arg(pid)
                     .arg(host.isEmpty() ? QStringLiteral("this machine") : host);
    } else {
        *error = QStringLiteral(
                     "Cannot lock the SN list %1 (its folder must be writable); nothing "
                     "was written.")
                     .arg(QDir::toNativeSeparators(path_));
    }
    lock_.reset();
    return false;
#endif
}

bool SnList::locked() const {
    return lock_ != nullptr;
}

bool SnList::advancedBefore() const {
    const QFileInfo journal(journalPath());
    return journal.isFile() && !journal.isSymLink();
}

bool SnList::readList(QByteArray *content, QString *error) const {
    QString reason;
    switch (readRegularFile(path_, kReadLimit, content, &reason, FileTrust::Own)) {
        case FileStatus::Ok:
            return true;
        case FileStatus::TooLarge:
            *error = QStringLiteral("%1 is larger than an SN list can be")
                         .arg(QDir::toNativeSeparators(path_));
            return false;
        case FileStatus::Missing:
        case FileStatus::NotRegular:
            *error =
                QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(path_));
            return false;
        case FileStatus::Untrusted:
            *error =
                QStringLiteral("%1 is not used: %2").arg(QDir::toNativeSeparators(path_), reason);
            return false;
        case FileStatus::Failed:
            break;
    }
    *error = reason;
    return false;
}

bool SnList::writeJournal(const QString &serial, QString *error) const {
#ifdef Q_OS_UNIX
    return writeSynced(journalPath(), serial.isEmpty() ? QByteArray() : serial.toUtf8() + '\n',
                       error);
#else
    QFile f(journalPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = f.errorString();
        return false;
    }
    if (!serial.isEmpty())
        f.write(serial.toUtf8() + '\n');
    return f.flush();
#endif
}

QString SnList::recover() {
    QFile::remove(listTempPath(path_));
    // Only a regular file at the journal's name is one of ours; a link there
    // is never followed, a FIFO never waited on.
    QByteArray raw;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(journalPath()).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return QString();
    }
    // A serial is short; anything longer is not a journal of ours. Only the
    // line end goes: blanks at a serial's ends are part of it.
    raw.resize(4096);
    const ssize_t got = ::read(fd, raw.data(), size_t(raw.size()));
    ::close(fd);
    raw.resize(got > 0 ? int(got) : 0);
#else
    QFile journal(journalPath());
    if (!journal.open(QIODevice::ReadOnly))
        return QString();
    raw = journal.read(4096);
    journal.close();
#endif
    // With its size: a serial may hold a NUL, where the plain conversion stops.
    QString pending = QString::fromUtf8(raw.constData(), raw.size());
    if (pending.endsWith(QLatin1Char('\n')))
        pending.chop(1);
    if (pending.isEmpty())
        return QString();
    QString error;
    QString first;
    peek(&first, &error);
    writeJournal(QString(), &error);
    // Still first in the list: the run was killed before the serial left it,
    // so it never went to a device.
    if (first == pending)
        return QString();
    return pending;
}

bool SnList::checkWritable(QString *error) const {
    QByteArray content;
    if (!readList(&content, error))
        return false;
    const QString shown = QDir::toNativeSeparators(path_);
#ifdef Q_OS_UNIX
    const QString folder = QFileInfo(path_).absolutePath();
    if (::access(QFile::encodeName(path_).constData(), W_OK) != 0) {
        *error = QStringLiteral("The SN list %1 cannot be changed (%2); nothing was written.")
                     .arg(shown, qt_error_string(errno));
        return false;
    }
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0) {
        *error = QStringLiteral(
                     "The folder of the SN list %1 is not writable (%2); the list cannot be "
                     "updated, so nothing was written.")
                     .arg(shown, qt_error_string(errno));
        return false;
    }
    // Nothing but a journal of ours may sit at its name: the first take
    // would fail there after the serials were counted on.
    const QString unsafe = unsafeSideFile(journalPath());
    if (!unsafe.isEmpty()) {
        *error = QStringLiteral("The SN list %1 cannot be updated (%2); nothing was written.")
                     .arg(shown, writeRefusalText(journalPath(), unsafe));
        return false;
    }
    // A full copy must fit beside it, or the first update would fail after
    // the serial went out.
    QString reason;
    const bool fits = writeTemporaryCopy(path_, content, &reason);
    QFile::remove(listTempPath(path_));
    if (!fits) {
        *error = QStringLiteral("The SN list %1 cannot be updated (%2); nothing was written.")
                     .arg(shown, reason);
        return false;
    }
#else
    if (!QFileInfo(path_).isWritable()) {
        *error =
            QStringLiteral("The SN list %1 cannot be changed; nothing was written.").arg(shown);
        return false;
    }
#endif
    return true;
}

bool SnList::peek(QString *serial, QString *error) const {
    QByteArray content;
    if (!readList(&content, error))
        return false;
    const FirstLine f = findFirstLine(content);
    *serial = f.empty ? QString() : f.text;
    return true;
}

bool SnList::take(QString *serial, QString *error) {
    error->clear();
    QByteArray content;
    if (!readList(&content, error))
        return false;
    const FirstLine f = findFirstLine(content);
    if (f.empty)
        return false;
    // The journal first: if the program dies after the rewrite, the next run
    // knows which serial may already be in a device.
    if (!writeJournal(f.text, error))
        return false;
    const QByteArray rest = content.left(f.bomBytes) + content.mid(f.end);
    if (!replaceFileContent(path_, rest, error)) {
        QString ignored;
        writeJournal(QString(), &ignored);
        return false;
    }
    taken_ = f.text;
    takenLine_ = content.mid(f.bomBytes, f.end - f.bomBytes);
    *serial = taken_;
    return true;
}

bool SnList::giveBack(QString *error) {
    if (taken_.isEmpty())
        return true;
    QByteArray content;
    if (!readList(&content, error))
        return false;
    const FirstLine f = findFirstLine(content);
    QByteArray line = takenLine_;
    // The last line may have had no line end; before other lines it needs one.
    const QByteArray lineFeed = f.encoding == TextEncoding::Utf16Le   ? QByteArray("\n\0", 2)
                                : f.encoding == TextEncoding::Utf16Be ? QByteArray("\0\n", 2)
                                                                      : QByteArray("\n");
    if (!f.empty && !line.endsWith(lineFeed))
        line.append(lineFeed);
    if (!replaceFileContent(path_, content.left(f.bomBytes) + line + content.mid(f.bomBytes),
                            error))
        return false;
    writeJournal(QString(), error);
    taken_.clear();
    takenLine_.clear();
    return true;
}

bool SnList::putBack(const QString &serial, QString *error) {
    QByteArray content;
    if (!readList(&content, error))
        return false;
    const FirstLine f = findFirstLine(content);
    const bool crlf = content.contains("\r\n");
    const QString text = serial + (crlf ? QStringLiteral("\r\n") : QStringLiteral("\n"));
    QByteArray line;
    switch (f.encoding) {
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            for (const QChar c : text) {
                const ushort u = c.unicode();
                if (f.encoding == TextEncoding::Utf16Le)
                    line.append(char(u & 0xFF)).append(char(u >> 8));
                else
                    line.append(char(u >> 8)).append(char(u & 0xFF));
            }
            break;
        default:
            line = text.toUtf8();
            break;
    }
    return replaceFileContent(path_, content.left(f.bomBytes) + line + content.mid(f.bomBytes),
                              error);
}

void SnList::consume() {
    QString ignored;
    writeJournal(QString(), &ignored);
    taken_.clear();
    takenLine_.clear();
}

}  // namespace velquist
