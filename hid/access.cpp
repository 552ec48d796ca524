/*
 * Narrows the backend's enumeration to interfaces of a known device form, tries to open each one,
 * and words the refusals and their remedy for the user.
 */
#include "hid/access.h"

#include "hid/interfaces.h"

namespace velquist {

QList<InaccessibleInterface> findInaccessible(HidBackend &backend) {
    QList<InaccessibleInterface> found;
    for (const HidInterfaceInfo &info : backend.enumerate()) {
        // FlashBoot passes here although isUsableKind excludes it, so a blocked node in that form
        // is reported too.
        if (classifyInterface(info) == InterfaceKind::Other)
            continue;
        const HidAccess access = backend.checkAccess(info);
        if (!access.ok)
            found.append({info, access.reason});
    }
    return found;
}

QStringList accessProblemLines(const QList<InaccessibleInterface> &interfaces) {
    QStringList lines;
    // The two-argument arg fills both places in one pass, so a "%1" inside a path is not
    // substituted again.
    for (const InaccessibleInterface &i : interfaces)
        lines << QStringLiteral("No access to %1 (%2).").arg(i.info.path, i.reason);
    return lines;
}

QString accessFixText() {
#ifdef Q_OS_WIN
    return QStringLiteral(
        "Close any other program that has the device open (another Velquist window or "
        "velquist-cli), then unplug and replug the device.");
#else
    return QStringLiteral(
        "Install the udev rule 60-velquist.rules (the velquist package does) and unplug and "
        "replug the device, or add the user to the group plugdev "
        "(sudo usermod -aG plugdev $USER) and log in again.");
#endif
}

}  // namespace velquist
