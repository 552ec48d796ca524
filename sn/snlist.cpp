#include "sn/snlist.h"

#include "settings/safefile.h"
#include "sn/snfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QTextCodec>
#include <QThread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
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
// Writes `content` to `path` (created or truncated) and syncs it.
bool writeSynced(const QString &path, const QByteArray &content, QString *error) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = qt_error_string(errno);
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

void syncFolder(const QString &path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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
    return path + QStringLiteral(".velquist-new");
}

bool replaceFileContent(const QString &path, const QByteArray &content, QString *error) {
#ifdef Q_OS_UNIX
    // One fixed name: whoever holds the list's lock owns it, and a file left
    // by a killed run is recognised and removed by the next one.
    const QString temp = listTempPath(path);
    if (!writeSynced(temp, content, error)) {
        QFile::remove(temp);
        return false;
    }
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
        *error = qt_error_string(errno);
        QFile::remove(temp);
        return false;
    }
    syncFolder(path);
    return true;
#else
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
#endif
}

SnList::SnList(const QString &path) : path_(path) {}

SnList::~SnList() = default;

QString SnList::journalPath() const {
    return path_ + QStringLiteral(".taken");
}

bool SnList::lock(int waitMs, QString *error) {
    lock_ = std::make_unique<QLockFile>(path_ + QStringLiteral(".lock"));
    // Only a holder that is gone makes the lock stale, never its age: a write
    // may hold the list for minutes on a slow bench.
    lock_->setStaleLockTime(0);
    // QLockFile doubles its own sleep between attempts (up to seconds), which
    // starves a station behind busy ones; a short steady poll is fair enough.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (lock_->tryLock(0))
            return true;
        if (lock_->error() != QLockFile::LockFailedError || waited.elapsed() >= waitMs)
            break;
        QThread::msleep(20);
    }
    switch (lock_->error()) {
        case QLockFile::LockFailedError: {
            qint64 pid = 0;
            QString host, app;
            lock_->getLockInfo(&pid, &host, &app);
            *error = QStringLiteral(
                         "The SN list %1 is in use by another program (process %2 on %3); "
                         "nothing was written. Try again when it has finished.")
                         .arg(QDir::toNativeSeparators(path_))
                         .arg(pid)
                         .arg(host.isEmpty() ? QStringLiteral("this machine") : host);
            break;
        }
        default:
            *error = QStringLiteral(
                         "Cannot lock the SN list %1 (its folder must be writable); nothing "
                         "was written.")
                         .arg(QDir::toNativeSeparators(path_));
            break;
    }
    lock_.reset();
    return false;
}

bool SnList::locked() const {
    return lock_ && lock_->isLocked();
}

bool SnList::advancedBefore() const {
    return QFileInfo(journalPath()).isFile();
}

bool SnList::readList(QByteArray *content, QString *error) const {
    const QFileInfo info(path_);
    if (!info.isFile()) {
        *error = QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(path_));
        return false;
    }
    if (info.size() > kReadLimit) {
        *error = QStringLiteral("%1 is larger than an SN list can be")
                     .arg(QDir::toNativeSeparators(path_));
        return false;
    }
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *content = file.read(kReadLimit + 1);
    if (content->size() > kReadLimit) {
        *error = QStringLiteral("%1 is larger than an SN list can be")
                     .arg(QDir::toNativeSeparators(path_));
        return false;
    }
    return true;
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
    QFile journal(journalPath());
    if (!journal.open(QIODevice::ReadOnly))
        return QString();
    // A serial is short; anything longer is not a journal of ours. Only the
    // line end goes: blanks at a serial's ends are part of it.
    // With its size: a serial may hold a NUL, where the plain conversion stops.
    const QByteArray raw = journal.read(4096);
    QString pending = QString::fromUtf8(raw.constData(), raw.size());
    if (pending.endsWith(QLatin1Char('\n')))
        pending.chop(1);
    journal.close();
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
    // A full copy must fit beside it, or the first update would fail after
    // the serial went out.
    QString reason;
    const QString temp = listTempPath(path_);
    const bool fits = writeSynced(temp, content, &reason);
    QFile::remove(temp);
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
