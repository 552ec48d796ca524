#include "settings/settingsdir.h"

#include "settings/settingsfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace velquist {

namespace {

bool holdsSettings(const QDir &dir) {
    return QFileInfo::exists(dir.filePath(QLatin1String(kSnSettingsFileName))) ||
           QFileInfo::exists(dir.filePath(QLatin1String(kLanguageFileName)));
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
    if (holdsSettings(current))
        return current.absolutePath();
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
