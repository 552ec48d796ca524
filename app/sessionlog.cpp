/*
 * Writes log lines to a file of the window's own and keeps the folder of such files within limits.
 * The constructor makes the folder and claims an unused name; if that fails, error() tells why and
 * later appends do nothing. append writes into the file's buffer and flush passes it on, while
 * prune works on a folder without needing an open log.
 */
#include "app/sessionlog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace velquist {

SessionLog::SessionLog(const QString &directory) {
    if (!QDir().mkpath(directory)) {
        error_ = QStringLiteral("cannot create %1").arg(directory);
        return;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Tries up to 99 names for one second: the first without a number, then "-2" to "-99".
    for (int n = 1; n < 100; ++n) {
        const QString name = n == 1
                                 ? QStringLiteral("velquist-session-%1.log").arg(stamp)
                                 : QStringLiteral("velquist-session-%1-%2.log").arg(stamp).arg(n);
        file_.setFileName(QDir(directory).filePath(name));
        // NewOnly: two windows never share (and interleave) one file.
        if (file_.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
            return;
        // When the open failed although no such file exists, the name was not the trouble, and
        // further numbers would fail alike.
        if (!file_.exists())
            break;
    }
    error_ = file_.errorString();
}

void SessionLog::append(int page, const QString &line) {
    if (!file_.isOpen())
        return;
    const QString time =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    file_.write(QStringLiteral("%1 [%2] %3\n").arg(time).arg(page).arg(line).toUtf8());
}

void SessionLog::flush() {
    if (file_.isOpen())
        file_.flush();
}

QString SessionLog::defaultDirectory(const QString &recordPath) {
    // The record's folder is not made here: a missing one is the record's
    // failure to report, not something to paper over.
    if (!recordPath.isEmpty() && QFileInfo(QFileInfo(recordPath).absolutePath()).isDir())
        return QFileInfo(recordPath).absolutePath();
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("logs"));
}

QStringList SessionLog::prune(const QString &directory, int maxAgeDays, qint64 maxBytes,
                              const QString &keep) {
    QStringList removed;
    const QDir dir(directory);
    // Oldest first.
    QFileInfoList logs =
        dir.entryInfoList({QStringLiteral("velquist-session-*.log")}, QDir::Files, QDir::Time);
    // QDir::Time lists the newest first.
    std::reverse(logs.begin(), logs.end());
    const QDateTime oldest = QDateTime::currentDateTime().addDays(-maxAgeDays);
    qint64 total = 0;
    for (const QFileInfo &log : logs)
        total += log.size();
    const QString kept = QFileInfo(keep).absoluteFilePath();
    for (const QFileInfo &log : logs) {
        // The kept log and links are passed over, but their sizes are still part of the total.
        if (log.absoluteFilePath() == kept || log.isSymLink())
            continue;
        // With three recent logs of 100 bytes and a limit of 250, the oldest goes, the total falls
        // to 200 and the others stay.
        if (log.lastModified() >= oldest && total <= maxBytes)
            continue;
        // A file that cannot be removed stays in the total, so newer ones may have to go in its
        // place.
        if (QFile::remove(log.absoluteFilePath())) {
            total -= log.size();
            removed << log.fileName();
        }
    }
    return removed;
}

}  // namespace velquist
