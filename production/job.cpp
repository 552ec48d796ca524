#include "production/job.h"

#include "protocol/parameters.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace velquist {

QStringList stationStepNames() {
    return {QStringLiteral("bt-mac"),      QStringLiteral("ble-mac"), QStringLiteral("bt-name"),
            QStringLiteral("ble-name"),    QStringLiteral("sn"),      QStringLiteral("upgrade"),
            QStringLiteral("usb-identity")};
}

bool readStationJob(const QString &path, StationJob *job, QString *error) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > 65536) {
        *error = QStringLiteral("%1 is not a job file").arg(path);
        return false;
    }
    QSettings ini(path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("%1 cannot be read as an INI file").arg(path);
        return false;
    }
    const QDir base = info.absoluteDir();
    const auto file = [&](const QString &key) {
        const QString v = ini.value(key).toString();
        return v.isEmpty() ? QString() : base.absoluteFilePath(v);
    };
    const QStringList known = stationStepNames();
    const QStringList steps = ini.value(QStringLiteral("job/steps")).toStringList();
    if (steps.isEmpty()) {
        *error = QStringLiteral("job/steps names no step");
        return false;
    }
    for (const QString &s : steps) {
        if (!known.contains(s.trimmed())) {
            *error = QStringLiteral("job/steps: unknown step '%1'").arg(s.trimmed());
            return false;
        }
    }
    // The steps run in one fixed order, whatever order the file lists them in.
    for (const QString &s : known) {
        for (const QString &listed : steps) {
            if (listed.trimmed() == s && !job->steps.contains(s))
                job->steps << s;
        }
    }
    job->verify = ini.value(QStringLiteral("job/verify"), true).toBool();
    job->recordPath = file(QStringLiteral("job/record"));
    job->statePath = file(QStringLiteral("job/state"));
    if (job->statePath.isEmpty())
        job->statePath = info.absoluteFilePath() + QStringLiteral(".state");

    for (const QString &s : {QStringLiteral("bt-mac"), QStringLiteral("ble-mac")}) {
        if (!job->steps.contains(s))
            continue;
        const QString start = ini.value(s + QStringLiteral("/start")).toString();
        const QString address = normalisedMacAddress(start);
        if (address.isEmpty()) {
            *error = QStringLiteral("%1/start: '%2' is not a MAC address").arg(s, start);
            return false;
        }
        job->macStart[s] = QString(address).remove(QLatin1Char('-'));
    }
    for (const QString &s : {QStringLiteral("bt-name"), QStringLiteral("ble-name")}) {
        if (!job->steps.contains(s))
            continue;
        const QString name = ini.value(s + QStringLiteral("/name")).toString();
        if (name.isEmpty() || name.contains(QLatin1Char(','))) {
            *error = QStringLiteral("%1/name must be a name without commas").arg(s);
            return false;
        }
        job->name[s] = name;
        job->nameCounted[s] = ini.value(s + QStringLiteral("/count"), false).toBool();
    }
    if (job->steps.contains(QStringLiteral("sn"))) {
        job->snList = file(QStringLiteral("sn/list"));
        job->snStart = ini.value(QStringLiteral("sn/start")).toString();
        if (job->snList.isEmpty() == job->snStart.isEmpty()) {
            *error = QStringLiteral("sn: give either list or start");
            return false;
        }
    }
    if (job->steps.contains(QStringLiteral("upgrade"))) {
        job->packagePath = file(QStringLiteral("upgrade/package"));
        if (job->packagePath.isEmpty()) {
            *error = QStringLiteral("upgrade/package names no file");
            return false;
        }
    }
    for (const QString &k : {QStringLiteral("pid"), QStringLiteral("vid"), QStringLiteral("serial"),
                             QStringLiteral("product"), QStringLiteral("manufacturer")})
        job->identity[k] = ini.value(QStringLiteral("usb-identity/") + k).toString();
    job->identity[QStringLiteral("offset")] =
        ini.value(QStringLiteral("usb-identity/offset"), QStringLiteral("1FE000")).toString();
    return true;
}

}  // namespace velquist
