// The state file as a station's values: counters and an SN list kept by the
// ValueAllocator next to the job, for a build without the ledger.
#include "production/allocator.h"
#include "production/stationvalues.h"
#include "protocol/parameters.h"
#include "protocol/session.h"
#include "sn/snwrite.h"

namespace velquist {

namespace {

// Hands out the values that a job's steps write into units and books what became of each one.
// open() registers a counter or list per value-taking step, under the step's name, and then opens
// the allocator. take() reserves a value under that same name, and settle() releases or consumes
// it by the fate that fateOf() reads from the device's outcome. A failed save halts the station.
class StateFileValues : public StationValues {
public:
    StateFileValues(const StationJob &job, Hooks hooks)
        : job_(job), hooks_(std::move(hooks)), allocator_(job.statePath) {}

    bool open(QStringList *skipped, QString *error) override {
        for (StepKind s : job_.steps) {
            if (!job_.takesValue(s))
                continue;
            const QString name = stepName(s);
            switch (s) {
                case StepKind::BtMac:
                case StepKind::BleMac:
                    allocator_.addCounter(name, job_.macStart.value(s), nextMacAddress);
                    break;
                case StepKind::BtName:
                case StepKind::BleName: {
                    // The limit depends on the kind of name, so it is captured by value: the
                    // lambda outlives this block.
                    const int max =
                        nameMaxLength(s == StepKind::BtName ? NameKind::Bt : NameKind::Ble);
                    allocator_.addCounter(name, job_.name.value(s),
                                          [max](const QString &v) { return nextName(v, max); });
                    break;
                }
                case StepKind::Sn:
                    // A serial list wins over snStart, which is used only when the list is empty.
                    if (!job_.snList.isEmpty()) {
                        if (!allocator_.addList(name, job_.snList, error))
                            return false;
                    } else {
                        allocator_.addCounter(name, job_.snStart, countUpSerial);
                    }
                    break;
                case StepKind::Upgrade:
                case StepKind::UsbIdentity:
                    break;
            }
        }
        // Comes last, once each value-taking step has its counter or list.
        return allocator_.open(skipped, error);
    }

    Taken take(StepKind step, const HidInterfaceInfo &, QString *error) override {
        Taken taken;
        // usedUp tells an exhausted pool from other failures: the worker then stops intake instead
        // of failing the unit.
        taken.value = allocator_.reserve(stepName(step), error, &taken.usedUp);
        return taken;
    }

    QString settle(StepKind step, const Taken &taken, Fate fate, const QString &,
                   const QStringList &) override {
        QString error;
        const QString kind = stepName(step);
        // Spoiled is consumed just like Written, so a value that may be in one unit is not offered
        // to another.
        const bool saved = fate == Fate::Released ? allocator_.release(kind, taken.value, &error)
                                                  : allocator_.consume(kind, taken.value, &error);
        if (saved)
            return QString();
        hooks_.halt(QStringLiteral("the station state %1 cannot be written: %2")
                        .arg(job_.statePath, error));
        // The worker adds this text to the step's detail as "state not saved".
        return error;
    }

    QMap<QString, qint64> left() override { return {}; }
    ValueAllocator *allocator() override { return &allocator_; }

private:
    const StationJob job_;
    Hooks hooks_;
    ValueAllocator allocator_;
};

}  // namespace

StationValues::Fate fateOf(const DeviceOutcome *outcome) {
    // No outcome means no device was reached, so the value can go back.
    if (!outcome)
        return StationValues::Fate::Released;
    if (outcome->result == DeviceResult::Written)
        return StationValues::Fate::Written;
    // A failed write with mayHaveLanded set gives Spoiled; with it clear, Released.
    return outcome->mayHaveLanded ? StationValues::Fate::Spoiled : StationValues::Fate::Released;
}

std::unique_ptr<StationValues> makeStateFileValues(const StationJob &job,
                                                   StationValues::Hooks hooks) {
    return std::make_unique<StateFileValues>(job, std::move(hooks));
}

}  // namespace velquist
