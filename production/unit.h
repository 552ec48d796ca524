// A unit as the ledger keeps it: one row per unit a station handled.
#pragma once

#include <QString>

namespace velquist {

// One unit a station handled, from the moment it took it to its verdict.
struct LedgerUnit {
    QString unit;          // its key: unique, made when the station takes it
    QString port;          // the port's label (P1, or the fixture's)
    QString place;         // where on the USB tree (empty when not known)
    QString station;       // the host
    QString program;       // the record's program column (with the ledger's identity)
    QString job;           // the job file's name
    QString jobHash;       // its content's hash
    QString account;       // the account the station runs as
    QString operatorName;  // the name entered at the station, when one was
    QString code;          // the code scanned for it (the board's, the box's)
    QString values;        // "bt-mac 11-22-33-44-55-66, sn A00000000001"
    QString verdict;       // passed, failed, stopped, not-started, already
    QString reason;
    QString started, ended;  // UTC, ISO 8601 with milliseconds
};

// A running station as it announces itself in the ledger, every few seconds
// while it runs and once more when it stops.
struct LedgerStation {
    QString id;  // this run's own key
    QString host;
    QString program;  // velquist-cli or velquist
    QString owner;    // the run's tag (RunOwner): a station killed is told gone
    QString job, jobHash;
    QString state;                    // running, paused, halted, stopped
    QString reason;                   // why it is halted
    QString started, seen, lastUnit;  // UTC, ISO 8601 with milliseconds
    int units = 0, passed = 0, failed = 0;
};

}  // namespace velquist
