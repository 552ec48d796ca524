// Values: pools (counters and lists), reservations and their settlement, and
// the record rows that go with them. A reservation is a token: written,
// released and spoiled each act on that token only, and each may be called
// again without effect, so a fate offered twice (a commit whose answer was
// lost, a spool replayed after a crash) never touches another run's value.
#include "production/ledger.h"

#include "production/ledgersql.h"
#include "production/runowner.h"

#include <QSet>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>

namespace velquist {

using namespace ledgersql;

namespace {

constexpr int kMaxSkips = 100000;

QString newToken() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// "record: TIME HOST INTERFACE OUTCOME" of the latest record row of `value`,
// or an empty text when it has none.
bool recordRowOf(QSqlQuery &q, const QString &kind, const QString &value, QString *text,
                 QString *error) {
    text->clear();
    // An address's rows are of either operation (it is one value).
    const bool mac = kind == QLatin1String("mac");
    if (!run(q,
             QStringLiteral("SELECT time, host, interface, outcome FROM ledger_record WHERE "
                            "operation IN (?, ?) AND value = ? ORDER BY id DESC LIMIT 1"),
             {mac ? QStringLiteral("bt-mac") : kind, mac ? QStringLiteral("ble-mac") : kind, value},
             error))
        return false;
    if (q.next())
        *text = QStringLiteral("record: %1 %2 %3 %4")
                    .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                         q.value(3).toString());
    q.finish();
    return true;
}

// A station's record row: written by this machine.
bool insertRow(QSqlQuery &q, const LedgerRecordRow &row, QString *error) {
    return insertRecordRow(q, row.fields, QSysInfo::machineHostName(), row.token, error);
}

// Whether a row with `row`'s token is in the record already (never, without a token).
bool rowIsIn(QSqlQuery &q, const LedgerRecordRow &row, bool *in, QString *error) {
    *in = false;
    if (row.token.isEmpty())
        return true;
    if (!run(q, QStringLiteral("SELECT count(*) FROM ledger_record WHERE token = ?"), {row.token},
             error))
        return false;
    *in = q.next() && q.value(0).toInt() > 0;
    q.finish();
    return true;
}

QString byHandPool(const QString &kind) {
    return kind + QStringLiteral(":by-hand");
}

// What became of a value whose reservation was settled otherwise: "now
// written by STATION at TIME" (or "no longer in the ledger").
QString whatBecameOf(QSqlQuery &q, const LedgerReservation &r, QString *error) {
    if (!run(q,
             QStringLiteral("SELECT state, coalesce(station, ''), coalesce(settled_at, "
                            "reserved_at, ''), token FROM ledger_values WHERE kind = ? AND value "
                            "= ?"),
             {r.kind, r.value}, error))
        return QString();
    if (!q.next())
        return QStringLiteral("%1 %2 is no longer in the ledger").arg(r.kind, r.value);
    const bool ours = q.value(3).toString() == r.token;
    return QStringLiteral("%1 %2 is %3 %4 %5%6")
        .arg(r.kind, r.value, q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
             ours ? QString() : QStringLiteral(" by another run"))
        .simplified();
}

// The state of the reservation `r` (empty when its token holds no value now).
bool stateOf(QSqlQuery &q, const LedgerReservation &r, QString *state, QString *error) {
    state->clear();
    if (!run(q,
             QStringLiteral("SELECT state FROM ledger_values WHERE token = ? AND kind = ? AND "
                            "value = ?"),
             {r.token, r.kind, r.value}, error))
        return false;
    if (q.next())
        *state = q.value(0).toString();
    q.finish();
    return true;
}

// Whether the ledger holds `value` of `kind` already; when it does, *text
// says how, with its latest record row ("kind value: already written (pool
// P, STATION DEVICE TIME); record: ..."), as a skipped value is named.
bool heldText(QSqlQuery &q, const QString &kind, const QString &value, bool *held, QString *text,
              QString *error) {
    *held = false;
    if (!run(q,
             QStringLiteral("SELECT state, pool, station, device, coalesce(settled_at, "
                            "reserved_at) FROM ledger_values WHERE kind = ? AND value = ?"),
             {kind, value}, error))
        return false;
    if (!q.next()) {
        q.finish();
        return true;
    }
    *held = true;
    *text = QStringLiteral("%1 %2: already %3 (pool %4, %5 %6 %7)")
                .arg(kind, value, q.value(0).toString(), q.value(1).toString(),
                     q.value(2).toString(), q.value(3).toString(), q.value(4).toString());
    q.finish();
    QString row;
    if (!recordRowOf(q, kind, value, &row, error))
        return false;
    if (!row.isEmpty())
        *text += QStringLiteral("; ") + row;
    return true;
}

// A settlement that changed no row: whether the reservation `r` stands in
// one of `done` already (the same settlement offered again: *settled set),
// or was settled otherwise (*error then says what became of its value).
// False when the ledger could not be read.
bool settledBefore(QSqlQuery &q, const LedgerReservation &r, const QStringList &done, bool *settled,
                   QString *error) {
    QString state;
    if (!stateOf(q, r, &state, error))
        return false;
    *settled = done.contains(state);
    if (*settled)
        return true;
    const QString became = whatBecameOf(q, r, error);
    if (became.isEmpty())
        return false;
    *error = became;
    return true;
}

}  // namespace

bool Ledger::addCounter(const QString &pool, const QString &kindAsTyped,
                        const QString &startAsTyped, QString *error) {
    const QString kind = ledgerKind(kindAsTyped);
    const QString start = ledgerValue(kindAsTyped, startAsTyped);
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        if (!tx.begin(e) ||
            !run(q, QStringLiteral("SELECT kind FROM ledger_counters WHERE pool = ?"), {pool}, e))
            return Step::Retry;
        if (q.next()) {
            if (q.value(0).toString() == kind)
                return Step::Done;
            *e = QStringLiteral("the pool %1 holds %2 values, not %3")
                     .arg(pool, q.value(0).toString(), kind);
            return Step::Final;
        }
        q.finish();
        // Two stations may add the same counter at the same moment: the
        // second finds it there (and its kind checked on the next call).
        return run(q,
                   QStringLiteral("INSERT INTO ledger_counters (pool, kind, next_value) VALUES "
                                  "(?, ?, ?) ON CONFLICT DO NOTHING"),
                   {pool, kind, start}, e) &&
                       tx.commit(e)
                   ? Step::Done
                   : Step::Retry;
    });
}

bool Ledger::takeOverIssued(const QString &pool, const QString &kindAsTyped,
                            const QStringList &issuedAsTyped, const QString &nextAsTyped,
                            const QString &why, QString *error) {
    const QString kind = ledgerKind(kindAsTyped);
    QSet<QString> issued;
    for (const QString &v : issuedAsTyped)
        issued.insert(ledgerValue(kindAsTyped, v));
    const QString next = ledgerValue(kindAsTyped, nextAsTyped);
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        const QString now = nowText();
        for (const QString &value : issued) {
            if (!run(q,
                     QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, seq, "
                                    "settled_at, why) VALUES (?, ?, ?, 'spoiled', 0, ?, ?) ON "
                                    "CONFLICT DO NOTHING"),
                     {kind, value, pool, now, why}, e))
                return Step::Retry;
        }
        if (!next.isEmpty()) {
            if (!run(q, QStringLiteral("SELECT next_value FROM ledger_counters WHERE pool = ?"),
                     {pool}, e))
                return Step::Retry;
            const bool behind = q.next() && issued.contains(q.value(0).toString());
            q.finish();
            if (behind &&
                !run(q, QStringLiteral("UPDATE ledger_counters SET next_value = ? WHERE pool = ?"),
                     {next, pool}, e))
                return Step::Retry;
        }
        return tx.commit(e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::importList(const QString &pool, const QString &kindAsTyped,
                        const QStringList &linesAsTyped, QStringList *repeats, int *added,
                        QString *error) {
    const QString kind = ledgerKind(kindAsTyped);
    QStringList lines;
    for (const QString &line : linesAsTyped)
        lines << ledgerValue(kindAsTyped, line);
    const QStringList repeatsBefore = *repeats;
    return attempt(error, [&](QSqlDatabase &db, QString *error) {
        // Each attempt starts over: the transaction before it was rolled back.
        *repeats = repeatsBefore;
        QSqlQuery q(db);
        *added = 0;
        Transaction tx(db, postgres_);
        if (!tx.begin(error))
            return Step::Retry;
        if (!run(q, QStringLiteral("SELECT count(*) FROM ledger_counters WHERE pool = ?"), {pool},
                 error))
            return Step::Retry;
        if (q.next() && q.value(0).toInt() > 0) {
            *error = QStringLiteral("the pool %1 is a counter, not a list").arg(pool);
            return Step::Final;
        }
        q.finish();
        if (!run(q,
                 QStringLiteral("SELECT coalesce(max(seq), 0) FROM ledger_values WHERE pool = ?"),
                 {pool}, error))
            return Step::Retry;
        qint64 seq = q.next() ? q.value(0).toLongLong() : 0;
        q.finish();
        QMap<QString, int> seen;
        for (int i = 0; i < lines.size(); ++i) {
            const QString &value = lines[i];
            if (seen.contains(value)) {
                *repeats << QStringLiteral("%1 (line %2): repeats line %3")
                                .arg(value)
                                .arg(i + 1)
                                .arg(seen.value(value));
                continue;
            }
            seen.insert(value, i + 1);
            if (!run(q,
                     QStringLiteral("SELECT state, pool, station FROM ledger_values WHERE kind = ? "
                                    "AND value = ?"),
                     {kind, value}, error))
                return Step::Retry;
            // Already in this pool: the list was imported before (the station
            // imports its list at every start); the ledger knows its state.
            if (q.next() && q.value(1).toString() == pool) {
                q.finish();
                continue;
            }
            if (q.isValid()) {
                *repeats << QStringLiteral("%1 (line %2): already %3 in the pool %4%5")
                                .arg(value)
                                .arg(i + 1)
                                .arg(q.value(0).toString(), q.value(1).toString(),
                                     q.value(2).toString().isEmpty()
                                         ? QString()
                                         : QStringLiteral(" by ") + q.value(2).toString());
                q.finish();
                continue;
            }
            q.finish();
            if (!run(q,
                     QStringLiteral(
                         "INSERT INTO ledger_values (kind, value, pool, state, seq) VALUES "
                         "(?, ?, ?, 'free', ?)"),
                     {kind, value, pool, ++seq}, error))
                return Step::Retry;
            ++*added;
            // A long import stops when asked; the transaction is rolled back.
            if (i % 256 == 255 && interrupted_ && interrupted_())
                return Step::Interrupted;
        }
        if (interrupted_ && interrupted_())
            return Step::Interrupted;
        return tx.commit(error) ? Step::Done : Step::Retry;
    });
}

Ledger::Take Ledger::reserve(const QString &pool,
                             const std::function<QString(const QString &)> &advance,
                             const LedgerClaim &claim, LedgerReservation *taken,
                             QStringList *skipped, QString *error) {
    // This reservation's own mark: after a COMMIT whose answer was lost, the
    // next try looks it up instead of guessing whether it went in.
    const QString token = newToken();
    Take take = Take::Failed;
    bool again = false;
    QStringList skippedNow;
    const bool ok = attempt(error, [&](QSqlDatabase &db, QString *e) {
        skippedNow.clear();
        QSqlQuery q(db);
        if (again) {
            if (!run(q, QStringLiteral("SELECT kind, value FROM ledger_values WHERE token = ?"),
                     {token}, e))
                return Step::Retry;
            if (q.next()) {
                *taken = LedgerReservation{q.value(0).toString(), q.value(1).toString(), token};
                take = Take::Taken;
                return Step::Done;
            }
            q.finish();
        }
        again = true;
        const Step step =
            postgres_
                ? reserveOnServer(db, pool, advance, claim, token, taken, &skippedNow, &take, e)
                : reserveInFile(db, pool, advance, claim, token, taken, &skippedNow, &take, e);
        return step;
    });
    *skipped << skippedNow;
    return ok ? take : Take::Failed;
}

// SQLite: one write transaction; the file's lock is this machine's own.
Ledger::Step Ledger::reserveInFile(QSqlDatabase &db, const QString &pool,
                                   const std::function<QString(const QString &)> &advance,
                                   const LedgerClaim &claim, const QString &token,
                                   LedgerReservation *taken, QStringList *skippedNow, Take *take,
                                   QString *e) {
    QSqlQuery q(db);
    Transaction tx(db, false);
    if (!tx.begin(e))
        return Step::Retry;
    const QVariantList holder{claim.station,    claim.owner, claim.device,
                              claim.instanceId, nowText(),   token};
    // A value given back to the pool comes first, in the list's order.
    if (!run(q,
             QStringLiteral("SELECT kind, value FROM ledger_values WHERE pool = ? AND state = "
                            "'free' ORDER BY seq LIMIT 1"),
             {pool}, e))
        return Step::Retry;
    if (q.next()) {
        const QString kind = q.value(0).toString();
        const QString v = q.value(1).toString();
        q.finish();
        if (!run(q,
                 QStringLiteral("UPDATE ledger_values SET state = 'reserved', station = ?, owner "
                                "= ?, device = ?, instance_id = ?, reserved_at = ?, token = ? "
                                "WHERE kind = ? AND value = ? AND state = 'free'"),
                 holder + QVariantList{kind, v}, e) ||
            !tx.commit(e))
            return Step::Retry;
        *taken = LedgerReservation{kind, v, token};
        *take = Take::Taken;
        return Step::Done;
    }
    q.finish();
    QString kind, next;
    const Step found = counterOf(q, pool, &kind, &next, take, e);
    if (found != Step::Done || *take == Take::Empty)
        return found;
    const Step walked = skipHeld(q, pool, kind, advance, &next, skippedNow, take, e);
    if (*take == Take::Empty) {
        // The values skipped on the way are not taken again.
        if (!skippedNow->isEmpty()) {
            QString ignored;
            run(q, QStringLiteral("UPDATE ledger_counters SET next_value = '' WHERE pool = ?"),
                {pool}, &ignored);
            tx.commit(&ignored);
        }
        return walked;
    }
    if (walked != Step::Done)
        return walked;
    // Used up is an empty text, not NULL.
    QString after = advance(next);
    if (after.isNull())
        after = QStringLiteral("");
    if (!run(q,
             QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, station, owner, "
                            "device, instance_id, reserved_at, token) VALUES (?, ?, ?, "
                            "'reserved', ?, ?, ?, ?, ?, ?)"),
             QVariantList{kind, next, pool} + holder, e) ||
        !run(q, QStringLiteral("UPDATE ledger_counters SET next_value = ? WHERE pool = ?"),
             {after, pool}, e) ||
        !tx.commit(e))
        return Step::Retry;
    *taken = LedgerReservation{kind, next, token};
    *take = Take::Taken;
    return Step::Done;
}

// PostgreSQL: no lock is held across a round trip, and the common case is
// two statements. One reads the counter and whether the pool has a value
// given back; a given-back value is taken by one statement (rows another
// station is taking are skipped). Otherwise one statement advances the
// counter, only if it still stands where it was read, and reserves the value
// it stood at. A value the ledger holds already is passed by that statement
// too (the insert finds it there) and named in *skippedNow; a counter another
// station moved meanwhile is read again.
Ledger::Step Ledger::reserveOnServer(QSqlDatabase &db, const QString &pool,
                                     const std::function<QString(const QString &)> &advance,
                                     const LedgerClaim &claim, const QString &token,
                                     LedgerReservation *taken, QStringList *skippedNow, Take *take,
                                     QString *e) {
    QSqlQuery q(db);
    const QVariantList holder{claim.station,    claim.owner, claim.device,
                              claim.instanceId, nowText(),   token};
    for (int round = 0; round < kMaxSkips; ++round) {
        if (!run(q,
                 QStringLiteral("SELECT (SELECT kind FROM ledger_counters WHERE pool = ?), "
                                "(SELECT next_value FROM ledger_counters WHERE pool = ?), EXISTS "
                                "(SELECT 1 FROM ledger_values WHERE pool = ? AND state = 'free')"),
                 {pool, pool, pool}, e) ||
            !q.next())
            return Step::Retry;
        const bool counter = !q.value(0).isNull();
        const QString kind = q.value(0).toString();
        const QString next = q.value(1).toString();
        const bool given = q.value(2).toBool();
        q.finish();
        if (given || !counter) {
            if (!run(q,
                     QStringLiteral("UPDATE ledger_values SET state = 'reserved', station = ?, "
                                    "owner = ?, device = ?, instance_id = ?, reserved_at = ?, "
                                    "token = ? WHERE (kind, value) = (SELECT kind, value FROM "
                                    "ledger_values WHERE pool = ? AND state = 'free' ORDER BY seq "
                                    "LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING kind, value"),
                     holder + QVariantList{pool}, e))
                return Step::Retry;
            if (q.next()) {
                *taken = LedgerReservation{q.value(0).toString(), q.value(1).toString(), token};
                *take = Take::Taken;
                return Step::Done;
            }
            q.finish();
            if (!counter) {
                QString k, n;
                return counterOf(q, pool, &k, &n, take, e);
            }
            continue;  // another station took it first
        }
        if (next.isEmpty()) {
            *e = QStringLiteral(
                     "the pool %1 is used up: its counter would wrap onto values already "
                     "handed out")
                     .arg(pool);
            *take = Take::Empty;
            return Step::Done;
        }
        QString after = advance(next);
        if (after.isNull())
            after = QStringLiteral("");
        if (!run(q,
                 QStringLiteral(
                     "WITH moved AS (UPDATE ledger_counters SET next_value = CAST(? AS TEXT) "
                     "WHERE pool = CAST(? AS TEXT) AND next_value = CAST(? AS TEXT) RETURNING "
                     "pool), taken AS (INSERT INTO ledger_values (kind, value, pool, state, "
                     "station, owner, device, instance_id, reserved_at, token) SELECT CAST(? AS "
                     "TEXT), CAST(? AS TEXT), pool, 'reserved', CAST(? AS TEXT), CAST(? AS TEXT), "
                     "CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT) FROM "
                     "moved ON CONFLICT DO NOTHING RETURNING value) SELECT (SELECT count(*) FROM "
                     "moved), (SELECT count(*) FROM taken)"),
                 QVariantList{after, pool, next, kind, next} + holder, e) ||
            !q.next())
            return Step::Retry;
        const bool moved = q.value(0).toInt() == 1;
        const bool reserved = q.value(1).toInt() == 1;
        q.finish();
        if (reserved) {
            *taken = LedgerReservation{kind, next, token};
            *take = Take::Taken;
            return Step::Done;
        }
        if (!moved)
            continue;  // another station moved the counter meanwhile
        // Passed: the ledger holds it already. Said, with what holds it.
        bool held = false;
        QString seen = QStringLiteral("%1 %2: already held").arg(kind, next);
        if (!heldText(q, kind, next, &held, &seen, e))
            return Step::Retry;
        *skippedNow << seen;
    }
    *e = QStringLiteral("the pool %1 could not be advanced").arg(pool);
    return Step::Final;
}

// The counter of `pool` (*kind, *next). Not a counter: Take::Empty, with a
// pool that has no free value named apart from one the ledger does not have.
Ledger::Step Ledger::counterOf(QSqlQuery &q, const QString &pool, QString *kind, QString *next,
                               Take *take, QString *e) {
    if (!run(q, QStringLiteral("SELECT kind, next_value FROM ledger_counters WHERE pool = ?"),
             {pool}, e))
        return Step::Retry;
    if (q.next()) {
        *kind = q.value(0).toString();
        *next = q.value(1).toString();
        q.finish();
        return Step::Done;
    }
    q.finish();
    if (!run(q, QStringLiteral("SELECT count(*) FROM ledger_values WHERE pool = ?"), {pool}, e))
        return Step::Retry;
    *e = q.next() && q.value(0).toInt() > 0
             ? QStringLiteral("the pool %1 has no value left").arg(pool)
             : QStringLiteral("the ledger has no pool %1").arg(pool);
    q.finish();
    *take = Take::Empty;
    return Step::Done;
}

// Walks *next past every value the ledger holds already (each named in
// *skipped, with what holds it). Used up (the counter would wrap): Take::Empty.
Ledger::Step Ledger::skipHeld(QSqlQuery &q, const QString &pool, const QString &kind,
                              const std::function<QString(const QString &)> &advance, QString *next,
                              QStringList *skipped, Take *take, QString *e) {
    for (int i = 0; i < kMaxSkips; ++i) {
        if (next->isEmpty()) {
            *e = QStringLiteral(
                     "the pool %1 is used up: its counter would wrap onto values already "
                     "handed out")
                     .arg(pool);
            *take = Take::Empty;
            return Step::Done;
        }
        bool held = false;
        QString seen;
        if (!heldText(q, kind, *next, &held, &seen, e))
            return Step::Retry;
        if (!held)
            return Step::Done;
        *skipped << seen;
        *next = advance(*next);
    }
    *e = QStringLiteral("the pool %1: more than %2 values in a row are held already")
             .arg(pool)
             .arg(kMaxSkips);
    return Step::Final;
}

Ledger::Hold Ledger::claimValue(const QString &kindAsTyped, const QString &valueAsTyped,
                                const LedgerClaim &claim, LedgerReservation *taken, QString *holder,
                                QString *error) {
    const QString kind = ledgerKind(kindAsTyped);
    const QString value = ledgerValue(kindAsTyped, valueAsTyped);
    const QString token = newToken();
    Hold hold = Hold::Failed;
    const bool ok = attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        if (!tx.begin(e) ||
            !run(q,
                 QStringLiteral("SELECT state, pool, station, device, coalesce(settled_at, "
                                "reserved_at), token FROM ledger_values WHERE kind = ? AND value "
                                "= ?") +
                     (postgres_ ? QStringLiteral(" FOR UPDATE") : QString()),
                 {kind, value}, e))
            return Step::Retry;
        const QVariantList claimed{claim.station, claim.owner, claim.device, claim.instanceId,
                                   nowText(),     token,       kind,         value};
        if (!q.next()) {
            q.finish();
            if (!run(q,
                     QStringLiteral("INSERT INTO ledger_values (station, owner, device, "
                                    "instance_id, reserved_at, token, kind, value, pool, state) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'reserved')"),
                     claimed + QVariantList{byHandPool(kind)}, e) ||
                !tx.commit(e))
                return Step::Retry;
            *taken = LedgerReservation{kind, value, token};
            hold = Hold::Claimed;
            return Step::Done;
        }
        const QString state = q.value(0).toString();
        const QString where = QStringLiteral("%1 in the pool %2, %3 %4 %5")
                                  .arg(state, q.value(1).toString(), q.value(2).toString(),
                                       q.value(3).toString(), q.value(4).toString())
                                  .simplified();
        // A commit whose answer was lost went through after all.
        const bool ours = q.value(5).toString() == token && state == QLatin1String("reserved");
        q.finish();
        if (ours) {
            *taken = LedgerReservation{kind, value, token};
            hold = Hold::Claimed;
            return Step::Done;
        }
        if (state == QLatin1String("free")) {
            if (!run(q,
                     QStringLiteral("UPDATE ledger_values SET state = 'reserved', station = ?, "
                                    "owner = ?, device = ?, instance_id = ?, reserved_at = ?, "
                                    "token = ? WHERE kind = ? AND value = ? AND state = 'free'"),
                     claimed, e) ||
                !tx.commit(e))
                return Step::Retry;
            *taken = LedgerReservation{kind, value, token};
            hold = Hold::Claimed;
            return Step::Done;
        }
        // The record row says it best: when, where, which interface.
        QString row;
        if (!recordRowOf(q, kind, value, &row, e))
            return Step::Retry;
        *holder = row.isEmpty() ? where : state + QStringLiteral("; ") + row;
        hold = Hold::Held;
        return Step::Done;
    });
    return ok ? hold : Hold::Failed;
}

// A reservation as the ledger keys it (a fate offered under a step's name,
// or from an older spool).
static LedgerReservation keyed(const LedgerReservation &r) {
    return LedgerReservation{ledgerKind(r.kind), ledgerValue(r.kind, r.value), r.token};
}

bool Ledger::written(const LedgerReservation &asGiven, const LedgerRecordRow &given,
                     QString *error) {
    const LedgerReservation r = keyed(asGiven);
    // The value's row carries its reservation's token: offered twice, it goes in once.
    LedgerRecordRow row = given;
    if (row.token.isEmpty())
        row.token = r.token;
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        bool in = false;
        if (!rowIsIn(q, row, &in, e))
            return Step::Retry;
        if (in)
            return Step::Done;
        // A value spoiled meanwhile (a start found this run gone) is written
        // after all: its device has it.
        if (!run(q,
                 QStringLiteral("UPDATE ledger_values SET state = 'written', settled_at = ? WHERE "
                                "token = ? AND kind = ? AND value = ? AND state IN ('reserved', "
                                "'spoiled')"),
                 {nowText(), r.token, r.kind, r.value}, e))
            return Step::Retry;
        if (q.numRowsAffected() != 1) {
            bool settled = false;
            if (!settledBefore(q, r, {QStringLiteral("written")}, &settled, e))
                return Step::Retry;
            return settled ? Step::Done : Step::Settled;
        }
        if (!row.fields.isEmpty() && !insertRow(q, row, e))
            return Step::Retry;
        return tx.commit(e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::addRecord(const LedgerRecordRow &row, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        bool in = false;
        if (!rowIsIn(q, row, &in, e))
            return Step::Retry;
        if (in)
            return Step::Done;
        return insertRow(q, row, e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::release(const LedgerReservation &asGiven, QString *error) {
    const LedgerReservation r = keyed(asGiven);
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        // A value typed by hand belongs to no pool: it leaves the ledger again.
        if (!run(q,
                 QStringLiteral("DELETE FROM ledger_values WHERE token = ? AND kind = ? AND value "
                                "= ? AND state = 'reserved' AND pool = ?"),
                 {r.token, r.kind, r.value, byHandPool(r.kind)}, e))
            return Step::Retry;
        if (q.numRowsAffected() == 1)
            return Step::Done;
        // The token stays with the free value until the next run takes it,
        // so that the same release offered again is known as done.
        if (!run(q,
                 QStringLiteral("UPDATE ledger_values SET state = 'free', station = NULL, owner = "
                                "NULL, device = NULL, instance_id = NULL, reserved_at = NULL "
                                "WHERE token = ? AND kind = ? AND value = ? AND state = "
                                "'reserved'"),
                 {r.token, r.kind, r.value}, e))
            return Step::Retry;
        if (q.numRowsAffected() == 1)
            return Step::Done;
        bool settled = false;
        if (!settledBefore(q, r, {QStringLiteral("free")}, &settled, e))
            return Step::Retry;
        return settled ? Step::Done : Step::Settled;
    });
}

bool Ledger::spoil(const LedgerReservation &asGiven, const QString &why, QString *error) {
    const LedgerReservation r = keyed(asGiven);
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("UPDATE ledger_values SET state = 'spoiled', settled_at = ?, why "
                                "= ? WHERE token = ? AND kind = ? AND value = ? AND state = "
                                "'reserved'"),
                 {nowText(), why, r.token, r.kind, r.value}, e))
            return Step::Retry;
        if (q.numRowsAffected() == 1)
            return Step::Done;
        // Spoiled already, or written after all: never handed out again either way.
        bool settled = false;
        if (!settledBefore(q, r, {QStringLiteral("spoiled"), QStringLiteral("written")}, &settled,
                           e))
            return Step::Retry;
        return settled ? Step::Done : Step::Settled;
    });
}

bool Ledger::spoilLeftovers(QStringList *spoiled, QString *error) {
    struct Leftover {
        QString kind, value, owner;
    };
    QList<Leftover> gone;
    const bool listed = attempt(error, [&](QSqlDatabase &db, QString *e) {
        gone.clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("SELECT kind, value, owner FROM ledger_values WHERE state = "
                                "'reserved'"),
                 {}, e))
            return Step::Retry;
        while (q.next()) {
            const QString owner = q.value(2).toString();
            if (ownerState(owner) == OwnerState::Gone)
                gone << Leftover{q.value(0).toString(), q.value(1).toString(), owner};
        }
        return Step::Done;
    });
    if (!listed)
        return false;
    const QString why = QStringLiteral("reserved by a run that did not finish");
    for (const Leftover &v : gone) {
        // Only while that run still holds it.
        bool mine = false;
        const bool ok = attempt(error, [&](QSqlDatabase &db, QString *e) {
            QSqlQuery q(db);
            if (!run(q,
                     QStringLiteral("UPDATE ledger_values SET state = 'spoiled', settled_at = ?, "
                                    "why = ? WHERE kind = ? AND value = ? AND state = "
                                    "'reserved' AND owner = ?"),
                     {nowText(), why, v.kind, v.value, v.owner}, e))
                return Step::Retry;
            mine = q.numRowsAffected() == 1;
            return Step::Done;
        });
        if (!ok)
            return false;
        // (Another station starting at the same moment may have settled it.)
        if (mine)
            *spoiled << v.kind + QLatin1Char(' ') + v.value;
    }
    return true;
}

}  // namespace velquist
