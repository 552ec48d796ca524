// The station's steps: one table that names each, gives the order a unit goes
// through them and says which take a value from a pool.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace velquist {

enum class StepKind { Upgrade, UsbIdentity, BtMac, BleMac, BtName, BleName, Sn };
inline uint qHash(StepKind kind, uint seed = 0) {
    return ::qHash(int(kind), seed);
}

// How a step comes by its value.
enum class StepValue {
    Fixed,           // the job's values, the same for every unit (upgrade, identity)
    Counter,         // a counter of its own (addresses)
    CounterOrFixed,  // a counter with count = true, else the same name for every unit
    ListOrCounter,   // the SN list, or a counter
};

struct StepInfo {
    StepKind kind;
    const char *name;  // as the job file and the record name it
    StepValue value;
};

// Every step, in the order a unit goes through them. The upgrade comes first:
// new firmware may reset what the parameter writes store, and a unit that
// fails it has taken no address, name or serial.
const QList<StepInfo> &stationSteps();
const StepInfo &stepInfo(StepKind kind);
QString stepName(StepKind kind);
// Null when `name` names no step.
const StepInfo *findStep(const QString &name);

}  // namespace velquist
