// A station's spool: what a worker could not put into the ledger while it was
// away (a value's fate with its record row), synced to a local file before
// the worker goes on, and replayed once the ledger answers again. Every entry
// carries a token the ledger keeps with the row, so an entry offered twice
// (its commit's answer lost, or a replay cut short) goes in once.
//
// One file per process, in the user's data folder (velquist/spool); a file
// whose process is gone is replayed by the next station that opens the same
// ledger, before the leftovers of killed runs are spoiled.
#pragma once

#include "production/ledger.h"

#include <QString>
#include <QStringList>
#include <mutex>

namespace velquist {

struct SpoolEntry {
    // "written" (the value, with its row), "spoiled", "released" (the value,
    // with its row when there is one) or "row" (a row alone).
    QString action;
    QString kind;
    QString value;
    QString why;
    LedgerRecordRow row;  // its token is set by append()
};

class LedgerSpool {
public:
    // `ledgerName`: Ledger::name(), so that a spool is only replayed into its own ledger.
    LedgerSpool(const QString &folder, const QString &ledgerName);
    // $XDG_DATA_HOME/velquist/spool (the local application data folder on Windows).
    static QString defaultFolder();

    QString path() const { return path_; }
    // Appends `entry` and syncs it to the disk; false (and *error) when it
    // could not be kept.
    bool append(SpoolEntry entry, QString *error);
    bool pending() const;
    // This process's entries into `ledger`, in order, each once; the file is
    // removed when all went in. False (the file kept) when the ledger failed.
    bool replay(Ledger &ledger, int *replayed, QString *error);
    // The files of processes that are gone, for this ledger; *replayed counts the entries.
    bool replayLeftovers(Ledger &ledger, int *replayed, QString *error);

private:
    static bool replayFile(const QString &path, Ledger &ledger, int *replayed, QString *error);
    QString folder_;
    QString ledgerName_;
    QString path_;
    mutable std::mutex mutex_;
};

}  // namespace velquist
