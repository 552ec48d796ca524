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
// Thread-safe: each thread talks to the database through a connection of its
// own (a Qt SQL connection belongs to the thread that opened it), and no lock
// is held while a device is talked to.
#pragma once

#include <QDateTime>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace velquist {

// Who takes a value: the station (host), the process, the interface.
struct LedgerClaim {
    QString station;
    // "host/pid/boot" (boot: the kernel's boot ID, where there is one): a reservation whose
    // process is gone, or made before the machine last started, is a leftover.
    QString owner;
    QString device;
    QString instanceId;
};

// One row of the production record: the CSV record's columns.
struct LedgerRecordRow {
    LedgerRecordRow() = default;
    explicit LedgerRecordRow(const QStringList &f) : fields(f) {}
    QStringList fields;  // time, host, program, version, interface, instance_id,
                         // operation, value, verification, outcome
    // Set for a row that may be offered twice (kept in a spool while the
    // ledger was away): a row whose token is in the ledger is not added again.
    QString token;
    // Replayed from a spool: its value may have been spoiled meanwhile by a
    // start that found this process gone; it is written after all.
    bool fromSpool = false;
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
    static constexpr int kSchemaVersion = 2;

    // `location`: "sqlite:PATH", a plain PATH, or a PostgreSQL connection
    // ("postgresql://…", "postgres://…", or libpq's "key=value …"). The
    // schema is created when the database has none; a database of a newer
    // schema, or a file that is not a ledger, is refused. Null and *error.
    static std::unique_ptr<Ledger> open(const QString &location, QString *error);
    // $XDG_DATA_HOME/velquist/ledger.db (the local application data folder on Windows).
    static QString defaultPath();
    // Whether the process of an owner tag ("host/pid/boot") is gone: a run that
    // was killed, or one from before this machine last started. Another
    // machine's owner is never judged gone.
    static bool ownerGone(const QString &owner);
    // `location` for people: the path, or the server and database without any password.
    static QString describe(const QString &location);

    ~Ledger();
    Ledger(const Ledger &) = delete;
    Ledger &operator=(const Ledger &) = delete;

    QString name() const { return name_; }
    // Whether the database answers (a new connection when the last one broke).
    bool ping(QString *error);
    // Closes the calling thread's connection (a worker that is done with the
    // ledger); the next call from the thread opens a new one.
    void closeThreadConnection();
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
                 const LedgerClaim &claim, QString *value, QStringList *skipped, QString *error);
    enum class Hold { Claimed, Held, Failed };
    // Reserves the given `value` of `kind` (one typed for a single command, or
    // its counter's or list's next) for `claim`: a value the ledger does not
    // hold is added to the pool "KIND:by-hand", a free one of any pool is
    // taken. Held: the ledger has it already; *holder says where it went and
    // the record row that has it.
    Hold claimValue(const QString &kind, const QString &value, const LedgerClaim &claim,
                    QString *holder, QString *error);
    // The device wrote `value`: written, with its record row, in one transaction.
    bool written(const QString &kind, const QString &value, const LedgerRecordRow &row,
                 QString *error);
    // The device certainly did not take `value`: back to its pool.
    bool release(const QString &kind, const QString &value, QString *error);
    // The value may be in a device: never handed out again.
    bool spoil(const QString &kind, const QString &value, const QString &why, QString *error);
    bool addRecord(const LedgerRecordRow &row, QString *error);

    // Reservations of `station` whose process is gone (a run that was killed):
    // spoiled, and returned as "kind value" so that they can be reported.
    bool spoilLeftovers(const QString &station, QStringList *spoiled, QString *error);

    QList<LedgerPoolStatus> status(QString *error);
    // "kind value state station time why" for every spoiled value.
    QStringList spoiled(QString *error);
    // The record as CSV, exactly the record file's columns; `since` invalid: all.
    QByteArray exportRecord(const QDateTime &since, QString *error);
    // PostgreSQL: a login role that may take values and add record rows, and
    // nothing else (no schema changes). `role` must be a plain identifier.
    bool createStationRole(const QString &role, QString *error);

private:
    Ledger() = default;
    bool createSchema(QString *error);
    bool upgradeSchema(QSqlDatabase &db, int version, QString *error);
    QString threadConnectionName() const;
    QSqlDatabase connect(QString *error);
    enum class Step { Done, Final, Retry };
    bool attempt(QString *error, const std::function<Step(QSqlDatabase &, QString *)> &body);

    QString name_;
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
};

// This station's name in the ledger (the host name) and this process's owner tag.
LedgerClaim ledgerClaimHere();

}  // namespace velquist
