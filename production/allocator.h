// The station's values: address, name and serial counters and the SN list,
// handed out one per device. A value is reserved (and the reservation synced
// to the state file) before it goes to a device, consumed when the device
// wrote it, and released for the next device when the device certainly did
// not take it. A value whose write may have landed is consumed too; values
// reserved by a run that was killed are skipped on the next start. No value
// ever reaches two devices, across restarts and crashes. Thread-safe.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace velquist {

class SnList;

// What a state file says of one counter or list: its next value, values
// given back, values a killed run had reserved.
struct StateFileStep {
    QString next;
    QStringList released;
    QStringList reserved;
};
// A state file's content by name ("bt-mac", ...): lines "NAME.FIELD=VALUE".
QMap<QString, StateFileStep> parseStateFile(const QByteArray &bytes);

class ValueAllocator {
public:
    // `statePath` keeps the counters; it is created when missing.
    explicit ValueAllocator(const QString &statePath);
    ~ValueAllocator();

    // A counter named `name` that starts at `start` and counts with `next`
    // (its state, once saved, wins over `start`).
    void addCounter(const QString &name, const QString &start,
                    const std::function<QString(const QString &)> &next);
    // The SN list at `path`, locked for the allocator's life.
    bool addList(const QString &name, const QString &path, QString *error);

    // Reads the state file; values a killed run had reserved are dropped and
    // returned as "name value" (they may be in a device). False (and *error)
    // when the state cannot be read or written.
    bool open(QStringList *skipped, QString *error);

    // Empty when there is nothing left (an empty list) or the state could not
    // be saved; *error says which.
    QString reserve(const QString &name, QString *error, bool *usedUp = nullptr);
    bool consume(const QString &name, const QString &value, QString *error);
    bool release(const QString &name, const QString &value, QString *error);

    // For tests and the station's summary.
    QStringList reserved(const QString &name) const;
    QString nextValue(const QString &name) const;

private:
    struct Pool {
        QString next;
        QStringList released;
        QStringList reserved;
        std::function<QString(const QString &)> advance;
        std::shared_ptr<SnList> list;
    };
    bool save(QString *error);

    QString statePath_;
    QMap<QString, Pool> pools_;
    mutable std::mutex mutex_;
};

}  // namespace velquist
