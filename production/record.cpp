/*
 * Appends CSV lines to a file that several processes share, and reads them back. On Unix and
 * Windows, checking and appending take the same path: open the file, lock it exclusively, let
 * settleTail put its end in order, and only then write, so that a new line starts on a line of its
 * own. settleTail works through the small RecordFile interface, so one set of rules serves
 * descriptors and handles. A Layout carries the header, field count and wording for either kind of
 * file. Reading, by parse and rowsAfter, takes no lock.
 */
#include "production/record.h"

#include "settings/safefile.h"
#include "settings/safewrite.h"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#include <QDir>
#endif

namespace velquist {

namespace {

// A failure without detail becomes "failed", so this column is never empty; settleTail relies on
// that when it takes a line ending in a comma for a cut one.
QString outcomeText(const DeviceOutcome &d) {
    switch (d.result) {
        case DeviceResult::Written:
            return QStringLiteral("written");
        case DeviceResult::Refused:
            return QStringLiteral("refused");
        case DeviceResult::NotReached:
            return QStringLiteral("not-reached");
        case DeviceResult::Failed:
            break;
    }
    return d.detail.isEmpty() ? QStringLiteral("failed") : d.detail;
}

// Whether `text` could be the start of a line's time field, as far as it goes
// ("2026-12-16T02:00:00.000+00:00,").
bool startsLikeALine(const QByteArray &text) {
    // In the pattern d is a digit, + either sign, and the rest stands for itself. It has 30
    // characters, the time's 29 and a comma. "2026-1" fits and "2026/1" does not; an empty text
    // fits too, so callers must test more than this.
    static const char kPattern[] = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd,";
    const int n = qMin(text.size(), int(sizeof kPattern) - 1);
    for (int i = 0; i < n; ++i) {
        const char p = kPattern[i], c = text[i];
        const bool fits = p == 'd'   ? c >= '0' && c <= '9'
                          : p == '+' ? c == '+' || c == '-'
                                     : c == p;
        if (!fits)
            return false;
    }
    return true;
}

// The number of CSV fields in `line` (no line end); *open is true when it
// ends inside a quoted field.
int csvFieldCount(const QByteArray &line, bool *open) {
    // a,"b,c" counts 2, as the quoted comma separates nothing; a,"b, counts 2 as well but leaves
    // *open true. An empty line counts 1.
    int count = 1;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"')
            quoted = !quoted;  // a doubled quote toggles twice
        else if (c == ',' && !quoted)
            ++count;
    }
    *open = quoted;
    return count;
}

// Must equal the number of names in header(): settleTail cuts an unended last line with fewer
// fields and rejects one with more, and rowsAfter skips rows of any other length.
constexpr int kFieldCount = 10;

// Foreign means the content is not ours: nothing was changed and *why is set. Failed means a call
// on the file failed: *why is left alone, and the caller takes the reason from the system's last
// error.
enum class Settled { Ok, Foreign, Failed };

// The few calls on an open, locked record that settling its tail needs: a
// descriptor on Unix, a handle on Windows.
class RecordFile {
public:
    virtual ~RecordFile() = default;
    virtual bool size(qint64 *size) = 0;
    virtual bool readAt(qint64 offset, char *buffer, qint64 length) = 0;
    virtual bool truncate(qint64 length) = 0;
    // All of `bytes`, at the end.
    virtual bool append(const QByteArray &bytes) = 0;
};

// Under the lock, before a line goes in: the file must be a record (its
// header first), and a last line without its line end is settled. A line a
// killed writer cut short is cut off, so it never runs into the next one; a
// whole line is completed; anything else is no line of ours and is left
// alone. Nothing but a cut-off line of ours is ever removed.
Settled settleTail(RecordFile &file, const QByteArray &header, int fieldCount, const QString &what,
                   const QString &lineName, QString *why) {
    qint64 size = 0;
    if (!file.size(&size))
        return Settled::Failed;
    // An empty file needs no settling: appendLine sees the size 0 and writes the header.
    if (size == 0)
        return Settled::Ok;
    const QByteArray headerLine = header + "\r\n";
    QByteArray head(int(qMin<qint64>(size, headerLine.size())), '\0');
    if (!file.readAt(0, head.data(), head.size()))
        return Settled::Failed;
    // No line can follow an unfinished header, so emptying the file loses none, and the next
    // append writes the header whole. A header ended by a bare LF is shorter than headerLine too,
    // but does not match its CR and goes on to the test below.
    if (size < headerLine.size() && headerLine.startsWith(head))
        return file.truncate(0) ? Settled::Ok : Settled::Failed;  // its header, cut short
    if (head != headerLine && !head.startsWith(header + '\n')) {
        *why = QStringLiteral("it does not begin with the %1's header").arg(what);
        return Settled::Foreign;
    }
    char last = 0;
    if (!file.readAt(size - 1, &last, 1))
        return Settled::Failed;
    if (last == '\n')
        return Settled::Ok;
    // A line is far shorter than this; look back for the line end before it.
    const qint64 window = qMin<qint64>(size, 1 << 20);
    QByteArray tail(int(window), '\0');
    if (!file.readAt(size - window, tail.data(), window))
        return Settled::Failed;
    // The header's line end was seen above, so a file that fits in the window has an LF in it. lf
    // counts from the window's start; size - window + lf + 1 makes it the length to keep: 2000000
    // - 1048576 + 1048475 + 1 = 1999900, so the last 100 bytes go.
    const int lf = tail.lastIndexOf('\n');
    if (lf < 0) {
        *why = QStringLiteral("its last line is longer than any %1 line").arg(lineName);
        return Settled::Foreign;
    }
    QByteArray line = tail.mid(lf + 1);
    // A writer stopped between CR and LF leaves the CR behind. It is taken off before the fields
    // are judged, and a line that is kept then gets only the LF.
    const bool endsWithCr = line.endsWith('\r');
    if (endsWithCr)
        line.chop(1);
    bool open = false;
    const int fields = csvFieldCount(line, &open);
    // Cutting only takes from the end of a line, so it can neither change how the line starts nor
    // add fields.
    if (!startsLikeALine(line) || fields > fieldCount) {
        *why = QStringLiteral("its last line is not a %1 line").arg(lineName);
        return Settled::Foreign;
    }
    // The outcome, last, is never empty: a line that ends at its comma is cut.
    if (open || fields < fieldCount || line.endsWith(',') || line.size() < 30)
        return file.truncate(size - window + lf + 1) ? Settled::Ok : Settled::Failed;
    return file.append(endsWithCr ? QByteArray("\n") : QByteArray("\r\n")) ? Settled::Ok
                                                                           : Settled::Failed;
}

#ifdef Q_OS_UNIX
// Borrows the descriptor: whoever opened it unlocks and closes it, and it must stay open while
// this object is used.
class FdRecordFile : public RecordFile {
public:
    explicit FdRecordFile(int fd) : fd_(fd) {}
    bool size(qint64 *size) override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return false;
        *size = st.st_size;
        return true;
    }
    // pread leaves the descriptor's position alone. A short read counts as a failure, so
    // settleTail never judges a half-filled buffer.
    bool readAt(qint64 offset, char *buffer, qint64 length) override {
        return ::pread(fd_, buffer, size_t(length), off_t(offset)) == length;
    }
    bool truncate(qint64 length) override { return ::ftruncate(fd_, off_t(length)) == 0; }
    bool append(const QByteArray &bytes) override { return writeAllToFd(fd_, bytes); }

private:
    int fd_;
};
#endif

#ifdef Q_OS_WIN
class HandleRecordFile : public RecordFile {
public:
    explicit HandleRecordFile(HANDLE file) : file_(file) {}
    bool size(qint64 *size) override {
        LARGE_INTEGER s{};
        if (!GetFileSizeEx(file_, &s))
            return false;
        *size = s.QuadPart;
        return true;
    }
    bool readAt(qint64 offset, char *buffer, qint64 length) override {
        // The handle is synchronous, so ReadFile still waits; the structure only carries the
        // offset, in 32-bit halves: 5 GiB, 0x140000000, is Offset 0x40000000 and OffsetHigh 1. The
        // length must fit a DWORD, as settleTail's reads of at most 1 MiB do.
        OVERLAPPED at{};
        at.Offset = DWORD(offset & 0xFFFFFFFF);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD read = 0;
        return ReadFile(file_, buffer, DWORD(length), &read, &at) && read == DWORD(length);
    }
    bool truncate(qint64 length) override {
        LARGE_INTEGER keep{};
        keep.QuadPart = length;
        // SetEndOfFile cuts at the current position, so the position is moved first.
        return SetFilePointerEx(file_, keep, nullptr, FILE_BEGIN) && SetEndOfFile(file_);
    }
    bool append(const QByteArray &bytes) override {
        // Each append seeks to the end itself, because readAt and truncate move the handle's
        // position.
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file_, zero, nullptr, FILE_END))
            return false;
        const char *data = bytes.constData();
        qint64 left = bytes.size();
        while (left > 0) {
            DWORD written = 0;
            // WriteFile may take less than it was given, so the loop goes on with the rest; 0
            // bytes written is a failure, or the loop would not end.
            if (!WriteFile(file_, data, DWORD(left), &written, nullptr) || written == 0)
                return false;
            data += written;
            left -= written;
        }
        return true;
    }

private:
    HANDLE file_;
};

// The record opened (made when missing), locked whole and its tail settled,
// as openSettled on Unix; INVALID_HANDLE_VALUE, *status and *error when it
// cannot be used. The caller unlocks and closes it (closeSettled).
HANDLE openSettledHandle(const QString &path, const QByteArray &header, int fieldCount,
                         const QString &what, const QString &lineName, RecordStatus *status,
                         QString *error) {
    const QString native = QDir::toNativeSeparators(path);
    // Sharing is left wide so that other programs can have the record open too; the lock below
    // keeps the writers apart. OPEN_ALWAYS makes a missing file, empty and without a header.
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = qt_error_string(-1);
        *status = RecordStatus::Unwritable;
        return INVALID_HANDLE_VALUE;
    }
    *status = RecordStatus::Invalid;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        *error = QStringLiteral("not a regular file");
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    *status = RecordStatus::Unwritable;
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for another holder. The range starts at 0 and
    // is the longest that can be given, so it also covers what is appended later.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        *error = qt_error_string(-1);
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    HandleRecordFile record(file);
    QString why;
    switch (settleTail(record, header, fieldCount, what, lineName, &why)) {
        case Settled::Ok:
            *status = RecordStatus::Ok;
            return file;
        case Settled::Foreign:
            *status = RecordStatus::Invalid;
            *error = why;
            break;
        // The error is read before the unlock and close below, which can replace it.
        case Settled::Failed:
            *error = qt_error_string(-1);
            break;
    }
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

// Windows unlocks only a range that was locked as such, so offset and length must stay those of
// openSettledHandle.
void closeSettled(HANDLE file) {
    OVERLAPPED whole{};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
}
#endif

}  // namespace

ProductionRecord::ProductionRecord(const QString &path, const QString &program,
                                   const QString &version)
    : ProductionRecord(path, program, version, recordLayout()) {}

ProductionRecord::ProductionRecord(const QString &path, const QString &program,
                                   const QString &version, const Layout &layout)
    : path_(path),
      program_(program),
      version_(version),
      host_(QSysInfo::machineHostName()),
      layout_(layout) {}

ProductionRecord::Layout ProductionRecord::recordLayout() {
    return {header(), kFieldCount, QStringLiteral("production record"), QStringLiteral("record")};
}

// The first column must stay a time in timeText's form, since startsLikeALine tests it whatever
// the layout, and the count must match the names.
ProductionRecord::Layout ProductionRecord::unitsLayout() {
    return {QStringLiteral("time,unit,port,place,station,program,job,job_hash,operator,code,"
                           "values,verdict,reason,started"),
            14, QStringLiteral("units file"), QStringLiteral("units file")};
}

ProductionRecord::~ProductionRecord() = default;

QString recordProgram(const QString &program, const QString &ledgerId) {
    return ledgerId.isEmpty() ? program + QStringLiteral(" no-ledger")
                              : program + QStringLiteral(" ledger=") + ledgerId;
}

QString ProductionRecord::header() {
    return QStringLiteral(
        "time,host,program,version,interface,instance_id,operation,value,verification,outcome");
}

QString ProductionRecord::csvField(const QString &text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    // Inner quotes are doubled before the outer ones go on, or those would be doubled too: 5" pipe
    // becomes "5"" pipe".
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool ProductionRecord::parse(const QByteArray &bytes, QList<QStringList> *rows, QString *error,
                             const Layout &layout) {
    rows->clear();
    const QByteArray head = layout.header.toUtf8();
    if (!bytes.startsWith(head + "\r\n") && !bytes.startsWith(head + '\n') && bytes != head) {
        *error = QStringLiteral("it does not begin with the %1's header").arg(layout.what);
        return false;
    }
    const QString text = QString::fromUtf8(bytes.mid(bytes.indexOf('\n') + 1));
    QStringList row;
    QString field;
    // `any` tells a blank line, which gives no row, from a line holding just "", which gives a row
    // of one empty field.
    bool quoted = false, any = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // Looks one character ahead: in quotes, a doubled quote is one quote of the text and a
            // single one ends the quoting, so "a""b" reads as a"b.
            if (c == QLatin1Char('"') && i + 1 < text.size() &&
                text.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            any = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
            any = true;
        } else if (c == QLatin1Char('\n')) {
            if (any || !field.isEmpty()) {
                row << field;
                *rows << row;
            }
            row.clear();
            field.clear();
            // Outside quotes, a CR right before an LF belongs to the line end and is dropped; any
            // other CR is data.
            any = false;
        } else if (c != QLatin1Char('\r') || i + 1 >= text.size() ||
                   text.at(i + 1) != QLatin1Char('\n')) {
            field += c;
            any = true;
        }
    }
    // A last line without its line end still gives a row; rowsAfter needs that, as its lines come
    // with the LF split off.
    if (any || !field.isEmpty()) {
        row << field;
        *rows << row;
    }
    return true;
}

QList<QStringList> ProductionRecord::rowsAfter(const QString &path, const QString &program,
                                               const QDateTime &since) {
    QList<QStringList> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const qint64 window = qMin<qint64>(file.size(), 1 << 20);
    if (!file.seek(file.size() - window))
        return out;
    const QByteArray head = header().toUtf8() + '\n';
    // The window can begin inside a line. Such a remainder is dropped when it does not start like
    // a time or lacks fields; blank pieces yield no row, and the header fails the time test.
    for (QByteArray line : file.read(window).split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!startsLikeALine(line))
            continue;
        QList<QStringList> rows;
        QString error;
        // Each line gets a header put before it, since parse() refuses bytes without one.
        if (!parse(head + line, &rows, &error) || rows.size() != 1 ||
            rows.first().size() != kFieldCount)
            continue;
        const QStringList &f = rows.first();
        // Times compare as instants, whatever their offsets: 02:00+01:00 is before 01:30+00:00. A
        // row at exactly `since` is left out. `program` may match part of the column, so a bare
        // program name finds its rows for any ledger.
        const QDateTime at = QDateTime::fromString(f.at(0), Qt::ISODateWithMs);
        if (f.at(2).contains(program) && at.isValid() && (!since.isValid() || at > since))
            out << f;
    }
    return out;
}

bool ProductionRecord::isRecorded(const QString &operation) {
    return !operation.isEmpty() && operation != QLatin1String("read");
}

QString ProductionRecord::line(const DeviceOutcome &d) const {
    QStringList out;
    for (const QString &f : fields(d))
        out << csvField(f);
    return out.join(QLatin1Char(','));
}

QString ProductionRecord::timeText(const QDateTime &at) {
    const QDateTime local = at.toLocalTime();
    // The zone offset always shows, also for UTC, so lines from stations in
    // different zones compare.
    const int offset = local.offsetFromUtc();
    // The sign and the digits are made apart: an offset of -12600 s gives "-", then 12600 / 3600 =
    // 3 and 1800 / 60 = 30, so "-03:30".
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
               .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
}

// The time is taken anew at each call, so a caller that needs the same line twice calls this once
// and hands the result to append(). The order must follow header().
QStringList ProductionRecord::fields(const DeviceOutcome &d) const {
    const QString time = timeText(QDateTime::currentDateTime());
    return {time,         host_,       program_, version_,       d.path,
            d.instanceId, d.operation, d.value,  d.verification, outcomeText(d)};
}

QStringList ProductionRecord::otherFields(const QString &where, const QString &operation,
                                          const QString &value, const QString &verification,
                                          const QString &outcome) const {
    return {timeText(QDateTime::currentDateTime()),
            host_,
            program_,
            version_,
            where,
            QString(),
            operation,
            value,
            verification,
            outcome};
}

#ifdef Q_OS_UNIX
// Opens the record for appending (an owned link followed to its real file,
// anything but a regular file refused), locks it and settles its tail; -1
// and *status when it cannot be used. The caller unlocks and closes it.
int ProductionRecord::openSettled(RecordStatus *status) {
    QString real, reason;
    *status = RecordStatus::Invalid;
    if (!resolveOwnedLink(path_, &real, &reason)) {
        error_ = reason;
        return -1;
    }
    // O_NONBLOCK only keeps a FIFO from blocking the open; it is refused there.
    const int fd = openForWriting(real, WriteMode::Append, &reason, 0644, true);
    if (fd < 0) {
        error_ = reason;
        // The kind of file found at the name decides the status: something that cannot be a record
        // is Invalid, while a record that merely would not open is Unwritable.
        const QString kind = safewrite_detail::unsafeKind(QFile::encodeName(real));
        *status = kind.isEmpty() ? RecordStatus::Unwritable : RecordStatus::Invalid;
        return -1;
    }
    *status = RecordStatus::Unwritable;
    // Waits until another holder lets go. flock is advisory, so it holds off only programs that
    // lock as well; it belongs to this one open, so two records open in one process also exclude
    // each other.
    if (::flock(fd, LOCK_EX) != 0) {
        error_ = qt_error_string(errno);
        ::close(fd);
        return -1;
    }
    FdRecordFile record(fd);
    switch (settleTail(record, layout_.header.toUtf8(), layout_.fields, layout_.what,
                       layout_.lineName, &reason)) {
        case Settled::Ok:
            *status = RecordStatus::Ok;
            return fd;
        case Settled::Foreign:
            *status = RecordStatus::Invalid;
            error_ = reason;
            break;
        // errno is read before the unlock and close below, which can change it.
        case Settled::Failed:
            error_ = qt_error_string(errno);
            break;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return -1;
}
#endif

RecordStatus ProductionRecord::check() {
#ifdef Q_OS_UNIX
    RecordStatus status = RecordStatus::Ok;
    const int fd = openSettled(&status);
    if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    // Nothing clears failed_ again: after one failure failed() stays true, even when later calls
    // succeed.
    if (status != RecordStatus::Ok)
        failed_ = true;
    return status;
#elif defined(Q_OS_WIN)
    RecordStatus status = RecordStatus::Ok;
    const HANDLE file = openSettledHandle(path_, layout_.header.toUtf8(), layout_.fields,
                                          layout_.what, layout_.lineName, &status, &error_);
    if (file != INVALID_HANDLE_VALUE)
        closeSettled(file);
    if (status != RecordStatus::Ok)
        failed_ = true;
    return status;
#else
    return RecordStatus::Ok;
#endif
}

bool ProductionRecord::append(const DeviceOutcome &outcome, const QStringList &fields) {
    return appendLine(fields.isEmpty() ? this->fields(outcome) : fields);
}

// Fewer fields than the layout has are neither filled up nor refused, so callers must pass them
// all.
bool ProductionRecord::appendLine(const QStringList &fields) {
    QStringList quoted;
    // (A ledger row's fields may carry more after the record's own: its unit.)
    for (const QString &f : fields.mid(0, layout_.fields))
        quoted << csvField(f);
    const QByteArray text = quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
    const QByteArray headerLine = layout_.header.toUtf8() + "\r\n";
#ifdef Q_OS_UNIX
    RecordStatus status = RecordStatus::Ok;
    const int fd = openSettled(&status);
    bool ok = fd >= 0;
    if (ok) {
        // Under the lock: the header goes in once, and no other program's
        // line can land inside this one.
        struct stat st {};
        // The size is asked for only now, under the lock: settleTail may have emptied the file, or
        // another program may have written the header while this one waited.
        ok = ::fstat(fd, &st) == 0;
        if (ok && st.st_size == 0)
            ok = writeAllToFd(fd, headerLine);
        // True is returned only once fsync has succeeded. A write that stops half-way leaves a
        // line without its end, for settleTail to deal with at the next open.
        ok = ok && writeAllToFd(fd, text) && ::fsync(fd) == 0;
        if (!ok)
            error_ = qt_error_string(errno);
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
#elif defined(Q_OS_WIN)
    // As on Unix: one exclusive lock over the whole file while its tail is
    // settled, the header and the line are appended, and both are flushed to
    // the disk.
    RecordStatus status = RecordStatus::Ok;
    const HANDLE file = openSettledHandle(path_, layout_.header.toUtf8(), layout_.fields,
                                          layout_.what, layout_.lineName, &status, &error_);
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
        HandleRecordFile record(file);
        qint64 size = 0;
        ok = record.size(&size);
        if (ok && size == 0)
            ok = record.append(headerLine);
        ok = ok && record.append(text) && FlushFileBuffers(file);
        if (!ok)
            error_ = qt_error_string(-1);
        closeSettled(file);
    }
#else
    // On other platforms there is no lock and no settling, and flush() passes the data to the
    // system without forcing it onto the disk.
    QFile file(path_);
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Append);
    if (ok) {
        if (file.size() == 0)
            ok = file.write(headerLine) >= 0;
        ok = ok && file.write(text) == text.size() && file.flush();
    }
    if (!ok)
        error_ = file.errorString();
#endif
    if (!ok)
        failed_ = true;
    return ok;
}

}  // namespace velquist
