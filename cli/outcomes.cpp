// The per-device outcome records every device command ends with.
#include "cli/cli.h"

namespace velquist {

int finishOperation(CliEnv &env, OpStatus status, QVariantMap summary, const QString &text) {
    const QList<DeviceOutcome> &devices = env.devices.session().outcomes.devices();
    const bool anyFailed =
        std::any_of(devices.cbegin(), devices.cend(),
                    [](const DeviceOutcome &d) { return d.result != DeviceResult::Written; });
    if (env.json || devices.size() > 1 || anyFailed) {
        for (const DeviceOutcome &d : devices) {
            QVariantMap record{{QStringLiteral("device"), d.path},
                               {QStringLiteral("instanceId"), d.instanceId},
                               {QStringLiteral("outcome"), deviceResultName(d.result)},
                               {QStringLiteral("value"), d.value}};
            if (!d.detail.isEmpty())
                record.insert(QStringLiteral("detail"), d.detail);
            if (d.retried)
                record.insert(QStringLiteral("retried"), true);
            if (!d.verification.isEmpty())
                record.insert(QStringLiteral("verification"), d.verification);
            QString line = QStringLiteral("%1: %2").arg(d.path, deviceResultName(d.result));
            if (!d.value.isEmpty())
                line += QLatin1Char(' ') + d.value;
            if (!d.detail.isEmpty())
                line += QStringLiteral(" (%1)").arg(d.detail);
            env.printRecord(record, line);
        }
    }
    summary.insert(QStringLiteral("result"), opStatusName(status));
    summary.insert(QStringLiteral("devices"), devices.size());
    summary.insert(QStringLiteral("written"),
                   env.devices.session().outcomes.count(DeviceResult::Written));
    if (env.json || !text.isEmpty())
        env.printRecord(summary, text);
    return exitStatusFor(status);
}

}  // namespace velquist
