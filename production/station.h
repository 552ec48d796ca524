// The production station: watches the bus and runs the job's steps on every
// usable interface as soon as it appears, each in a worker thread of its own
// with its own link, session, report buffers and waits, so a slow or failing
// device holds no other back. A port is taken again only after its device
// was unplugged. The allocator and the record are the only shared state.
//
// A unit is never produced without its record: once a record line or the
// counters' state cannot be written, the station takes no new unit and the
// units in flight stop after the step they are in.
#pragma once

#include "hid/hidbackend.h"
#include "hid/pacer.h"
#include "production/job.h"
#include "production/stationvalues.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velquist {

class Ledger;
class ProductionRecord;
class ValueAllocator;
struct DeviceOutcome;
class DeviceSession;

// What one step did to one unit.
struct StepOutcome {
    QString step;
    QString value;    // what the unit was sent (dashed address, name, serial, package)
    QString outcome;  // outcomeName(): "written", "refused", "verify-failed", "lost",
                      // "failed", "not-reached"; "skipped" when it never ran
    QString detail;   // why, in the log's words
    QString verification;
};

// A unit's verdict, from its steps: "passed" (every step written), "failed"
// (a step did not write), "stopped" (the run stopped it after some steps were
// written, each of which stays written), "not-started" (stopped before any).
struct StationUnit {
    QString key;     // the unit's key in the ledger's units
    QString device;  // the interface path
    QString label;   // P1, P2, ... one per port, kept for the station's life
    QString instanceId;
    QString verdict;
    QString reason;
    QList<StepOutcome> steps;
};

// Where a unit on a port stands.
enum class UnitState {
    Programming,
    Waiting,  // the ledger does not answer, or another program has the interface;
              // the unit starts once that is over
    Gone,     // unplugged: the port waits for the next unit
    Passed,
    Failed,
    Stopped,
    NotStarted,
};

// "programming", "waiting", "gone", "passed", "failed", "stopped",
// "not-started": the words of the CLI's lines and JSON.
QString unitStateName(UnitState state);

// What names a port: its location when the backend knows it, else the path.
QString portKey(const HidInterfaceInfo &info);
// The order of ports: as text, numbers compared as numbers ("1-2.9" < "1-2.10").
bool portOrder(const QString &a, const QString &b);
// A unit's verdict ("passed", …) as its state.
UnitState unitStateOf(const QString &verdict);

struct StationEvent {
    QString device;
    QString label;
    UnitState state = UnitState::Programming;
    QString step;      // the step running or last run
    int percent = -1;  // upgrade progress, -1 when there is none
    StepOutcome last;  // the last step's outcome, once it has one
    QString reason;    // a unit's verdict: why it did not pass
    // Passed in an earlier run of the window and still plugged in (keepPassed):
    // shown as passed, counted no more; `reason` holds what it received.
    bool carried = false;
    // The unit carries a serial of a unit whose steps were cut (its value
    // reserved or spoiled): this is a new attempt on the same unit.
    bool again = false;
    // The code scanned for the unit, once it has one.
    QString code;
    // Waiting: the unit waits for its code to be scanned ([unit] scan = required).
    bool needsCode = false;
};

// Everything a station needs besides its job and its devices.
struct StationSettings {
    // SN settings (ZK_SN.ini) for the sn step.
    QByteArray snOffset;
    int snLength = 12;
    QString transcriptPath;  // may be empty
    QString program;         // the record's program column
    // The ledger: where it is (empty: the job's database, else the
    // machine's, see defaultLedger()). Builds without one, and `noLedger`
    // (--no-ledger), keep the counters in the job's state file.
    QString ledgerLocation;
    bool noLedger = false;
    // Each worker's waits (tests: no sleeping).
    std::function<std::unique_ptr<Pacer>()> makePacer;
    // Told of values skipped and list lines not used, from the start on.
    std::function<void(const QString &)> onWarning;
    // How often its row in the ledger is brought up to date (0: the default).
    int announceMs = 0;
    // Prints the job's labels (Station::labels); null: none are printed.
    std::shared_ptr<LabelSink> labels;
};

class Station {
public:
    enum class OpenFailure { None, Job, Ledger };
    // One way into a running station for every program: the whole job is
    // checked before anything is created, then the ledger is opened and the
    // station started (start()). Null, *error and *failure (what to blame:
    // the job, or the ledger) when it cannot run. Values a killed run had
    // reserved come back in *skipped.
    static std::unique_ptr<Station> open(HidBackend &backend, const StationJob &job,
                                         const StationSettings &settings, QStringList *skipped,
                                         QString *error, OpenFailure *failure);

    // `makePacer` gives each worker its own waits (tests: no sleeping).
    Station(HidBackend &backend, const StationJob &job,
            std::function<std::unique_ptr<Pacer>()> makePacer);
    ~Station();

    // SN settings (ZK_SN.ini) for the sn step, the transcript file (may be empty).
    QByteArray snOffset;
    int snLength = 12;
    QString transcriptPath;
    // The record's program column.
    QString program = QStringLiteral("velquist-cli");
    // The ledger the values come from and the record goes to; without one the
    // station keeps its counters in the job's state file.
    std::shared_ptr<Ledger> ledger;
    // Told (from any thread, one at a time) of a value skipped because the
    // ledger already holds it, and of list lines that are not used.
    std::function<void(const QString &)> onWarning;

    // Checks the whole job (checkStationJob) before anything is created, then
    // opens the state, the list, the record and the package. Values a killed
    // run had reserved come back in *skipped. False and *error when the job
    // cannot run.
    bool start(QStringList *skipped, QString *error);

    // One look at the bus: starts a worker for every new usable interface,
    // frees the ports whose device is gone. Returns the number of units
    // finished so far.
    int poll();
    // The station runs itself: poll() every `intervalMs` on a thread of its
    // own, and what the pools have left (valuesLeft()) every five seconds,
    // given to onValuesLeft, until stop(). For a caller that must never wait
    // for the bus or the ledger (the window); call it once, before units run.
    void runScheduler(int intervalMs);
    // Called from the scheduler's thread.
    std::function<void(const QMap<QString, qint64> &left)> onValuesLeft;
    // Stops every worker before its next report and waits for them.
    void stop();
    // Paused: units in flight finish, no new one starts (unplugged ports are
    // still freed).
    void setPaused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_.load(); }
    // What is left in each of the job's pools: "sn" -> serials left in the
    // list, "bt-mac" -> addresses before the range ends; -1 when unknown.
    QMap<QString, qint64> valuesLeft();
    const StationJob &job() const { return job_; }
    // Units are being programmed (a unit waiting for its code is not).
    bool busy() const;
    // Units being programmed now; may be asked from any thread.
    int unitsInProgress() const { return working_.load(); }

    // How often a station on a ledger brings its row there up to date (its
    // state, its counts, its last unit), on a thread of its own.
    int announceMs = 5000;

    // Prints the label of every unit that passes ([label]); set before
    // start(). Each label's outcome is a record row (and the ledger's, with
    // the unit's key) and is told to onLabel. stop() lets the labels waiting
    // print (up to labelSettleMs, less once the printer fails), then stops
    // it: the labels left are the record's queue (velquist-cli label queued).
    std::shared_ptr<LabelSink> labels;
    std::function<void(const LabelOutcome &)> onLabel;
    int labelSettleMs = 15000;

    // Called from the workers (one at a time).
    std::function<void(const StationEvent &)> onEvent;
    // Called once, from a worker, when the station stops taking units because
    // the record or the counters' state cannot be written.
    std::function<void(const QString &why)> onHalt;

    int finished() const { return finished_.load(); }
    // Units found already programmed (a serial the ledger holds as written),
    // not programmed again: handled, but none of finished().
    int alreadyProgrammed() const { return already_.load(); }
    int passed() const { return passed_.load(); }
    int failed() const { return failedCount_.load(); }
    // Why the station takes no more units; empty while it does.
    QString halted() const;
    bool recordFailed() const;
    // Every unit finished so far, in the order they finished.
    QList<StationUnit> units() const;
    // The state file's allocator, when the values come from it (tests).
    ValueAllocator &allocator() { return *values_->allocator(); }

    // The units that passed and are still plugged in, with their port labels
    // and values: a station made after this one (Stop, then Start) takes
    // them over with keepPassed() and does not program them again.
    struct PassedUnit {
        HidInterfaceInfo info;
        QString label;
        QString values;  // "bt-mac 11-22-…, sn SN…"
    };
    // After stop(): the scheduler no longer looks at the ports.
    QList<PassedUnit> passedUnits() const;
    // Before the first poll: these units are done; their ports are held (as
    // a finished unit's are) until the unit is taken out. Each is told as
    // passed and carried over, with its values as the reason.
    void keepPassed(const QList<PassedUnit> &units);

    // Units are recognised by what they carry: before its values are taken,
    // a unit's serial is read back where the sn step writes it, and one the
    // ledger holds as written is not programmed again ("already programmed",
    // shown as passed and carried). On by default; tests may turn it off.
    bool recogniseUnits = true;
    // The engineer re-works the passed unit on `device` (the interface path):
    // a record row says who asked for it, the unit's port is taken again on
    // the next look at the bus, and the unit is programmed as a new one. A
    // request for an interface with no passed unit on it is dropped. May be
    // called from any thread.
    void rework(const QString &device, const QString &engineer);

    // A code scanned from a unit (the job's [unit] scan): it goes to the unit
    // on `port` (a label; empty: the unit waiting longest for its code, else
    // the next unit plugged in). *boundTo: the port of the unit that took it
    // now, empty when it waits for the next unit. False and *why when it is
    // refused: the job takes no codes, it does not match the job's pattern,
    // it waits for another unit already, or a unit that passed has it (the
    // ledger is asked: call it off the GUI thread). Any thread.
    bool scan(const QString &code, const QString &port, QString *boundTo, QString *why);
    // Codes scanned that no unit has taken yet: "" -> the next unit's, in
    // order; a label -> that port's next unit's.
    QList<QPair<QString, QString>> pendingCodes() const;
    // The name entered at the station, in each unit's row from now on
    // (empty: the account's name). Any thread.
    void setOperatorName(const QString &name);
    // Tells onWarning, one at a time with the workers' events. Any thread.
    void notice(const QString &text) { warn(text); }

private:
    struct Port;
    void runDevice(Port *port, const HidInterfaceInfo &info, const QString &label);
    StepOutcome runStep(DeviceSession &session, StepKind step, const QString &value,
                        StationEvent &event);
    void emitEvent(const StationEvent &e);
    // intakeOnly: no new unit starts, units in progress finish (a pool used up).
    void halt(const QString &why, bool intakeOnly = false);
    // Records `d` (the record file, the ledger's row unless it goes in with
    // its value); returns the row's fields, for the value's settling.
    // `unit`: the key of the unit it happened to (the ledger row's 11th field).
    QStringList record(const DeviceOutcome &d, const QString &unit);
    bool stopRequested() const { return stopping_.load() || halting_.load(); }
    // Units in progress stop too: Stop, or a halt that is not about intake alone.
    bool unitsMustStop() const {
        return stopping_.load() || (halting_.load() && !intakeOnly_.load());
    }
    // The values' one back end (the ledger, or the state file).
    std::unique_ptr<StationValues> values_;
    StationValues::Taken takeValue(StepKind step, const HidInterfaceInfo &info, QString *error);
    QString settleValue(StepKind step, const StationValues::Taken &taken, StationValues::Fate fate,
                        const QString &why, const DeviceOutcome &outcome,
                        const QStringList &fields);
    // The record's program column: `program` and the ledger's identity.
    QString programColumn() const;
    QStringList recordFields(const DeviceOutcome &d) const;
    // A label's outcome: its record row, the ledger's, onLabel.
    void recordLabel(const LabelOutcome &outcome);
    void warn(const QString &text);
    // The serial the unit carries where the sn step writes it (printable
    // characters up to the first other byte); empty when it does not answer.
    QString carriedSerial(DeviceSession &session);
    std::thread scheduler_;
    std::thread announcer_;
    QString stationId_;
    QString started_;
    QString lastUnit_;  // when the last unit ended (UTC), under stateMutex_
    void announce(const QString &state);
    std::mutex schedulerMutex_;
    std::condition_variable schedulerWake_;

    HidBackend &backend_;
    // Never changed once made: its lists are read by every worker at once,
    // and a const list is never detached (copied) under another thread.
    const StationJob job_;
    std::function<std::unique_ptr<Pacer>()> makePacer_;
    std::unique_ptr<ProductionRecord> record_;
    std::unique_ptr<ProductionRecord> unitsFile_;  // one line per unit, beside the record
    // The unit's line in the units file; a line that cannot be written halts
    // the station as the record's does.
    void keepUnitLine(const LedgerUnit &unit);
    QByteArray package_;
    QString packageName_;
    QMap<QString, std::shared_ptr<Port>> ports_;
    QMap<QString, QString> labels_;  // by portKey()
    int numbered_ = 0;               // P1, P2, … given so far
    QMap<QString, QString> busy_;    // present interfaces another program has: their owner
    QMap<QString, QString> rework_;  // interfaces the engineer asked to re-work: by whom
    QSet<QString> reworked_;         // taken again for that: not recognised as done
    std::atomic<bool> stopping_{false};
    std::atomic<bool> halting_{false};
    std::atomic<bool> intakeOnly_{false};
    std::atomic<int> working_{0};
    std::atomic<bool> paused_{false};
    std::atomic<int> finished_{0};
    std::atomic<int> already_{0};
    std::atomic<int> passed_{0};
    std::atomic<int> failedCount_{0};
    QString haltReason_;
    QList<StationUnit> units_;
    // Scanned codes: waiting for the next unit, for a port's next unit, and
    // those units in progress have (code -> port).
    mutable std::mutex scanMutex_;
    std::condition_variable scanWake_;
    QStringList nextCodes_;
    QMap<QString, QString> portCodes_;
    QMap<QString, QString> codesInUse_;
    QList<Port *> waitingForCode_;
    QString operatorName_;
    // The unit's code: one scanned for its port or the next unit, else (scan
    // = required) waits for one until it is scanned, the unit is taken out or
    // the station stops. Empty when it has none.
    QString takeCode(Port *port, StationEvent &event);
    mutable std::mutex eventMutex_;
    mutable std::mutex recordMutex_;
    mutable std::mutex stateMutex_;
};

}  // namespace velquist
