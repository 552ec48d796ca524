/*
 * Names the process behind a run with a tag and later judges whether that process still exists.
 * RunOwner::here() gathers this process's identity once, tag() joins it into one text and parse()
 * takes such a text apart again. ownerState() then compares a tag with here() from the surest sign
 * to the weakest: run ID, machine, boot, process namespace, process ID and start time. Each step
 * relies on the ones before it, since a process ID means something only on the same machine, in
 * the same boot and namespace. What cannot be judged from here is Unknown, not Gone.
 */
#include "production/runowner.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#include <QSettings>
#endif

namespace velquist {

namespace {

const QString kPrefix = QStringLiteral("run:");

// An unreadable file and an empty first line both give an empty string, which callers treat as not
// known.
QString firstLineOf(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readLine(256)).trimmed();
}

// The parts of a tag are kept apart by '/': nothing inside may hold one.
QString clean(QString text) {
    return text.replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString bootId() {
#ifdef Q_OS_LINUX
    return firstLineOf(QStringLiteral("/proc/sys/kernel/random/boot_id"));
#else
    return QString();
#endif
}

#ifdef Q_OS_LINUX
// Field 22 of /proc/PID/stat: the start time in clock ticks after the boot.
// The command name (field 2) may hold spaces and parentheses; the fields
// after it start behind its last ')'.
QString linuxStartTime(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Files under /proc report no useful size, so a fixed amount is read.
    const QByteArray stat = file.read(4096);
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return QString();
    // The + 2 skips the ')' and the space after it. For "42 (a) b) S 1" the list starts with "S".
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // fields[0] is field 3 (the state); field 22 is fields[19].
    return fields.size() > 19 ? QString::fromLatin1(fields.at(19)) : QString();
}

QString linuxPidNamespace() {
    char buffer[64] = {};
    // readlink adds no terminating null, so the text is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/ns/pid", buffer, sizeof buffer - 1);
    return n > 0 ? QString::fromLatin1(buffer, int(n)) : QString();
}
#endif

#ifdef Q_OS_WIN
QString windowsStartTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return QString();
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 4294967301.
    return QString::number((quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}
#endif

// An empty result means the start time is not known, and ownerState then leaves out that
// comparison.
QString processStartTime(qint64 pid) {
#if defined(Q_OS_LINUX)
    return linuxStartTime(pid);
#elif defined(Q_OS_WIN)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return QString();
    const QString start = windowsStartTime(process);
    CloseHandle(process);
    return start;
#else
    Q_UNUSED(pid);
    return QString();
#endif
}

// Whether a process with `pid` exists at all (in our own PID namespace).
bool processExists(qint64 pid) {
#if defined(Q_OS_UNIX)
    // Signal 0 delivers nothing and just tests the ID. EPERM means the process exists but belongs
    // to someone we may not signal.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#elif defined(Q_OS_WIN)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // A process object can outlast its process while somebody holds a handle to it, so opening it
    // is not proof enough and the exit code is asked too.
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    Q_UNUSED(pid);
    return true;
#endif
}

// An older tag, "host/pid" or "host/pid/boot": only this host's are judged.
OwnerState legacyState(const QString &tag) {
    const QString host = tag.section(QLatin1Char('/'), 0, 0);
    bool ok = false;
    const qint64 pid = tag.section(QLatin1Char('/'), 1, 1).toLongLong(&ok);
    // A tag without a numeric second part ends here as well, so arbitrary text is Unknown.
    if (!ok || host != QSysInfo::machineHostName())
        return OwnerState::Unknown;
    const QString boot = tag.section(QLatin1Char('/'), 2, 2);
    if (!boot.isEmpty() && boot != bootId())
        return OwnerState::Gone;
    if (pid == QCoreApplication::applicationPid())
        return OwnerState::Alive;
    return processExists(pid) ? OwnerState::Alive : OwnerState::Gone;
}

}  // namespace

// Empty parts keep their slash, so the text always splits into six, as parse() requires.
QString RunOwner::tag() const {
    return kPrefix + QStringList{clean(runId),         clean(machine), clean(boot),
                                 QString::number(pid), clean(start),   clean(namespaceId)}
                         .join(QLatin1Char('/'));
}

// Writes *owner only on success. Boot, start and namespace may be empty, run ID and machine may
// not: "run:r/m//42//" is accepted.
bool RunOwner::parse(const QString &tag, RunOwner *owner) {
    if (!tag.startsWith(kPrefix))
        return false;
    const QStringList parts = tag.mid(kPrefix.size()).split(QLatin1Char('/'));
    bool ok = false;
    if (parts.size() != 6)
        return false;
    const qint64 pid = parts.at(3).toLongLong(&ok);
    if (!ok || parts.at(0).isEmpty() || parts.at(1).isEmpty())
        return false;
    *owner = RunOwner{parts.at(0), parts.at(1), parts.at(2), pid, parts.at(4), parts.at(5)};
    return true;
}

QString RunOwner::machineId() {
#if defined(Q_OS_WIN)
    // The 64-bit view is named so that 32-bit and 64-bit programs read the same key and agree on
    // the machine.
    const QSettings key(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"),
                        QSettings::Registry64Format);
    const QString guid = key.value(QStringLiteral("MachineGuid")).toString().trimmed();
    if (!guid.isEmpty())
        return guid;
#elif defined(Q_OS_UNIX)
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        const QString id = firstLineOf(QString::fromLatin1(path));
        if (!id.isEmpty())
            return id;
    }
#endif
    // The prefix keeps a host name from passing for a real machine ID.
    return QStringLiteral("host-") + QSysInfo::machineHostName();
}

const RunOwner &RunOwner::here() {
    // Built on the first call and kept, so every tag of this process carries the same random run
    // ID.
    static const RunOwner owner = [] {
        RunOwner o;
        o.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        o.machine = machineId();
        o.boot = bootId();
        o.pid = QCoreApplication::applicationPid();
        o.start = processStartTime(o.pid);
#ifdef Q_OS_LINUX
        o.namespaceId = linuxPidNamespace();
#endif
        return o;
    }();
    return owner;
}

OwnerState ownerState(const QString &tag) {
    RunOwner owner;
    if (!RunOwner::parse(tag, &owner))
        return legacyState(tag);
    const RunOwner &me = RunOwner::here();
    if (owner.runId == me.runId)
        return OwnerState::Alive;
    // Slashes were replaced when the tag was made, so our own values must go through clean()
    // before they are compared.
    if (clean(owner.machine) != clean(me.machine))
        return OwnerState::Unknown;
    // Same machine, an earlier boot: every process of that boot is gone.
    if (!owner.boot.isEmpty() && !me.boot.isEmpty() && owner.boot != clean(me.boot))
        return OwnerState::Gone;
    // Another container's process IDs are not ours to look up.
    if (owner.namespaceId != clean(me.namespaceId))
        return OwnerState::Unknown;
    if (!processExists(owner.pid))
        return OwnerState::Gone;
    // The ID came round again: another process has it now.
    const QString start = processStartTime(owner.pid);
    // Process IDs are reused. With 5000 in the tag and 9000 now, a later process holds the ID. If
    // either time is unknown, the existing process counts as the owner.
    if (!owner.start.isEmpty() && !start.isEmpty() && start != owner.start)
        return OwnerState::Gone;
    return OwnerState::Alive;
}

}  // namespace velquist
