// Devices that are there but may not be opened: said plainly after a device
// command, with the way to get access, and given their own exit status.
#include "cli/cli.h"
#include "hid/access.h"

namespace velquist {

int noteAccessProblems(CliEnv &env, int status) {
    static const QStringList kNoDeviceCommands{QStringLiteral("list"), QStringLiteral("status"),
                                               QStringLiteral("check")};
    if (kNoDeviceCommands.contains(env.command))
        return status;
    // One owner per device: what another program had got nothing from this one.
    const auto &busy = env.devices.link().busyInterfaces();
    for (const auto &b : busy)
        env.error(QStringLiteral("%1 is in use by %2; nothing was sent to it")
                      .arg(b.first.path, b.second));
    if (!busy.isEmpty() && (status == kExitOk || status == kExitNoDevice))
        status = kExitInUse;
    if (status != kExitOk && status != kExitDeviceFailed && status != kExitNoDevice)
        return status;
    const QList<InaccessibleInterface> denied = findInaccessible(env.devices.link().backend());
    if (denied.isEmpty())
        return status;
    // Without a presence flag the no-device warning has named them already;
    // with one (a FlashBoot form that may be opened, say) nothing has.
    if (status != kExitNoDevice || env.devices.link().presence.any()) {
        for (const QString &line : accessProblemLines(denied))
            env.error(line + QStringLiteral(" It was left out."));
        env.error(accessFixText());
    }
    // The status tells a script that access, not the cable, is the problem.
    return status == kExitNoDevice ? kExitNoAccess : status;
}

}  // namespace velquist
