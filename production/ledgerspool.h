// A station's spool: what a worker could not put into the ledger while it was
// away (a reservation's fate with its record row, or a row alone), synced to
// a local file before the worker goes on, and replayed once the ledger
// answers again. Every entry carries its reservation's token, so a fate acts
// on that reservation only and goes in once however often it is offered;
// each entry is marked done in the file as it goes in, so a replay cut short
// resumes where it stopped.
//
// One file per run, in the user's data folder (velquist/spool), a folder only
// that user may write. A file whose run is gone is replayed by the next
// station that opens the same ledger, before the leftovers of killed runs are
// spoiled. A file another user owns, or one reached through a link, is never
// read; a line that cannot be read is set aside and named, never guessed.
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
    LedgerReservation reservation;  // empty for a row alone
    QString why;
    LedgerRecordRow row;  // a row alone gets a token of its own from append()
};

// What a replay did, for the station to say.
struct SpoolReplay {
    int applied = 0;
    // Entries whose reservation was settled otherwise meanwhile: "FILE line N: what".
    QStringList settledElsewhere;
    // Lines that could not be read: "FILE line N: why", kept in FILE.unreadable.
    QStringList setAside;
    // Spool files that were not read at all: "FILE: why".
    QStringList refused;
    // One line per finding, for a warning each.
    QStringList lines() const;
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
    // This run's entries into `ledger`, in order, each once; the file is
    // removed when all went in. False (the file kept, its entries so far
    // marked done) when the ledger failed; *error names the file.
    bool replay(Ledger &ledger, SpoolReplay *report, QString *error);
    // The files of runs that are gone, for this ledger.
    bool replayLeftovers(Ledger &ledger, SpoolReplay *report, QString *error);

private:
    bool replayFile(const QString &path, const QByteArray &bytes, Ledger &ledger,
                    SpoolReplay *report, QString *error);
    bool folderIsOurs(QString *error);
    QString folder_;
    QString ledgerName_;
    QString path_;
    mutable std::mutex mutex_;
};

}  // namespace velquist
