// Where a ledger is, as people type it: a SQLite file (a path, or
// sqlite:PATH) or a PostgreSQL server (postgresql://… or postgres://…, in
// any letter case, or libpq's "host=… dbname=…"). Anything that looks like an
// address but is none of these (pgsql://, postgresql:/, postgresql//, a
// leading space) is refused rather than taken for a file name: a typo must
// never become a second, empty ledger.
#pragma once

#include <QString>

namespace velquist {

// Why `location` names no ledger; empty when it does.
QString ledgerLocationProblem(const QString &location);
// Whether `location` names a PostgreSQL server.
bool isPostgresLocation(const QString &location);
// A SQLite location's path (without "sqlite:").
QString sqliteLocationPath(const QString &location);
// The folder of the machine's ledger, shared by every account that may
// program devices: VELQUIST_MACHINE_LEDGER when set, else /var/lib/velquist
// (made by the package: a setgid folder of the group that may program
// devices), %ProgramData%\Velquist on Windows (made by the first program
// that looks for it, with access for every account of the machine).
QString machineLedgerFolder();

// The ledger a program uses when none is named (--database,
// VELQUIST_DATABASE, the job's [pool] database): the machine's when its folder
// is installed, else this account's own; `notice` then says so, for the
// program to say on every start.
struct DefaultLedger {
    QString location;
    bool machine = false;
    QString notice;
};
DefaultLedger defaultLedger();

// `text` with the password of any address in it taken out ("user:pw@" -> "user@").
QString withoutPassword(const QString &text);

}  // namespace velquist
