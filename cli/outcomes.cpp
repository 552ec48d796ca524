// The per-device outcome records every device command ends with.
#include "cli/cli.h"

#include <algorithm>

namespace velquist {

// Settles the session's outcomes, prints the device records and then the summary, and returns an
// exit code taken from status alone; the device results do not alter it.
int finishOperation(CliEnv &env, OpStatus status, QVariantMap summary, const QString &text) {
    DeviceSession &session = env.devices.session();
    // An operation that ended early names the devices it never reached.
    session.settleNotReached();
    const QList<DeviceOutcome> &devices = session.outcomes.devices();
    // Any result other than Written counts as failed, so the settling above has to come before
    // this test.
    const bool anyFailed =
        std::any_of(devices.cbegin(), devices.cend(),
                    [](const DeviceOutcome &d) { return d.result != DeviceResult::Written; });
    // In text mode a single written device gets no line of its own; a single failed one does, and
    // so do two written ones.
    if (env.json || devices.size() > 1 || anyFailed) {
        for (const DeviceOutcome &d : devices) {
            const QString outcome = outcomeName(d);
            QVariantMap record{{QStringLiteral("device"), d.path},
                               {QStringLiteral("instanceId"), d.instanceId},
                               {QStringLiteral("operation"), d.operation},
                               {QStringLiteral("outcome"), outcome},
                               {QStringLiteral("value"), d.value}};
            // Optional keys are left out of the record rather than stored empty or false.
            if (!d.detail.isEmpty())
                record.insert(QStringLiteral("detail"), d.detail);
            if (d.retried)
                record.insert(QStringLiteral("retried"), true);
            if (!d.verification.isEmpty())
                record.insert(QStringLiteral("verification"), d.verification);
            QString line = QStringLiteral("%1: %2").arg(d.path, outcome);
            if (!d.value.isEmpty())
                line += QLatin1Char(' ') + d.value;
            if (!d.detail.isEmpty())
                line += QStringLiteral(" (%1)").arg(d.detail);
            env.printRecord(QStringLiteral("device"), record, line);
        }
    }
    // insert() replaces an existing key, so these values win over same-named ones in the caller's
    // summary.
    summary.insert(QStringLiteral("command"), env.command);
    summary.insert(QStringLiteral("result"), opStatusName(status));
    summary.insert(QStringLiteral("devices"), devices.size());
    summary.insert(QStringLiteral("written"), session.outcomes.count(DeviceResult::Written));
    // JSON output gets its summary even when there is no text to show.
    if (env.json || !text.isEmpty())
        env.printRecord(QStringLiteral("summary"), summary, text);
    return exitStatusFor(status);
}

}  // namespace velquist
