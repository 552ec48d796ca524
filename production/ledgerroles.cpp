// PostgreSQL roles on a shared ledger. A station's role (whose password sits
// on the station's PC) may take values, settle them and append record rows;
// it can never make a value that went out free again, nor rewrite the
// record or move a counter back. Grants say what a role may touch; the
// guards (triggers) say how, for every role but the ledger's owner, who is
// the administrator.
#include "production/ledger.h"
#include "production/ledgersql.h"

#include <QRegularExpression>
#include <QSqlQuery>

namespace velquist {

using namespace ledgersql;

namespace {

// Every guard first lets the administrator through: a member of the role
// that owns the table (superusers are members of every role). Functions run
// with a fixed search path, so that no one's own function can stand in for
// pg_catalog's.
const char *const kAdminLetThrough =
    "IF pg_has_role(current_user, (SELECT relowner FROM pg_class WHERE oid = TG_RELID), "
    "'MEMBER') THEN IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END IF; ";

// A value's settlements a station makes: taken, settled (written, spoiled or
// given back), and a spoiled value written after all (a spool replayed).
const char *const kValueGuard =
    "CREATE OR REPLACE FUNCTION velquist_guard_values() RETURNS trigger LANGUAGE plpgsql "
    "SET search_path = pg_catalog, pg_temp AS $$ BEGIN %1"
    "IF TG_OP = 'DELETE' THEN "
    "  IF OLD.state IN ('free', 'reserved') THEN RETURN OLD; END IF; "
    "  RAISE EXCEPTION 'ledger: % % is %; only the ledger''s owner may delete it', "
    "    OLD.kind, OLD.value, OLD.state USING ERRCODE = '42501'; "
    "END IF; "
    "IF NEW.kind IS DISTINCT FROM OLD.kind OR NEW.value IS DISTINCT FROM OLD.value "
    "   OR NEW.pool IS DISTINCT FROM OLD.pool THEN "
    "  RAISE EXCEPTION 'ledger: % % may not be renamed or moved to another pool', "
    "    OLD.kind, OLD.value USING ERRCODE = '42501'; "
    "END IF; "
    "IF NEW IS NOT DISTINCT FROM OLD THEN RETURN NEW; END IF; "
    "IF OLD.state = NEW.state AND OLD.state IN ('free', 'reserved') THEN RETURN NEW; END IF; "
    "IF OLD.state || '>' || NEW.state IN ('free>reserved', 'reserved>written', "
    "   'reserved>spoiled', 'reserved>free', 'spoiled>written') THEN RETURN NEW; END IF; "
    "RAISE EXCEPTION 'ledger: % % is %; only the ledger''s owner may make it %', "
    "  OLD.kind, OLD.value, OLD.state, NEW.state USING ERRCODE = '42501'; "
    "END $$";

// A counter only goes forward: a longer value, or a later one of the same
// length (compared byte by byte), or used up (empty).
const char *const kCounterGuard =
    "CREATE OR REPLACE FUNCTION velquist_guard_counters() RETURNS trigger LANGUAGE plpgsql "
    "SET search_path = pg_catalog, pg_temp AS $$ BEGIN %1"
    "IF TG_OP = 'DELETE' THEN "
    "  RAISE EXCEPTION 'ledger: the counter of pool % may be removed only by the ledger''s "
    "owner', OLD.pool USING ERRCODE = '42501'; "
    "END IF; "
    "IF NEW.pool IS DISTINCT FROM OLD.pool OR NEW.kind IS DISTINCT FROM OLD.kind THEN "
    "  RAISE EXCEPTION 'ledger: the counter of pool % may not be renamed', OLD.pool "
    "    USING ERRCODE = '42501'; "
    "END IF; "
    "IF NEW.next_value = '' OR NEW.next_value = OLD.next_value THEN RETURN NEW; END IF; "
    "IF OLD.next_value = '' OR length(NEW.next_value) < length(OLD.next_value) "
    "   OR (length(NEW.next_value) = length(OLD.next_value) "
    "       AND NEW.next_value COLLATE \"C\" < OLD.next_value COLLATE \"C\") THEN "
    "  RAISE EXCEPTION 'ledger: the counter of pool % may not move back from % to %', "
    "    OLD.pool, CASE OLD.next_value WHEN '' THEN 'used up' ELSE OLD.next_value END, "
    "    NEW.next_value USING ERRCODE = '42501'; "
    "END IF; "
    "RETURN NEW; "
    "END $$";

// The record, the units and the ledger's identity are only ever added to.
const char *const kAppendOnlyGuard =
    "CREATE OR REPLACE FUNCTION velquist_guard_append_only() RETURNS trigger LANGUAGE plpgsql "
    "SET search_path = pg_catalog, pg_temp AS $$ BEGIN %1"
    "RAISE EXCEPTION 'ledger: % is only added to; % is for the ledger''s owner', "
    "  TG_TABLE_NAME, TG_OP USING ERRCODE = '42501'; "
    "END $$";

struct Guarded {
    const char *table;
    const char *function;
    const char *events;  // row-level
};

const Guarded kGuarded[] = {
    {"ledger_values", "velquist_guard_values", "UPDATE OR DELETE"},
    {"ledger_counters", "velquist_guard_counters", "UPDATE OR DELETE"},
    {"ledger_record", "velquist_guard_append_only", "UPDATE OR DELETE"},
    {"ledger_meta", "velquist_guard_append_only", "UPDATE OR DELETE"},
    {"ledger_units", "velquist_guard_append_only", "UPDATE OR DELETE"},
};

// What a station's role is granted, and what it must not hold.
struct Privileges {
    const char *table;
    const char *granted;
    QStringList refused;
};

const QList<Privileges> &stationPrivileges() {
    static const QList<Privileges> list{
        // A value typed by hand and refused by its device leaves the ledger
        // again (the guard allows deleting free and reserved values only).
        {"ledger_values", "SELECT, INSERT, UPDATE, DELETE", {"TRUNCATE", "TRIGGER", "REFERENCES"}},
        {"ledger_counters",
         "SELECT, INSERT, UPDATE",
         {"DELETE", "TRUNCATE", "TRIGGER", "REFERENCES"}},
        {"ledger_record",
         "SELECT, INSERT",
         {"UPDATE", "DELETE", "TRUNCATE", "TRIGGER", "REFERENCES"}},
        {"ledger_meta",
         "SELECT",
         {"INSERT", "UPDATE", "DELETE", "TRUNCATE", "TRIGGER", "REFERENCES"}},
        {"ledger_units",
         "SELECT, INSERT",
         {"UPDATE", "DELETE", "TRUNCATE", "TRIGGER", "REFERENCES"}},
        // Each station keeps its own row up to date.
        {"ledger_stations",
         "SELECT, INSERT, UPDATE",
         {"DELETE", "TRUNCATE", "TRIGGER", "REFERENCES"}},
    };
    return list;
}

}  // namespace

bool Ledger::makeGuards(QSqlDatabase &db, QString *error) {
    const QString admin = QString::fromLatin1(kAdminLetThrough);
    // (Within the caller's transaction: the server's notices that a trigger
    // to be replaced is not there yet are not for the people at a station.)
    QStringList sql{QStringLiteral("SET LOCAL client_min_messages = warning"),
                    QString::fromLatin1(kValueGuard).arg(admin),
                    QString::fromLatin1(kCounterGuard).arg(admin),
                    QString::fromLatin1(kAppendOnlyGuard).arg(admin)};
    for (const Guarded &g : kGuarded) {
        const QString table = QString::fromLatin1(g.table);
        sql << QStringLiteral("DROP TRIGGER IF EXISTS velquist_guard ON %1").arg(table)
            << QStringLiteral(
                   "CREATE TRIGGER velquist_guard BEFORE %1 ON %2 FOR EACH ROW "
                   "EXECUTE FUNCTION %3()")
                   .arg(QString::fromLatin1(g.events), table, QString::fromLatin1(g.function))
            << QStringLiteral("DROP TRIGGER IF EXISTS velquist_guard_truncate ON %1").arg(table)
            << QStringLiteral(
                   "CREATE TRIGGER velquist_guard_truncate BEFORE TRUNCATE ON %1 FOR "
                   "EACH STATEMENT EXECUTE FUNCTION velquist_guard_append_only()")
                   .arg(table);
    }
    for (const QString &s : sql) {
        if (!exec(db, s, error))
            return false;
    }
    return true;
}

bool Ledger::installGuards(QString *error) {
    if (!postgres_)
        return true;
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        if (!makeGuards(db, e))
            return Step::Retry;
        return tx.commit(e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::isRoleName(const QString &name) {
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    return identifier.match(name).hasMatch();
}

bool Ledger::initStationRole(const QString &role, QStringList *mended, QStringList *problems,
                             QString *error) {
    if (!postgres_ || !isRoleName(role)) {
        *error = QStringLiteral("'%1' is not a role name for a PostgreSQL ledger").arg(role);
        return false;
    }
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        mended->clear();
        problems->clear();
        Transaction tx(db, postgres_);
        if (!tx.begin(e) || !makeGuards(db, e))
            return Step::Retry;
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = ?"), {role}, e))
            return Step::Retry;
        const bool exists = q.next();
        const bool superuser = exists && q.value(0).toBool();
        q.finish();
        // Identifiers cannot be bound; the name was checked above.
        if (!exists && !exec(db, QStringLiteral("CREATE ROLE %1 LOGIN").arg(role), e))
            return Step::Retry;
        if (superuser)
            *problems << QStringLiteral("role %1 is a superuser: no rule of the ledger binds it")
                             .arg(role);
        if (!run(q,
                 QStringLiteral(
                     "SELECT pg_has_role(CAST(? AS name), relowner, 'MEMBER') FROM pg_class WHERE "
                     "oid = 'ledger_values'::regclass"),
                 {role}, e))
            return Step::Retry;
        if (!superuser && q.next() && q.value(0).toBool())
            *problems << QStringLiteral(
                             "role %1 owns the ledger's tables (or is a member of "
                             "their owner): it is an administrator, not a station")
                             .arg(role);
        q.finish();
        for (const Privileges &p : stationPrivileges()) {
            const QString table = QString::fromLatin1(p.table);
            if (!exec(db,
                      QStringLiteral("GRANT %1 ON %2 TO %3")
                          .arg(QString::fromLatin1(p.granted), table, role),
                      e))
                return Step::Retry;
            if (superuser)
                continue;
            for (const QString &privilege : p.refused) {
                const auto holds = [&](bool *held) {
                    if (!run(q,
                             QStringLiteral(
                                 "SELECT has_table_privilege(CAST(? AS name), CAST(? AS text), "
                                 "CAST(? AS text))"),
                             {role, table, privilege}, e))
                        return false;
                    *held = q.next() && q.value(0).toBool();
                    q.finish();
                    return true;
                };
                bool held = false;
                if (!holds(&held))
                    return Step::Retry;
                if (!held)
                    continue;
                if (!exec(db, QStringLiteral("REVOKE %1 ON %2 FROM %3").arg(privilege, table, role),
                          e) ||
                    !holds(&held))
                    return Step::Retry;
                if (held)
                    *problems << QStringLiteral("role %1 may %2 %3 through another role or PUBLIC")
                                     .arg(role, privilege, table);
                else
                    *mended
                        << QStringLiteral("%1 on %2 revoked from %3").arg(privilege, table, role);
            }
        }
        if (!exec(db,
                  QStringLiteral("GRANT USAGE ON SEQUENCE ledger_record_id_seq TO %1").arg(role),
                  e))
            return Step::Retry;
        if (exists)
            mended->prepend(QStringLiteral("role %1 exists and is kept").arg(role));
        return tx.commit(e) ? Step::Done : Step::Retry;
    });
}

}  // namespace velquist
