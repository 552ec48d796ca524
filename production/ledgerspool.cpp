/*
 * Keeps entries in a local file while the ledger cannot take them, and feeds them back later.
 * append() writes one synced JSON line per entry; replay() reads this run's file and
 * replayLeftovers() reads those of runs that are gone, and both pass the bytes to replayFile().
 * That method calls the ledger and appends a done mark to the same file after each entry, so an
 * interrupted replay can resume. The file goes away only once its lines are applied, already done
 * or copied to the .unreadable file. The public methods that touch files take the mutex; the
 * private ones expect it to be held.
 */
#include "production/ledgerspool.h"

#include "production/runowner.h"
#include "settings/safefile.h"
#include "settings/safewrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velquist {

namespace {

// A spool holds what a few minutes without a server leave; anything larger is not ours.
constexpr qint64 kMaxSpoolBytes = 64 * 1024 * 1024;

// replayFile() matches these exactly, while append() does not check the action. One added here
// without a branch in replayFile() would be handled like "row": only its fields would go in.
const QStringList kActions{QStringLiteral("written"), QStringLiteral("spoiled"),
                           QStringLiteral("released"), QStringLiteral("row")};

// Replaces path separators and other special characters, so "host:12/ab" becomes
// "host_12_ab.spool". The owner cannot be recovered from the name; replayLeftovers() takes it from
// the file's first line.
QString fileNameFor(const QString &owner) {
    QString name = owner;
    for (QChar &c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    }
    return name + QStringLiteral(".spool");
}

// Appends `line` to `path` (created 0600, never through a link) and syncs it.
bool appendSynced(const QString &path, const QByteArray &line, QString *error) {
    // Asked before the open, which may create the file.
    const bool existed = QFileInfo::exists(path);
#ifdef Q_OS_UNIX
    QString reason;
    const int fd = openForWriting(path, WriteMode::Append, &reason, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot write the spool %1: %2").arg(path, reason);
        return false;
    }
    // Checks the open descriptor, not the path, so the answer concerns the very file that gets the
    // bytes.
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (!ok)
        reason = QStringLiteral("it belongs to another user");
    qint64 written = 0;
    // write() may take less than it is offered: if 120 of 300 bytes go in, the next turn offers
    // the remaining 180 from offset 120.
    while (ok && written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n <= 0)
            ok = false;
        else
            written += n;
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // Syncing a new file does not by itself keep its name in the folder across a crash, so the
    // folder is synced too.
    if (ok && !existed)
        syncFolderOf(path);
    if (!ok)
        *error = QStringLiteral("cannot write the spool %1%2")
                     .arg(path, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
    return ok;
#else
    Q_UNUSED(existed);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(line) != line.size() ||
        !file.flush()) {
        *error = QStringLiteral("cannot write the spool %1").arg(path);
        return false;
    }
    return true;
#endif
}

// Reads a spool file: a regular file this user owns, not reached through a
// link. False and *why (in words) for anything else.
bool readOwnFile(const QString &path, QByteArray *bytes, QString *why) {
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a pipe
    // that has no writer.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The refusal is already decided; lstat() only finds the words for it.
        struct stat st {};
        *why = ::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)
                   ? QStringLiteral("it is a link")
                   : qt_error_string(errno);
        return false;
    }
    // These checks use the descriptor, so swapping the path afterwards cannot change what is read.
    // A file of exactly 67108864 bytes still passes; one byte more is refused.
    struct stat st {};
    QString refusal;
    if (::fstat(fd, &st) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("it belongs to another user (uid %1)").arg(st.st_uid);
    else if (st.st_size > kMaxSpoolBytes)
        refusal = QStringLiteral("it is larger than a spool can be");
    if (!refusal.isEmpty()) {
        ::close(fd);
        *why = refusal;
        return false;
    }
    QFile file;
    // AutoCloseHandle hands fd to the QFile, which closes it when it goes out of scope. If the
    // open fails, fd is still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *why = file.errorString();
        return false;
    }
    *bytes = file.read(kMaxSpoolBytes + 1);
    return true;
#else
    return readRegularFile(path, kMaxSpoolBytes, bytes, why) == FileStatus::Ok;
#endif
}

}  // namespace

// Leaves out the applied count, so a replay without findings gives an empty list.
QStringList SpoolReplay::lines() const {
    QStringList out;
    for (const QString &s : settledElsewhere)
        out << QStringLiteral("spool: %1; left as the ledger has it").arg(s);
    for (const QString &s : setAside)
        out << QStringLiteral("spool: %1").arg(s);
    for (const QString &s : refused)
        out << QStringLiteral("spool refused: %1").arg(s);
    return out;
}

// Only works out the path; the folder is created by the first append() that needs it.
LedgerSpool::LedgerSpool(const QString &folder, const QString &ledgerName)
    : folder_(folder),
      ledgerName_(ledgerName),
      path_(folder + QLatin1Char('/') + fileNameFor(ledgerClaimHere().owner)) {}

QString LedgerSpool::defaultFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/velquist/spool");
}

// The folder is made 0700; one that another user owns, or that others may
// write, is refused: whoever can write it can make a station replay
// anything.
bool LedgerSpool::folderIsOurs(QString *error) {
    // The mode is set only on a folder made here. An existing one keeps its mode and is judged by
    // the checks below.
    if (!QFileInfo::exists(folder_)) {
        if (!QDir().mkpath(folder_)) {
            *error = QStringLiteral("cannot create the spool folder %1").arg(folder_);
            return false;
        }
#ifdef Q_OS_UNIX
        ::chmod(QFile::encodeName(folder_).constData(), 0700);
#endif
    }
#ifdef Q_OS_UNIX
    // lstat() does not follow a link, so a link in the folder's place fails the folder test. Mode
    // 0755 passes, while 0775 is refused for its group write bit.
    struct stat st {};
    const QByteArray native = QFile::encodeName(folder_);
    QString refusal;
    if (::lstat(native.constData(), &st) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISDIR(st.st_mode))
        refusal = QStringLiteral("it is not a folder");
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("it belongs to another user (uid %1)").arg(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        refusal = QStringLiteral("other users may write it");
    if (!refusal.isEmpty()) {
        *error = QStringLiteral("the spool folder %1 is refused: %2").arg(folder_, refusal);
        return false;
    }
#endif
    return true;
}

// The lock is held through the write, so lines from several threads do not mix and none lands in a
// file that replay() is about to remove.
bool LedgerSpool::append(SpoolEntry entry, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A row alone has no reservation: a token of its own, so that it goes in once.
    QString token = entry.reservation.token;
    // A token the row already has is kept; a new one is made only when there is none. replayFile()
    // sets aside entries without a token.
    if (token.isEmpty())
        token = entry.row.token.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                          : entry.row.token;
    // One "token" field serves both the reservation and the row, and replayFile() puts it back
    // into both. Ledger and owner stand in each entry because replayLeftovers() judges a file by
    // its first line.
    QJsonObject o{{QStringLiteral("ledger"), ledgerName_},
                  {QStringLiteral("owner"), ledgerClaimHere().owner},
                  {QStringLiteral("action"), entry.action},
                  {QStringLiteral("kind"), entry.reservation.kind},
                  {QStringLiteral("value"), entry.reservation.value},
                  {QStringLiteral("why"), entry.why},
                  {QStringLiteral("token"), token},
                  {QStringLiteral("fields"), QJsonArray::fromStringList(entry.row.fields)}};
    if (!folderIsOurs(error))
        return false;
    // Compact JSON escapes line breaks inside strings, so an entry stays on one line and
    // replayFile() can split at newlines.
    return appendSynced(path_, QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n', error);
}

// True means the file exists, not that work is left: after an interrupted replay its entries may
// all be marked done. Waits while a replay is running.
bool LedgerSpool::pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return QFileInfo::exists(path_);
}

bool LedgerSpool::replayFile(const QString &path, const QByteArray &bytes, Ledger &ledger,
                             SpoolReplay *report, QString *error) {
    const QList<QByteArray> lines = bytes.split('\n');
    // Entries a replay before this one put in already.
    QSet<QString> done;
    // A mark stands somewhere after its entry, so the marks are collected in a pass of their own.
    // With entry A, entry B and a mark for A, the second pass skips A and applies B.
    for (const QByteArray &line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains(QStringLiteral("done")))
            done.insert(o.value(QStringLiteral("done")).toString());
    }
    QByteArray unreadable;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.trimmed().isEmpty())
            continue;
        // Blank lines and marks count too, so the number matches the line in the file.
        const QString where = QStringLiteral("%1 line %2").arg(path).arg(i + 1);
        QJsonParseError parse{};
        const QJsonObject o = QJsonDocument::fromJson(line, &parse).object();
        if (o.contains(QStringLiteral("done")))
            continue;
        // Missing fields or ones of the wrong type become empty strings here; the checks below
        // deal with them.
        SpoolEntry e;
        e.action = o.value(QStringLiteral("action")).toString();
        e.reservation.kind = o.value(QStringLiteral("kind")).toString();
        e.reservation.value = o.value(QStringLiteral("value")).toString();
        e.reservation.token = o.value(QStringLiteral("token")).toString();
        e.why = o.value(QStringLiteral("why")).toString();
        for (const QJsonValue &f : o.value(QStringLiteral("fields")).toArray())
            e.row.fields << f.toString();
        e.row.token = e.reservation.token;
        QString problem;
        // The parse check comes first, since a broken line yields an empty object that would
        // otherwise pass for another ledger's entry. Text ending in a newline splits into a blank
        // last piece, which was skipped above, so a bad line in last place is one without its
        // newline.
        if (parse.error != QJsonParseError::NoError || o.isEmpty())
            problem = i == lines.size() - 1 ? QStringLiteral("cut off (never synced)")
                                            : QStringLiteral("not an entry");
        else if (o.value(QStringLiteral("ledger")).toString() != ledgerName_)
            problem = QStringLiteral("an entry of another ledger");
        else if (!kActions.contains(e.action))
            problem = QStringLiteral("an unknown action '%1'").arg(e.action);
        else if (e.reservation.token.isEmpty())
            problem = QStringLiteral("an entry without a token");
        else if (e.action != QLatin1String("row") &&
                 (e.reservation.kind.isEmpty() || e.reservation.value.isEmpty()))
            problem = QStringLiteral("an entry without its value");
        // A bad line does not stop the replay and gets no mark. If the replay fails later, the
        // line is still in the spool and is met again next time.
        if (!problem.isEmpty()) {
            report->setAside
                << QStringLiteral("%1: %2, set aside in %3.unreadable").arg(where, problem, path);
            unreadable += line + '\n';
            continue;
        }
        // Also skips a second entry with the same token in this file: the first one counts.
        if (done.contains(e.reservation.token))
            continue;
        bool ok = true;
        if (e.action == QLatin1String("written")) {
            ok = ledger.written(e.reservation, e.row, error);
        } else {
            // "row" matches neither branch, so ok stays true and only its fields are added. For
            // the other two the row follows only after the fate went in.
            if (e.action == QLatin1String("spoiled"))
                ok = ledger.spoil(e.reservation, e.why, error);
            else if (e.action == QLatin1String("released"))
                ok = ledger.release(e.reservation, error);
            if (ok && !e.row.fields.isEmpty())
                ok = ledger.addRecord(e.row, error);
        }
        if (!ok && Ledger::lastFault() == LedgerFault::Settled) {
            // Another run's now, or settled by a start since: the ledger's
            // word stands, and this entry never holds up another start.
            report->settledElsewhere << QStringLiteral("%1: %2 %3: %4")
                                            .arg(where, e.action, e.reservation.value, *error);
            error->clear();
            ok = true;
        }
        if (!ok) {
            *error = QStringLiteral("the spool %1 could not go into the ledger (%2): %3")
                         .arg(path)
                         .arg(report->applied)
                         .arg(*error);
            return false;
        }
        // Counts entries settled elsewhere as well, and runs on across the files of one
        // replayLeftovers() call.
        ++report->applied;
        // Marked only after the ledger took the entry. A crash in between means it is offered
        // again under the same token; marking first could lose it.
        const QJsonObject mark{{QStringLiteral("done"), e.reservation.token}};
        if (!appendSynced(path, QJsonDocument(mark).toJson(QJsonDocument::Compact) + '\n', error))
            return false;
        done.insert(e.reservation.token);
    }
    // Must be synced before the spool is removed, or the set-aside lines would be lost with it.
    if (!unreadable.isEmpty() &&
        !appendSynced(path + QStringLiteral(".unreadable"), unreadable, error))
        return false;
    if (!QFile::remove(path)) {
        *error = QStringLiteral("cannot remove the spool %1 after replaying it").arg(path);
        return false;
    }
    return true;
}

bool LedgerSpool::replay(Ledger &ledger, SpoolReplay *report, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Nothing spooled is a success, and the report stays untouched.
    if (!QFileInfo::exists(path_))
        return true;
    QByteArray bytes;
    QString why;
    // An unreadable file of this run fails the call, whereas replayLeftovers() only reports such a
    // file and goes on.
    if (!readOwnFile(path_, &bytes, &why)) {
        *error = QStringLiteral("cannot read the spool %1: %2").arg(path_, why);
        return false;
    }
    return replayFile(path_, bytes, ledger, report, error);
}

bool LedgerSpool::replayLeftovers(Ledger &ledger, SpoolReplay *report, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Comes before folderIsOurs(), which would create the missing folder.
    if (!QFileInfo::exists(folder_))
        return true;
    if (!folderIsOurs(error))
        return false;
    // QDir::System also lists pipes and broken links, so they end up in refused instead of going
    // unmentioned. The pattern leaves out the ".spool.unreadable" files.
    const QStringList files = QDir(folder_).entryList({QStringLiteral("*.spool")},
                                                      QDir::Files | QDir::System, QDir::Name);
    for (const QString &name : files) {
        const QString path = folder_ + QLatin1Char('/') + name;
        // This run's own file is left to replay().
        if (path == path_)
            continue;
        QByteArray bytes;
        QString why;
        if (!readOwnFile(path, &bytes, &why)) {
            report->refused << QStringLiteral("%1: %2").arg(path, why);
            continue;
        }
        // The first line speaks for the whole file, since a run writes under one owner and ledger
        // name. Files of another ledger stay as they are.
        const QJsonObject first = QJsonDocument::fromJson(bytes.left(bytes.indexOf('\n'))).object();
        if (first.value(QStringLiteral("ledger")).toString() != ledgerName_)
            continue;
        // A live run replays its own; another machine's is not ours to judge.
        if (ownerState(first.value(QStringLiteral("owner")).toString()) != OwnerState::Gone)
            continue;
        // A failure ends the loop: files already finished are gone, and this one and the rest wait
        // for the next call.
        if (!replayFile(path, bytes, ledger, report, error))
            return false;
    }
    return true;
}

}  // namespace velquist
