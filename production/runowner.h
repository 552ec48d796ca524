// Who holds a reservation: one run of one program on one machine. A run is
// told apart by a random run ID, the machine's ID (/etc/machine-id; the
// MachineGuid on Windows), the boot, and the process's ID with its start time
// and PID namespace. A host name or a process ID alone names nobody: cloned
// PCs share host names, and every container's first process is PID 1.
//
// Whether a run is gone is only judged on its own machine and boot, in its
// own PID namespace: another machine's run, or one in another container, is
// never judged gone by a guess (its reservations wait for `db settle`).
#pragma once

#include <QString>

namespace velquist {

struct RunOwner {
    QString runId;
    QString machine;
    QString boot;  // empty where the system has no boot ID
    qint64 pid = 0;
    QString start;        // the process's start time, in the system's own units
    QString namespaceId;  // the PID namespace, where there is one

    // "run:RUNID/MACHINE/BOOT/PID/START/NAMESPACE"
    QString tag() const;
    // A tag as tag() writes it; false for anything else (an older "host/pid/boot").
    static bool parse(const QString &tag, RunOwner *owner);
    // This process's run (one run ID per process).
    static const RunOwner &here();
    // This machine's ID: /etc/machine-id (or D-Bus's copy), the MachineGuid
    // on Windows; the host name when the system keeps none.
    static QString machineId();
};

enum class OwnerState {
    Alive,    // its process runs
    Gone,     // killed, or from before this machine last started
    Unknown,  // another machine's or another PID namespace's: not ours to judge
};

// The state of the run that `tag` names. An older "host/pid/boot" tag is
// judged as it was written: by this host's name, the process ID and the boot.
OwnerState ownerState(const QString &tag);

}  // namespace velquist
