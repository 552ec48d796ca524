#include "production/ledgerspool.h"

#include "settings/safefile.h"
#include "settings/safewrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace velquist {

namespace {

// A spool holds what a few minutes without a server leave; anything larger is not ours.
constexpr qint64 kMaxSpoolBytes = 64 * 1024 * 1024;

QString fileNameFor(const QString &owner) {
    QString name = owner;
    for (QChar &c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    }
    return name + QStringLiteral(".spool");
}

}  // namespace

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

bool LedgerSpool::append(SpoolEntry entry, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entry.row.token.isEmpty())
        entry.row.token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonObject o{{QStringLiteral("ledger"), ledgerName_},
                  {QStringLiteral("owner"), ledgerClaimHere().owner},
                  {QStringLiteral("action"), entry.action},
                  {QStringLiteral("kind"), entry.kind},
                  {QStringLiteral("value"), entry.value},
                  {QStringLiteral("why"), entry.why},
                  {QStringLiteral("token"), entry.row.token},
                  {QStringLiteral("fields"), QJsonArray::fromStringList(entry.row.fields)}};
    if (!QDir().mkpath(folder_)) {
        *error = QStringLiteral("cannot create the spool folder %1").arg(folder_);
        return false;
    }
    const bool existed = QFileInfo::exists(path_);
    QFile file;
    QString reason;
    if (!openFileForWriting(file, path_, WriteMode::Append, &reason)) {
        *error = QStringLiteral("cannot write the spool %1: %2").arg(path_, reason);
        return false;
    }
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    bool ok = file.write(line) == line.size() && file.flush();
#ifdef Q_OS_UNIX
    ok = ok && ::fsync(file.handle()) == 0;
#endif
    file.close();
#ifdef Q_OS_UNIX
    if (ok && !existed)
        syncFolderOf(path_);
#else
    Q_UNUSED(existed);
#endif
    if (!ok)
        *error = QStringLiteral("cannot write the spool %1").arg(path_);
    return ok;
}

bool LedgerSpool::pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return QFileInfo::exists(path_);
}

bool LedgerSpool::replayFile(const QString &path, Ledger &ledger, int *replayed, QString *error) {
    QByteArray bytes;
    if (readRegularFile(path, kMaxSpoolBytes, &bytes) != FileStatus::Ok) {
        *error = QStringLiteral("cannot read the spool %1").arg(path);
        return false;
    }
    for (const QByteArray &line : bytes.split('\n')) {
        // A line cut off by a crash was never synced, so its worker never went on.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty())
            continue;
        SpoolEntry e;
        e.action = o.value(QStringLiteral("action")).toString();
        e.kind = o.value(QStringLiteral("kind")).toString();
        e.value = o.value(QStringLiteral("value")).toString();
        e.why = o.value(QStringLiteral("why")).toString();
        e.row.token = o.value(QStringLiteral("token")).toString();
        for (const QJsonValue &f : o.value(QStringLiteral("fields")).toArray())
            e.row.fields << f.toString();
        e.row.fromSpool = true;
        bool ok = true;
        if (e.action == QLatin1String("written")) {
            ok = ledger.written(e.kind, e.value, e.row, error);
        } else {
            if (e.action == QLatin1String("spoiled"))
                ok = ledger.spoil(e.kind, e.value, e.why, error);
            else if (e.action == QLatin1String("released"))
                ok = ledger.release(e.kind, e.value, error);
            if (ok && !e.row.fields.isEmpty())
                ok = ledger.addRecord(e.row, error);
        }
        if (!ok)
            return false;
        ++*replayed;
    }
    if (!QFile::remove(path)) {
        *error = QStringLiteral("cannot remove the spool %1 after replaying it").arg(path);
        return false;
    }
    return true;
}

bool LedgerSpool::replay(Ledger &ledger, int *replayed, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    *replayed = 0;
    if (!QFileInfo::exists(path_))
        return true;
    return replayFile(path_, ledger, replayed, error);
}

bool LedgerSpool::replayLeftovers(Ledger &ledger, int *replayed, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    *replayed = 0;
    const QStringList files =
        QDir(folder_).entryList({QStringLiteral("*.spool")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        const QString path = folder_ + QLatin1Char('/') + name;
        QByteArray bytes;
        if (readRegularFile(path, kMaxSpoolBytes, &bytes) != FileStatus::Ok)
            continue;
        const QJsonObject first = QJsonDocument::fromJson(bytes.left(bytes.indexOf('\n'))).object();
        if (first.value(QStringLiteral("ledger")).toString() != ledgerName_)
            continue;
        const QString owner = first.value(QStringLiteral("owner")).toString();
        // Its own file too: a process of the same ID before a restart.
        if (path != path_ && !Ledger::ownerGone(owner))
            continue;
        int n = 0;
        if (!replayFile(path, ledger, &n, error))
            return false;
        *replayed += n;
    }
    return true;
}

}  // namespace velquist
