// Where a station's values come from, and where their fates and the record's
// rows go: the ledger (with its spool while it is away), or, in a build
// without one, the job's state file. The station knows only this interface:
// the counting rules and the rule from a unit's outcome to a value's fate
// each live in one back end.
#pragma once

#include "hid/hidbackend.h"
#include "production/job.h"
#include "production/unit.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace velquist {

class Ledger;
class ValueAllocator;

class StationValues {
public:
    // What a back end tells its station: a warning, and why it must take no more units.
    struct Hooks {
        std::function<void(const QString &)> warn;
        std::function<void(const QString &)> halt;
    };
    // A value taken for one unit, with its reservation's token (none with the state file).
    struct Taken {
        QString value;
        QString token;
        bool usedUp = false;  // no value: the pool has none left (not a fault)
    };
    // A value's fate from its unit's outcome: written (or possibly written:
    // spoiled) is gone for good; certainly not written goes back.
    enum class Fate { Written, Spoiled, Released };

    virtual ~StationValues() = default;
    // The job's pools made ready (lists imported, counters added, what killed
    // runs left settled); values those runs had reserved come back in *skipped.
    virtual bool open(QStringList *skipped, QString *error) = 0;
    // The next value of `step`'s pool for the unit on `info`; an empty value
    // and *error when there is none, or while away().
    virtual Taken take(StepKind step, const HidInterfaceInfo &info, QString *error) = 0;
    // Settles `taken`; `row` is the value's record row when it was written.
    // Empty, or what went wrong (the station was halted, or the fate kept).
    virtual QString settle(StepKind step, const Taken &taken, Fate fate, const QString &why,
                           const QStringList &row) = 0;
    // A record row without a value of its own (an upgrade, an identity
    // record, a unit that failed before its value).
    virtual void addRow(const QStringList &row) { Q_UNUSED(row); }
    // The unit's row once the station is done with it (the ledger keeps
    // them; the state file does not).
    virtual void addUnit(const LedgerUnit &unit) { Q_UNUSED(unit); }
    // The station's row in the ledger, made or brought up to date; nothing
    // without a ledger, or while it does not answer.
    virtual void announce(const LedgerStation &station) { Q_UNUSED(station); }
    // The unit that passed with `code` scanned for it, as unitWithCode()
    // tells it; empty when none did, or nothing can tell.
    virtual QString codeOwner(const QString &code) {
        Q_UNUSED(code);
        return QString();
    }
    // Where a value a unit already carries stands in its pool: "written",
    // "reserved", "spoiled", "free"; empty when unknown (the state file keeps
    // no such book, or the ledger does not hold the value).
    virtual QString stateOf(StepKind step, const QString &value) {
        Q_UNUSED(step);
        Q_UNUSED(value);
        return QString();
    }
    // True while no unit may start (the ledger does not answer).
    virtual bool away() const { return false; }
    // Asked about once a second while away(): whether units may start again.
    virtual bool recover() { return true; }
    // What is left in each pool: "sn" -> serials, "bt-mac" -> addresses; -1 unknown.
    virtual QMap<QString, qint64> left() = 0;
    // The station stops: what waits goes in if it can.
    virtual void close() {}
    // The state file's allocator (tests); null for the ledger.
    virtual ValueAllocator *allocator() { return nullptr; }
};

struct DeviceOutcome;

// The one rule from a device's outcome to its value's fate: written stays
// written, possibly written (an answer lost) is spoiled, certainly not
// written goes back. Null: the step never reached the device.
StationValues::Fate fateOf(const DeviceOutcome *outcome);

std::unique_ptr<StationValues> makeStateFileValues(const StationJob &job,
                                                   StationValues::Hooks hooks);
#ifdef VELQUIST_HAVE_LEDGER
std::unique_ptr<StationValues> makeLedgerValues(std::shared_ptr<Ledger> ledger,
                                                const StationJob &job, StationValues::Hooks hooks);
#endif

}  // namespace velquist
