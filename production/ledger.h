// The ledger: every value ever handed out to a device (addresses, names,
// serials), the counters they come from and the production record, in one
// database that every station process and every station PC shares. "No value
// on two devices" is the database's unique constraint on (kind, value), not a
// file protocol. Two engines behind one interface: SQLite, one file per PC
// with nothing to set up, and PostgreSQL for several stations.
//
// A value is reserved by a committed statement before its frame goes out; a
// written device turns it to written in one transaction with its record row;
// a certain refusal frees it; a lost answer, a crash or an unknown outcome
// spoils it (listed, never freed on its own).
//
// Thread-safe: every call runs on one of a few threads of the ledger's own,
// each with its connection (a Qt SQL connection belongs to the thread that
// opened it), while the caller waits. A station with 64 ports holds those
// few connections, not 64, and no caller's thread ever holds one.
#pragma once

#include "production/unit.h"

#include <QDateTime>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>

namespace velquist {

// Who takes a value: the station (host), the run, the interface.
struct LedgerClaim {
    QString station;
    // The run's tag (RunOwner::tag()): a reservation whose run is gone (killed,
    // or from before its machine last started) is a leftover.
    QString owner;
    QString device;
    QString instanceId;
};

// One reserved value. Its token is the reservation's own: written, released
// and spoiled act on that token only, so a fate offered late (from a spool)
// never touches a value that has since gone to someone else.
struct LedgerReservation {
    QString kind;
    QString value;
    QString token;
    bool isNull() const { return token.isEmpty(); }
};

// Why a call failed. Passing faults (a lost connection, a busy database, a
// serialization failure) were retried and announced before they are given
// up as Unreachable; lasting faults (permission, read-only, full disk,
// damaged file, schema) end the call at once; Settled: the reservation's
// value was settled otherwise (by a start that found the run gone, or
// released and taken by another run since).
// Interrupted: the caller's interrupt check said stop; nothing was changed.
enum class LedgerFault { None, Unreachable, Lasting, Settled, Interrupted };

// One row of the production record: the CSV record's columns.
struct LedgerRecordRow {
    LedgerRecordRow() = default;
    explicit LedgerRecordRow(const QStringList &f) : fields(f) {}
    QStringList fields;  // time, host, program, version, interface, instance_id,
                         // operation, value, verification, outcome; and the
                         // unit's key when a station made it
    // Set for a row that may be offered twice (kept in a spool while the
    // ledger was away): a row whose token is in the ledger is not added again.
    QString token;
    // Replayed from a spool: its value may have been spoiled meanwhile by a
    // start that found this process gone; it is written after all.
    bool fromSpool = false;
};

struct LedgerLeftover {
    QString kind, value, pool, station, owner, device, reservedAt;
    bool gone = false;  // judged gone here; else another machine's (unknown)
};

// How many units of a job came to which verdict.
struct LedgerUnitCounts {
    int passed = 0;
    int failed = 0;
    int other = 0;  // stopped, not started
    QString first;  // the first unit's start (UTC), empty when none
};

struct LedgerReconcile {
    int rows = 0;        // rows that show a value written
    int added = 0;       // values the ledger did not hold
    int known = 0;       // values already written
    QStringList mended;  // "kind value (was spoiled)"
    int rowsAdded = 0;   // record rows the ledger lacked
};

struct LedgerPoolStatus {
    QString pool;
    QString kind;
    QString next;               // counters: the next value ("" when used up)
    QMap<QString, int> states;  // free / reserved / written / spoiled -> count
};

class Ledger {
public:
    // The newest schema this program knows.
    static constexpr int kSchemaVersion = 5;

    // `location`: "sqlite:PATH", a plain PATH, or a PostgreSQL connection
    // ("postgresql://…", "postgres://…", or libpq's "key=value …"). The
    // schema is created when the database has none; a database of a newer
    // schema, or a file that is not a ledger, is refused. Null and *error.
    // `hooks` are in place from the first call on: opening may wait too.
    struct Hooks {
        std::function<bool()> interrupted;                // setInterruptCheck
        std::function<void(const QString &)> waitNotice;  // setWaitNotice
    };
    static std::unique_ptr<Ledger> open(const QString &location, QString *error,
                                        const Hooks &hooks = {});
    // `location` for people: the path, or the server and database without any password.
    static QString describe(const QString &location);
    // Whether a message of Qt's SQL drivers ("Unable to free statement", …)
    // repeats one said less than ten seconds ago: a lost connection makes
    // each of the ledger's statements say it again. Programs drop those.
    static bool isRepeatedDriverChatter(const QString &message);

    ~Ledger();
    Ledger(const Ledger &) = delete;
    Ledger &operator=(const Ledger &) = delete;

    QString name() const { return name_; }
    // The ledger's own identity, made when it was created: a copy (a backup
    // restored, a file copied to another PC) has its original's, while a
    // ledger made anew has another. Every record row names it.
    QString id() const { return id_; }
    // Whether the database answers (a new connection when the last one broke).
    bool ping(QString *error);
    // Closes the calling thread's connection, where it has one (the
    // ledger's own threads close theirs when it is destroyed).
    void closeThreadConnection();
    // How many connections (and threads) the ledger keeps.
    int connections() const;
    bool postgres() const { return postgres_; }

    // A counter pool, created at `start` unless it exists.
    bool addCounter(const QString &pool, const QString &kind, const QString &start, QString *error);
    // Adds `lines` as free values of the list pool `pool`, in their order. A
    // line repeated in `lines`, or a value the ledger already holds (in any
    // pool), is not added and is named in *repeats.
    bool importList(const QString &pool, const QString &kind, const QStringList &lines,
                    QStringList *repeats, int *added, QString *error);

    enum class Take { Taken, Empty, Failed };
    // Reserves the next value of `pool` for `claim` and commits it. A counter
    // skips values the ledger already holds (each named in *skipped, with
    // what holds it); `advance` gives a counter's next value ("" when it would
    // wrap). A list pool gives its first free value.
    Take reserve(const QString &pool, const std::function<QString(const QString &)> &advance,
                 const LedgerClaim &claim, LedgerReservation *taken, QStringList *skipped,
                 QString *error);
    enum class Hold { Claimed, Held, Failed };
    // Reserves the given `value` of `kind` (one typed for a single command, or
    // its counter's or list's next) for `claim`: a value the ledger does not
    // hold is added to the pool "KIND:by-hand", a free one of any pool is
    // taken. Held: the ledger has it already; *holder says where it went and
    // the record row that has it.
    Hold claimValue(const QString &kind, const QString &value, const LedgerClaim &claim,
                    LedgerReservation *taken, QString *holder, QString *error);

    // Settling a reservation: each acts on `r`'s token only and may be called
    // again (a commit whose answer was lost, a spool replayed twice) without
    // effect. A reservation settled otherwise meanwhile fails with
    // LedgerFault::Settled and *error says what became of its value.
    //
    // The device wrote the value: written, with its record row, in one
    // transaction. A value spoiled meanwhile (its run judged gone) is written
    // after all: its device has it.
    bool written(const LedgerReservation &r, const LedgerRecordRow &row, QString *error);
    // The device certainly did not take the value: back to its pool.
    bool release(const LedgerReservation &r, QString *error);
    // The value may be in a device: never handed out again.
    bool spoil(const LedgerReservation &r, const QString &why, QString *error);
    bool addRecord(const LedgerRecordRow &row, QString *error);

    // A counter that ran on a state file before the ledger: `issued` (the
    // values that file shows handed out, or reserved by a run that died)
    // become spoiled with `why` where the ledger does not hold them yet, and
    // the counter of `pool` goes on from `next` when its own next value is
    // one of them. Taken over again, it changes nothing.
    bool takeOverIssued(const QString &pool, const QString &kind, const QStringList &issued,
                        const QString &next, const QString &why, QString *error);

    // Reservations of runs that are gone (killed, or from before their
    // machine last started), judged on this machine only: spoiled, and
    // returned as "kind value" so that they can be reported. A run on another
    // machine, or in another container, is left alone.
    bool spoilLeftovers(QStringList *spoiled, QString *error);

    // Why the calling thread's last failed call failed.
    static LedgerFault lastFault();
    // Called (from the waiting thread) once when a call starts to wait for
    // the ledger: locked by another program, or its server away.
    void setWaitNotice(std::function<void(const QString &)> notice);
    // How long a call waits for a lock another program holds before it gives
    // up (30 s unless set).
    void setLockWait(int milliseconds) { lockWaitMs_ = milliseconds; }
    // Asked before each attempt, while a call waits, and along a long import:
    // true ends the call, its transaction rolled back (LedgerFault::Interrupted).
    void setInterruptCheck(std::function<bool()> check) { interrupted_ = std::move(check); }

    QList<LedgerPoolStatus> status(QString *error);

    // SQLite: a consistent copy at `path` (which must not exist), taken in
    // one read transaction while stations work. PostgreSQL: refused (pg_dump).
    bool backup(const QString &path, QString *error);
    // What must always hold, each breach in *problems: the file's integrity
    // (SQLite), every written value with its record row, no record row that
    // shows a value written which the ledger holds otherwise, every counter
    // ahead of the values it issued.
    bool check(QStringList *problems, QString *error);
    // After a restore: every value the record rows `rows` (a record file's
    // fields) show written is marked written (added when the ledger does not
    // hold it and the kind is unique: serials, addresses), the rows the
    // ledger lacks added. In one transaction; `source` names the file.
    bool reconcile(const QList<QStringList> &rows, const QString &source, LedgerReconcile *report,
                   QString *error);
    // Reservations whose run is not alive here: gone (killed, before the last
    // boot) or unknown (another machine's, another container's).
    bool leftovers(QList<LedgerLeftover> *out, QString *error);
    // A leftover settled: written (a record shows it; `row`, that record's
    // fields, goes in with it unless the ledger has it; a value another
    // station spoiled meanwhile is mended to written) or spoiled, `why`
    // saying who did it; only while it is still that run's. `settledAs`
    // tells the state it is in now: another station starting at the same
    // moment may have settled it first, which is no failure.
    bool settleLeftover(const LedgerLeftover &leftover, bool written, const QString &why,
                        const QStringList &row, QString *settledAs, QString *error);
    // A unit's row, once, when the station is done with it.
    bool addUnit(const LedgerUnit &unit, QString *error);
    // Values written into units from `since` up to before `until` (either
    // invalid: open), by pool; only `station`'s when one is given.
    QMap<QString, int> valuesUsed(const QDateTime &since, const QDateTime &until,
                                  const QString &station, QString *error);
    // A station's row, made or brought up to date.
    bool announceStation(const LedgerStation &station, QString *error);
    // Every station's row, the newest seen first; `gone` (for each, by id):
    // a station whose run is gone here (killed), as ownerState tells it.
    QList<LedgerStation> stations(QSet<QString> *gone, QString *error);
    // The unit that passed with `code` scanned for it ("unit KEY: P3 on HOST,
    // passed at TIME"); empty when none did.
    QString unitWithCode(const QString &code, QString *error);
    // The units that ended in [since, until) (either may be invalid: open).
    QList<LedgerUnit> units(const QDateTime &since, const QDateTime &until, QString *error);
    // The units of these keys (a key the ledger lacks gives none).
    QList<LedgerUnit> unitsByKey(const QStringList &keys, QString *error);
    // Units that passed with no label printed for them (a label row of the
    // record that says printed), of the job of `jobHash` (empty: any job):
    // the labels still to print, in the order their units ended.
    QList<LedgerUnit> unitsWithoutLabel(const QString &jobHash, QString *error);
    // The units of the job with content hash `jobHash` that ended since
    // `since`, by verdict (a unit known as already programmed is not counted).
    LedgerUnitCounts unitCounts(const QString &jobHash, const QDateTime &since, QString *error);
    // The time (UTC, ISO 8601) of the newest record row; empty when none.
    QString newestRecordTime(QString *error);
    // Where `value` of `kind` stands: "free", "reserved", "written" or
    // "spoiled"; empty when the ledger does not hold it (or on error, with
    // *error set).
    QString valueState(const QString &kind, const QString &value, QString *error);
    // "kind value state station time why" for every spoiled value.
    QStringList spoiled(QString *error);
    // The record as CSV, exactly the record file's columns; `since` invalid: all.
    QByteArray exportRecord(const QDateTime &since, QString *error);
    // Rows as recordRows() gives them, as a record file: its header, then
    // each row's first ten fields.
    static QByteArray recordCsv(const QList<QStringList> &rows);
    // The record's rows from `since` up to before `until` (either invalid: no
    // bound), each the record file's ten fields and the unit's key (empty for
    // a row no station's unit made), in the order they went in.
    QList<QStringList> recordRows(const QDateTime &since, const QDateTime &until, QString *error);
    // PostgreSQL: the rules that bind every role but the ledger's owner (the
    // administrator): a written value is never changed or deleted, a record
    // row never changed or deleted, a counter never moved back, no table
    // emptied. Made with the tables, and again (replaced) by db init.
    bool installGuards(QString *error);
    // PostgreSQL: `role` (a plain identifier) made a login role that may take
    // values, settle them and add record rows, and nothing else; a role that
    // exists is kept, privileges it must not have revoked (each in *mended),
    // and what cannot be mended here in *problems (a superuser, a member of
    // the owner's role, a privilege held through another role).
    bool initStationRole(const QString &role, QStringList *mended, QStringList *problems,
                         QString *error);
    // Whether `name` may be a role's name here: a plain lower-case identifier
    // (a role cannot be a bound parameter, so nothing else goes into SQL).
    static bool isRoleName(const QString &name);

private:
    QList<LedgerUnit> selectUnits(const QString &where, const QVariantList &binds, QString *error);
    Ledger() = default;
    bool createSchema(QString *error);
    bool readId(QString *error);
    bool addId(QSqlDatabase &db, QString *error);
    bool makeTables(QSqlDatabase &db, QString *error);
    bool makeGuards(QSqlDatabase &db, QString *error);
    bool upgradeSchema(QSqlDatabase &db, int version, QString *error);
    using Advance = std::function<QString(const QString &)>;
    QString threadConnectionName() const;
    QSqlDatabase connect(QString *error);
    enum class Step { Done, Final, Settled, Interrupted, Retry };
    // Runs `body` on one of the ledger's threads (attemptHere), the caller waiting.
    bool attempt(QString *error, const std::function<Step(QSqlDatabase &, QString *)> &body);
    bool attemptHere(QString *error, const std::function<Step(QSqlDatabase &, QString *)> &body);
    class Workers;
    std::unique_ptr<Workers> workers_;
    void notice(const QString &text);
    Step reserveInFile(QSqlDatabase &db, const QString &pool, const Advance &advance,
                       const LedgerClaim &claim, const QString &token, LedgerReservation *taken,
                       QStringList *skippedNow, Take *take, QString *e);
    Step reserveOnServer(QSqlDatabase &db, const QString &pool, const Advance &advance,
                         const LedgerClaim &claim, const QString &token, LedgerReservation *taken,
                         QStringList *skippedNow, Take *take, QString *e);
    Step counterOf(QSqlQuery &q, const QString &pool, QString *kind, QString *next, Take *take,
                   QString *e);
    Step skipHeld(QSqlQuery &q, const QString &pool, const QString &kind, const Advance &advance,
                  QString *next, QStringList *skipped, Take *take, QString *e);

    QString name_;
    QString id_;
    QString driver_;
    QString connectOptions_;
    QString database_;
    QString host_, user_, password_;
    int port_ = -1;
    bool postgres_ = false;
    std::mutex mutex_;
    std::mutex writerMutex_;
    std::unique_lock<std::mutex> writerTurn();
    QStringList connectionNames_;
    int lockWaitMs_ = 30000;
    std::function<bool()> interrupted_;
    std::mutex noticeMutex_;
    std::function<void(const QString &)> waitNotice_;
};

// This station's name in the ledger (the host name) and this run's owner tag.
LedgerClaim ledgerClaimHere();

// The ledger's key for a value. A Bluetooth address is one value whether it
// goes out as the BT or the BLE address ("mac"), and a serial's hexadecimal
// letters are one value in either case (kept upper-case): no device gets
// what another already has under another spelling.
QString ledgerKind(const QString &kind);
QString ledgerValue(const QString &kind, const QString &value);
// Whether a record row of `operation` carries a value the ledger keeps
// (an address, a name or a serial; not an upgrade or an identity record).
bool isValueOperation(const QString &operation);

}  // namespace velquist
