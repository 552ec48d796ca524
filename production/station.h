// The production station: watches the bus and runs the job's steps on every
// usable interface as soon as it appears, each in a worker thread of its own
// with its own link, session, report buffers and waits, so a slow or failing
// device holds no other back. A port is taken again only after its device
// was unplugged. The allocator and the record are the only shared state.
#pragma once

#include "hid/hidbackend.h"
#include "hid/pacer.h"
#include "production/job.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velquist {

class ProductionRecord;
class ValueAllocator;

struct StationEvent {
    QString path;
    QString state;     // "programming", "done", "failed", "gone"
    QString step;      // the step running or last run
    int percent = -1;  // upgrade progress, -1 when there is none
    QString result;    // the step's last result: value written, or why it failed
};

class Station {
public:
    // `makePacer` gives each worker its own waits (tests: no sleeping).
    Station(HidBackend &backend, const StationJob &job,
            std::function<std::unique_ptr<Pacer>()> makePacer);
    ~Station();

    // SN settings (ZK_SN.ini) for the sn step, the transcript file (may be empty).
    QByteArray snOffset;
    int snLength = 12;
    QString transcriptPath;

    // Opens the state, the list, the record and the package. Values a killed
    // run had reserved come back in *skipped. False and *error when the job
    // cannot run.
    bool start(QStringList *skipped, QString *error);

    // One look at the bus: starts a worker for every new usable interface,
    // frees the ports whose device is gone. Returns the number of devices
    // finished so far.
    int poll();
    // Stops every worker before its next report and waits for them.
    void stop();
    bool busy() const;

    // Called from the workers (one at a time).
    std::function<void(const StationEvent &)> onEvent;

    int finished() const { return finished_.load(); }
    int failed() const { return failedCount_.load(); }
    bool recordFailed() const;
    ValueAllocator &allocator() { return *allocator_; }

private:
    struct Port;
    void runDevice(Port *port, const HidInterfaceInfo &info);
    void emitEvent(const StationEvent &e);

    HidBackend &backend_;
    StationJob job_;
    std::function<std::unique_ptr<Pacer>()> makePacer_;
    std::unique_ptr<ValueAllocator> allocator_;
    std::unique_ptr<ProductionRecord> record_;
    QByteArray package_;
    QString packageName_;
    QMap<QString, std::shared_ptr<Port>> ports_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> finished_{0};
    std::atomic<int> failedCount_{0};
    mutable std::mutex eventMutex_;
    mutable std::mutex recordMutex_;
};

}  // namespace velquist
