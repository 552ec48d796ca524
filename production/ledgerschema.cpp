// The ledger's tables: made when a database has none, brought up to date
// when an older program made them. Both happen inside one write transaction
// that looks again at what is there, so stations that open a new or an older
// ledger at the same moment make or upgrade it once.
#include "production/ledger.h"

#include "production/ledgersql.h"

#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace velquist {

using namespace ledgersql;

namespace {

// PostgreSQL: the advisory lock that keeps two programs from making or
// upgrading the tables at once ("velq").
constexpr qint64 kSchemaLock = 0x76656c71;

// The indexes a settlement, a leftover sweep and a record look-up need.
const char *const kIndexesOf3[] = {
    "CREATE INDEX ledger_values_token ON ledger_values (token)",
    "CREATE INDEX ledger_values_reserved ON ledger_values (owner) WHERE state = 'reserved'",
    "CREATE INDEX ledger_record_value ON ledger_record (operation, value)",
};

// A value's standing when two spellings of it meet: the one further on is kept.
const char *const kRank =
    "CASE %1.state WHEN 'written' THEN 4 WHEN 'spoiled' THEN 3 WHEN 'reserved' THEN 2 ELSE 1 END";

// A serial with its hexadecimal letters upper-case, in SQL (ledgerValue).
QString upperHex(const QString &column) {
    QString sql = column;
    for (char c = 'a'; c <= 'f'; ++c)
        sql = QStringLiteral("replace(%1, '%2', '%3')")
                  .arg(sql, QChar::fromLatin1(c), QChar::fromLatin1(char(c - 'a' + 'A')));
    return sql;
}

// Version 3 kept BT and BLE addresses apart and serials in the case typed,
// so one address could go out as both, and a serial twice in two spellings.
// Where two spellings of one value meet, the one further on (written over
// spoiled over reserved over free) stays; its record rows stay as they are.
QStringList oneNamespaceSteps() {
    const QString rankOf = QString::fromLatin1(kRank);
    const QString mine = rankOf.arg(QStringLiteral("ledger_values"));
    const QString twin = rankOf.arg(QStringLiteral("o"));
    return {
        QStringLiteral(
            "DELETE FROM ledger_values WHERE kind IN ('bt-mac', 'ble-mac') AND EXISTS (SELECT 1 "
            "FROM ledger_values o WHERE o.value = ledger_values.value AND o.kind IN ('bt-mac', "
            "'ble-mac') AND o.kind <> ledger_values.kind AND (%1 > %2 OR (%1 = %2 AND o.kind = "
            "'bt-mac')))")
            .arg(twin, mine),
        QStringLiteral("UPDATE ledger_values SET kind = 'mac' WHERE kind IN ('bt-mac', 'ble-mac')"),
        QStringLiteral(
            "UPDATE ledger_counters SET kind = 'mac' WHERE kind IN ('bt-mac', 'ble-mac')"),
        QStringLiteral("DELETE FROM ledger_values WHERE kind = 'sn' AND EXISTS (SELECT 1 FROM "
                       "ledger_values o WHERE o.kind = 'sn' AND o.value <> ledger_values.value AND "
                       "%3 = %4 AND (%1 > %2 OR (%1 = %2 AND o.value < ledger_values.value)))")
            .arg(twin, mine, upperHex(QStringLiteral("o.value")),
                 upperHex(QStringLiteral("ledger_values.value"))),
        QStringLiteral("UPDATE ledger_values SET value = %1 WHERE kind = 'sn'")
            .arg(upperHex(QStringLiteral("value"))),
        QStringLiteral("UPDATE ledger_counters SET next_value = %1 WHERE kind = 'sn'")
            .arg(upperHex(QStringLiteral("next_value"))),
    };
}

// Version 5: one row per unit a station handled (its port, job, operator,
// scanned code, values and verdict), and the record's rows name their unit.
// A code belongs to one unit that passed.
QStringList unitsTable() {
    return {
        QStringLiteral("CREATE TABLE ledger_units (unit TEXT PRIMARY KEY, port TEXT, place TEXT, "
                       "station TEXT, program TEXT, job TEXT, job_hash TEXT, account TEXT, "
                       "operator_name TEXT, code TEXT, unit_values TEXT, verdict TEXT NOT NULL, "
                       "reason TEXT, started TEXT NOT NULL, ended TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX ledger_units_ended ON ledger_units (ended)"),
        QStringLiteral("CREATE UNIQUE INDEX ledger_units_code ON ledger_units (code) WHERE "
                       "verdict = 'passed'"),
        QStringLiteral("CREATE INDEX ledger_units_job ON ledger_units (job_hash, ended)"),
        QStringLiteral("ALTER TABLE ledger_record ADD COLUMN unit TEXT"),
        // Each running station's row, kept up to date while it runs.
        QStringLiteral("CREATE TABLE ledger_stations (station_id TEXT PRIMARY KEY, host TEXT, "
                       "program TEXT, owner TEXT, job TEXT, job_hash TEXT, state TEXT NOT NULL, "
                       "reason TEXT, started TEXT NOT NULL, seen TEXT NOT NULL, last_unit TEXT, "
                       "units INTEGER NOT NULL DEFAULT 0, passed INTEGER NOT NULL DEFAULT 0, "
                       "failed INTEGER NOT NULL DEFAULT 0)"),
    };
}

}  // namespace

// Whether the database has the ledger's tables (*version: their schema).
// False with *error when it cannot be read, or is not a ledger (a leading
// '!' then says: no use trying again).
static bool readVersion(QSqlDatabase &db, bool postgres, int *version, QString *error) {
    QSqlQuery q(db);
    *version = 0;
    // One statement for both questions on SQLite: asked one after the other,
    // a program making the ledger at that moment could commit in between, and
    // its tables would look like somebody else's (no ledger_meta, then tables).
    bool hasMeta = false, otherTables = false;
    if (postgres) {
        hasMeta =
            run(q, QStringLiteral("SELECT to_regclass('ledger_meta') IS NOT NULL"), {}, error) &&
            q.next() && q.value(0).toBool();
    } else if (run(q,
                   QStringLiteral("SELECT coalesce(sum(type = 'table' AND name = 'ledger_meta'), "
                                  "0), count(*) FROM sqlite_master"),
                   {}, error) &&
               q.next()) {
        hasMeta = q.value(0).toInt() > 0;
        otherTables = q.value(1).toInt() > 0;
    }
    if (!error->isEmpty())
        return false;
    q.finish();
    if (!hasMeta) {
        // A SQLite file with tables of its own is somebody else's database.
        if (otherTables) {
            *error = QStringLiteral("!not a ledger (a database with other tables)");
            return false;
        }
        return true;
    }
    if (!run(q, QStringLiteral("SELECT value FROM ledger_meta WHERE key = 'schema'"), {}, error))
        return false;
    *version = q.next() ? q.value(0).toInt() : 0;
    if (*version < 1) {
        *error = QStringLiteral("!not a ledger (no schema version)");
        return false;
    }
    if (*version > Ledger::kSchemaVersion) {
        *error = QStringLiteral(
                     "!its schema is version %1, newer than this program knows (%2); use the "
                     "Velquist that made it, or a newer one")
                     .arg(*version)
                     .arg(Ledger::kSchemaVersion);
        return false;
    }
    return true;
}

bool Ledger::createSchema(QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        int version = 0;
        if (!readVersion(db, postgres_, &version, e)) {
            if (e->startsWith(QLatin1Char('!')))
                return Step::Final;
            if (classify(lastError(), postgres_).notADatabase) {
                *e = QStringLiteral("!not a ledger (%1)").arg(*e);
                return Step::Final;
            }
            return Step::Retry;
        }
        if (version == kSchemaVersion)
            return Step::Done;
        // Readers never wait for the writer, and a commit is one append to
        // the write-ahead log; kept in the file for every later connection.
        if (version == 0 && !postgres_ && !exec(db, QStringLiteral("PRAGMA journal_mode = WAL"), e))
            return Step::Retry;
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        if (postgres_) {
            QSqlQuery q(db);
            if (!run(q, QStringLiteral("SELECT pg_advisory_xact_lock(?)"), {kSchemaLock}, e))
                return Step::Retry;
        }
        // Another program may have made or upgraded the tables meanwhile.
        if (!readVersion(db, postgres_, &version, e))
            return e->startsWith(QLatin1Char('!')) ? Step::Final : Step::Retry;
        if (version == kSchemaVersion)
            return Step::Done;
        const bool ok = version == 0 ? makeTables(db, e) : upgradeSchema(db, version, e);
        if (!ok)
            return e->startsWith(QLatin1Char('!')) ? Step::Final : Step::Retry;
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("DELETE FROM ledger_meta WHERE key = 'schema'"), {}, e) ||
            !run(q, QStringLiteral("INSERT INTO ledger_meta (key, value) VALUES ('schema', ?)"),
                 {QString::number(kSchemaVersion)}, e) ||
            !tx.commit(e))
            return Step::Retry;
        return Step::Done;
    });
}

bool Ledger::makeTables(QSqlDatabase &db, QString *error) {
    const QString id = postgres_ ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                 : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    QStringList ddl{
        QStringLiteral("CREATE TABLE ledger_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        QStringLiteral(
            "CREATE TABLE ledger_values (kind TEXT NOT NULL, value TEXT NOT NULL, pool TEXT NOT "
            "NULL, state TEXT NOT NULL CHECK (state IN ('free', 'reserved', 'written', "
            "'spoiled')), seq BIGINT NOT NULL DEFAULT 0, station TEXT, owner TEXT, device TEXT, "
            "instance_id TEXT, reserved_at TEXT, settled_at TEXT, why TEXT, token TEXT, PRIMARY "
            "KEY (kind, value))"),
        QStringLiteral("CREATE INDEX ledger_values_pool ON ledger_values (pool, state, seq)"),
        QStringLiteral("CREATE TABLE ledger_counters (pool TEXT PRIMARY KEY, kind TEXT NOT NULL, "
                       "next_value TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE ledger_record (id %1, utc TEXT NOT NULL, time TEXT NOT NULL, "
                       "host TEXT, program TEXT, version TEXT, interface TEXT, instance_id TEXT, "
                       "operation TEXT, value TEXT, verification TEXT, outcome TEXT, station "
                       "TEXT, token TEXT)")
            .arg(id),
        QStringLiteral("CREATE INDEX ledger_record_utc ON ledger_record (utc)"),
        QStringLiteral("CREATE UNIQUE INDEX ledger_record_token ON ledger_record (token)"),
    };
    ddl << unitsTable();
    for (const char *sql : kIndexesOf3)
        ddl << QString::fromLatin1(sql);
    for (const QString &sql : ddl) {
        if (!exec(db, sql, error))
            return false;
    }
    if (postgres_ && !makeGuards(db, error))
        return false;
    return addId(db, error);
}

// The ledger's identity, made once.
bool Ledger::addId(QSqlDatabase &db, QString *error) {
    QSqlQuery q(db);
    return run(q,
               QStringLiteral("INSERT INTO ledger_meta (key, value) SELECT 'id', ? WHERE NOT "
                              "EXISTS (SELECT 1 FROM ledger_meta WHERE key = 'id')"),
               {QUuid::createUuid().toString(QUuid::WithoutBraces)}, error);
}

bool Ledger::readId(QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("SELECT value FROM ledger_meta WHERE key = 'id'"), {}, e))
            return Step::Retry;
        if (!q.next()) {
            *e = QStringLiteral("!not a ledger (it has no identity)");
            return Step::Final;
        }
        id_ = q.value(0).toString();
        return Step::Done;
    });
}

// Version 1 had no row tokens: a row kept in a station's spool while the
// server was away could not be told from one that went in. Version 2 had no
// index on the reservation's token: settling by token read the whole table.
// Version 4 knew steps, not units.
bool Ledger::upgradeSchema(QSqlDatabase &db, int version, QString *error) {
    QStringList steps;
    if (version < 2) {
        steps << QStringLiteral("ALTER TABLE ledger_record ADD COLUMN token TEXT")
              << QStringLiteral("CREATE UNIQUE INDEX ledger_record_token ON ledger_record (token)")
              << QStringLiteral("ALTER TABLE ledger_values ADD COLUMN token TEXT")
              // Version 1 kept addresses as bare digits; the record and the
              // commands write them with dashes, and the key must meet both.
              << QStringLiteral(
                     "UPDATE ledger_values SET value = substr(value, 1, 2) || '-' || "
                     "substr(value, 3, 2) || '-' || substr(value, 5, 2) || '-' || substr(value, "
                     "7, 2) || '-' || substr(value, 9, 2) || '-' || substr(value, 11, 2) WHERE "
                     "kind LIKE '%-mac' AND length(value) = 12")
              << QStringLiteral(
                     "UPDATE ledger_counters SET next_value = substr(next_value, 1, 2) || '-' || "
                     "substr(next_value, 3, 2) || '-' || substr(next_value, 5, 2) || '-' || "
                     "substr(next_value, 7, 2) || '-' || substr(next_value, 9, 2) || '-' || "
                     "substr(next_value, 11, 2) WHERE kind LIKE '%-mac' AND length(next_value) = "
                     "12");
    }
    if (version < 3) {
        for (const char *sql : kIndexesOf3)
            steps << QString::fromLatin1(sql);
    }
    if (version < 4)
        steps << oneNamespaceSteps();
    if (version < 5)
        steps << unitsTable();
    for (const QString &sql : steps) {
        if (!exec(db, sql, error)) {
            if (classify(lastError(), postgres_).failure != Failure::Lasting)
                return false;
            *error = QStringLiteral(
                         "!its schema is version %1 and could not be upgraded (%2); run "
                         "velquist-cli db init as the ledger's owner")
                         .arg(version)
                         .arg(*error);
            return false;
        }
    }
    // New tables get their guards (PostgreSQL).
    if (postgres_ && !makeGuards(db, error))
        return false;
    return addId(db, error);
}

}  // namespace velquist
