#include "settings/settingsdir.h"

#include "settings/safefile.h"
#include "settings/settingsfiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace velquist {

namespace {

bool holdsSettings(const QDir &dir) {
    return QFileInfo::exists(dir.filePath(QLatin1String(kSnSettingsFileName))) ||
           QFileInfo::exists(dir.filePath(QLatin1String(kLanguageFileName)));
}

// Why the settings files of `dir` are not this account's to take (another
// user put them there, or may change them); empty when they are.
QString untrustedSettings(const QDir &dir) {
    for (const char *name : {kSnSettingsFileName, kLanguageFileName}) {
        const QString path = dir.filePath(QLatin1String(name));
        const QString problem = untrustedFileProblem(path);
        if (!problem.isEmpty())
            return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), problem);
    }
    return QString();
}

QString userConfigDir() {
#ifdef Q_OS_WIN
    return QCoreApplication::applicationDirPath();
#else
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                        QStringLiteral("/velquist");
    QDir().mkpath(dir);
    return dir;
#endif
}

}  // namespace

QString settingsDir(const QString &chosen) {
    if (!chosen.isEmpty())
        return QDir(chosen).absolutePath();
    const QString fromEnvironment = qEnvironmentVariable("VELQUIST_CONFIG_DIR");
    if (!fromEnvironment.isEmpty())
        return QDir(fromEnvironment).absolutePath();
    const QDir current = QDir::current();
    if (holdsSettings(current)) {
        // Settings that another user left in the folder a program starts in
        // (/tmp, a shared folder) would decide where a serial goes: they are
        // taken only when they are this account's own.
        const QString problem = untrustedSettings(current);
        if (problem.isEmpty())
            return current.absolutePath();
        static QString told;
        if (told != problem) {
            told = problem;
            qWarning().noquote() << QCoreApplication::applicationName() +
                                        QStringLiteral(
                                            ": the settings in the current folder are "
                                            "not used (%1); using %2")
                                            .arg(problem, userConfigDir());
        }
    }
    return userConfigDir();
}

QString settingsFileProblem(const QString &dir, const char *name) {
    const QString path = QDir(dir).filePath(QLatin1String(name));
    const QFileInfo info(path);
    if (!info.exists()) {
        return QFileInfo(dir).isDir()
                   ? QStringLiteral("%1 is missing and could not be created there").arg(path)
                   : QStringLiteral("%1: the folder %2 does not exist").arg(path, dir);
    }
    if (!info.isFile())
        return QStringLiteral("%1 is not a regular file").arg(path);
    if (!info.isReadable())
        return QStringLiteral("%1 cannot be read: permission denied").arg(path);
    return QStringLiteral("%1 could not be read (over 64 KiB, or not a settings file)").arg(path);
}

}  // namespace velquist
