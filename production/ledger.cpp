#include "production/ledger.h"

#include "production/record.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QVariant>

#ifdef Q_OS_UNIX
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace velquist {

namespace {

constexpr int kAttempts = 5;
constexpr int kMaxSkips = 100000;

QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

bool isPostgresLocation(const QString &location) {
    return location.startsWith(QLatin1String("postgresql://")) ||
           location.startsWith(QLatin1String("postgres://")) ||
           (location.contains(QLatin1Char('=')) && !location.startsWith(QLatin1String("sqlite:")) &&
            (location.startsWith(QLatin1String("host=")) ||
             location.startsWith(QLatin1String("dbname=")) ||
             location.startsWith(QLatin1String("service=")) ||
             location.contains(QLatin1String(" dbname="))));
}

QString sqlitePath(const QString &location) {
    return location.startsWith(QLatin1String("sqlite:")) ? location.mid(7) : location;
}

// The engine's words for a failed statement; a connection the server ended
// leaves none of its own.
QString failureText(const QSqlQuery &q) {
    const QString text = q.lastError().text().simplified();
    return text.isEmpty() ? QStringLiteral("the connection to the database was lost") : text;
}

// Binds `values` in order and runs `sql`; false and *error with the engine's words.
bool run(QSqlQuery &q, const QString &sql, const QVariantList &values, QString *error) {
    if (!q.prepare(sql)) {
        *error = failureText(q);
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = failureText(q);
        return false;
    }
    return true;
}

// "record: TIME HOST INTERFACE OUTCOME" of the latest record row of `value`,
// or an empty text when it has none.
bool recordRowOf(QSqlQuery &q, const QString &kind, const QString &value, QString *text,
                 QString *error) {
    text->clear();
    if (!run(q,
             QStringLiteral("SELECT time, host, interface, outcome FROM ledger_record WHERE "
                            "operation = ? AND value = ? ORDER BY id DESC LIMIT 1"),
             {kind, value}, error))
        return false;
    if (q.next())
        *text = QStringLiteral("record: %1 %2 %3 %4")
                    .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                         q.value(3).toString());
    q.finish();
    return true;
}

bool exec(QSqlDatabase &db, const QString &sql, QString *error) {
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        *error = failureText(q);
        return false;
    }
    return true;
}

// One write transaction. SQLite takes its write lock at the start, so two
// processes never both read and then fail to upgrade their locks.
class Transaction {
public:
    Transaction(QSqlDatabase &db, bool postgres) : db_(db), postgres_(postgres) {}
    ~Transaction() {
        if (open_ && db_.isOpen()) {
            QString ignored;
            exec(db_, QStringLiteral("ROLLBACK"), &ignored);
        }
    }
    bool begin(QString *error) {
        open_ = exec(db_, postgres_ ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"),
                     error);
        return open_;
    }
    bool commit(QString *error) {
        open_ = false;
        return exec(db_, QStringLiteral("COMMIT"), error);
    }

private:
    QSqlDatabase &db_;
    bool postgres_;
    bool open_ = false;
};

// This boot of the machine (Linux's random boot ID); empty where there is none.
QString bootId() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(64)).trimmed();
}

bool processAlive(const QString &owner) {
#ifdef Q_OS_UNIX
    const QString host = owner.section(QLatin1Char('/'), 0, 0);
    bool ok = false;
    const qint64 pid = owner.section(QLatin1Char('/'), 1, 1).toLongLong(&ok);
    if (!ok || host != QSysInfo::machineHostName())
        return true;  // another machine's: not ours to judge
    // After a restart (a power cut) the same process ID belongs to another
    // process, often enough to this very station.
    const QString boot = owner.section(QLatin1Char('/'), 2, 2);
    if (!boot.isEmpty() && boot != bootId())
        return false;
    if (pid == qint64(::getpid()))
        return true;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#else
    Q_UNUSED(owner);
    return false;
#endif
}

}  // namespace

bool Ledger::ownerGone(const QString &owner) {
    return !processAlive(owner);
}

QString Ledger::defaultPath() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/velquist/ledger.db");
}

QString Ledger::describe(const QString &location) {
    if (!isPostgresLocation(location))
        return QStringLiteral("sqlite:") + QFileInfo(sqlitePath(location)).absoluteFilePath();
    if (location.contains(QLatin1String("://"))) {
        QUrl url(location);
        url.setPassword(QString());
        QUrlQuery query(url);
        query.removeAllQueryItems(QStringLiteral("password"));
        url.setQuery(query);
        return url.toString();
    }
    QStringList parts;
    for (const QString &p : location.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!p.startsWith(QLatin1String("password=")))
            parts << p;
    }
    return parts.join(QLatin1Char(' '));
}

LedgerClaim ledgerClaimHere() {
    LedgerClaim c;
    c.station = QSysInfo::machineHostName();
    c.owner = c.station + QLatin1Char('/') + QString::number(QCoreApplication::applicationPid());
    static const QString boot = bootId();
    if (!boot.isEmpty())
        c.owner += QLatin1Char('/') + boot;
    return c;
}

std::unique_ptr<Ledger> Ledger::open(const QString &location, QString *error) {
    std::unique_ptr<Ledger> ledger(new Ledger);
    ledger->name_ = describe(location);
    ledger->postgres_ = isPostgresLocation(location);
    ledger->driver_ = ledger->postgres_ ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(ledger->driver_)) {
        *error = QStringLiteral(
                     "the ledger %1 needs the Qt SQL driver %2, which is not installed "
                     "(Debian: %3)")
                     .arg(ledger->name_, ledger->driver_,
                          ledger->postgres_ ? QStringLiteral("libqt5sql5-psql")
                                            : QStringLiteral("libqt5sql5-sqlite"));
        return nullptr;
    }
    if (ledger->postgres_) {
        // A dead server is noticed within seconds, not after the system's
        // TCP timeout.
        QStringList options{QStringLiteral("connect_timeout=5"), QStringLiteral("keepalives=1"),
                            QStringLiteral("keepalives_idle=5"),
                            QStringLiteral("keepalives_interval=2"),
                            QStringLiteral("keepalives_count=3")};
        if (location.contains(QLatin1String("://"))) {
            const QUrl url(location);
            ledger->host_ = url.host();
            ledger->port_ = url.port(-1);
            ledger->user_ = url.userName();
            ledger->password_ = url.password();
            ledger->database_ = url.path().mid(1);
            for (const auto &item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
                if (item.first == QLatin1String("host"))
                    ledger->host_ = item.second;
                else if (item.first == QLatin1String("port"))
                    ledger->port_ = item.second.toInt();
                else if (item.first == QLatin1String("user"))
                    ledger->user_ = item.second;
                else if (item.first == QLatin1String("dbname"))
                    ledger->database_ = item.second;
                else if (item.first == QLatin1String("password"))
                    ledger->password_ = item.second;
                else
                    options << item.first + QLatin1Char('=') + item.second;
            }
        } else {
            for (const QString &p : location.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                const QString key = p.section(QLatin1Char('='), 0, 0);
                const QString value = p.section(QLatin1Char('='), 1);
                if (key == QLatin1String("host"))
                    ledger->host_ = value;
                else if (key == QLatin1String("port"))
                    ledger->port_ = value.toInt();
                else if (key == QLatin1String("user"))
                    ledger->user_ = value;
                else if (key == QLatin1String("dbname"))
                    ledger->database_ = value;
                else if (key == QLatin1String("password"))
                    ledger->password_ = value;
                else
                    options << p;
            }
        }
        ledger->connectOptions_ = options.join(QLatin1Char(';'));
    } else {
        const QString path = QFileInfo(sqlitePath(location)).absoluteFilePath();
        ledger->database_ = path;
        const QFileInfo folder(QFileInfo(path).absolutePath());
        if (!QFileInfo::exists(path) && !QDir().mkpath(folder.absoluteFilePath())) {
            *error = QStringLiteral("the ledger %1: cannot create the folder %2")
                         .arg(ledger->name_, folder.absoluteFilePath());
            return nullptr;
        }
        if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
            *error = QStringLiteral("the ledger %1 is not a regular file").arg(ledger->name_);
            return nullptr;
        }
    }
    QString why;
    // Two programs may create the schema at the same moment; one of them
    // then finds it made by the other.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (ledger->createSchema(&why))
            return ledger;
        if (why.startsWith(QLatin1String("!")))
            break;
    }
    // One line: libpq's messages span several.
    *error = QStringLiteral("the ledger %1: %2")
                 .arg(ledger->name_, why.startsWith('!') ? why.mid(1) : why)
                 .simplified();
    return nullptr;
}

Ledger::~Ledger() {
    closeThreadConnection();
    std::lock_guard<std::mutex> guard(mutex_);
    for (const QString &name : connectionNames_)
        QSqlDatabase::removeDatabase(name);
}

QString Ledger::threadConnectionName() const {
    return QStringLiteral("velquist-ledger-%1-%2")
        .arg(quintptr(this))
        .arg(quintptr(QThread::currentThreadId()));
}

void Ledger::closeThreadConnection() {
    const QString name = threadConnectionName();
    std::lock_guard<std::mutex> guard(mutex_);
    if (!connectionNames_.contains(name))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    connectionNames_.removeAll(name);
}

namespace {

QSqlDatabase threadConnection(const QString &name, QStringList &names, std::mutex &mutex,
                              const std::function<void(QSqlDatabase &)> &setUp, bool postgres,
                              QString *error) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isOpen())
                return db;
            if (db.open())
                return db;
            *error = db.lastError().text().simplified();
            return QSqlDatabase();
        }
    }
    QSqlDatabase db;
    {
        std::lock_guard<std::mutex> guard(mutex);
        db = QSqlDatabase::addDatabase(
            postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name);
        names << name;
    }
    setUp(db);
    if (!db.open()) {
        *error = db.lastError().text().simplified();
        return QSqlDatabase();
    }
    if (!postgres) {
        // Writers wait for each other instead of failing; WAL with full
        // syncs keeps every committed reservation through a power cut.
        // (The journal mode is the file's own, set when the ledger is made.)
        for (const char *pragma : {"PRAGMA busy_timeout = 30000", "PRAGMA synchronous = FULL",
                                   "PRAGMA foreign_keys = ON"}) {
            if (!exec(db, QString::fromLatin1(pragma), error))
                return QSqlDatabase();
        }
    }
    return db;
}

}  // namespace

#define VELQUIST_DB(db, error, onFail)                    \
    QSqlDatabase db = threadConnection(                   \
        threadConnectionName(), connectionNames_, mutex_, \
        [this](QSqlDatabase &d) {                         \
            d.setDatabaseName(database_);                 \
            if (postgres_) {                              \
                if (!host_.isEmpty())                     \
                    d.setHostName(host_);                 \
                if (port_ > 0)                            \
                    d.setPort(port_);                     \
                if (!user_.isEmpty())                     \
                    d.setUserName(user_);                 \
                if (!password_.isEmpty())                 \
                    d.setPassword(password_);             \
                d.setConnectOptions(connectOptions_);     \
            }                                             \
        },                                                \
        postgres_, error);                                \
    if (!db.isValid() || !db.isOpen())                    \
        return onFail;

QSqlDatabase Ledger::connect(QString *error) {
    VELQUIST_DB(db, error, QSqlDatabase());
    return db;
}

// Runs `body` in the calling thread's connection; a failure that may be the
// connection's (a server restarted, a connection cut during a COMMIT) is
// tried again on a new connection.
bool Ledger::attempt(QString *error, const std::function<Step(QSqlDatabase &, QString *)> &body) {
    for (int i = 0; i < kAttempts; ++i) {
        error->clear();
        QSqlDatabase db = connect(error);
        if (db.isValid() && db.isOpen()) {
            const std::unique_lock<std::mutex> writer = writerTurn();
            switch (body(db, error)) {
                case Step::Done:
                    return true;
                case Step::Final:
                    return false;
                case Step::Retry:
                    break;
            }
        }
        db = QSqlDatabase();
        closeThreadConnection();
        QThread::msleep(20 * (i + 1));
    }
    return false;
}

// SQLite has one writer at a time: the threads of this process take turns
// here instead of in SQLite's busy handler, whose sleeps grow with every
// retry. (Other processes still wait in the busy handler.)
std::unique_lock<std::mutex> Ledger::writerTurn() {
    return postgres_ ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(writerMutex_);
}

bool Ledger::ping(QString *error) {
    return attempt(error, [](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        return run(q, QStringLiteral("SELECT 1"), {}, e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::createSchema(QString *error) {
    error->clear();
    VELQUIST_DB(db, error, false);
    QSqlQuery q(db);
    const bool hasMeta =
        postgres_
            ? run(q, QStringLiteral("SELECT to_regclass('ledger_meta') IS NOT NULL"), {}, error) &&
                  q.next() && q.value(0).toBool()
            : run(q,
                  QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                 "name = 'ledger_meta'"),
                  {}, error) &&
                  q.next() && q.value(0).toInt() > 0;
    if (!error->isEmpty()) {
        *error = QStringLiteral("!not a ledger (%1)").arg(*error);
        return false;
    }
    if (hasMeta) {
        if (!run(q, QStringLiteral("SELECT value FROM ledger_meta WHERE key = 'schema'"), {},
                 error))
            return false;
        const int version = q.next() ? q.value(0).toInt() : 0;
        if (version > kSchemaVersion) {
            *error = QStringLiteral(
                         "!its schema is version %1, newer than this program knows "
                         "(%2); use the Velquist that made it, or a newer one")
                         .arg(version)
                         .arg(kSchemaVersion);
            return false;
        }
        if (version < 1) {
            *error = QStringLiteral("!not a ledger (no schema version)");
            return false;
        }
        q.finish();
        return version == kSchemaVersion || upgradeSchema(db, version, error);
    }
    if (!postgres_) {
        // A SQLite file with tables of its own is somebody else's database.
        if (!run(q, QStringLiteral("SELECT count(*) FROM sqlite_master"), {}, error))
            return false;
        if (q.next() && q.value(0).toInt() > 0) {
            *error = QStringLiteral("!not a ledger (a database with other tables)");
            return false;
        }
    }
    q.finish();
    // Readers never wait for the writer, and a commit is one append to the
    // write-ahead log; kept in the file for every later connection.
    if (!postgres_ && !exec(db, QStringLiteral("PRAGMA journal_mode = WAL"), error))
        return false;
    Transaction tx(db, postgres_);
    if (!tx.begin(error))
        return false;
    const QString id = postgres_ ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                 : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    const QStringList ddl{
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
    for (const QString &sql : ddl) {
        if (!exec(db, sql, error))
            return false;
    }
    if (!run(q, QStringLiteral("INSERT INTO ledger_meta (key, value) VALUES ('schema', ?)"),
             {QString::number(kSchemaVersion)}, error))
        return false;
    return tx.commit(error);
}

// Version 1 had no row tokens: a row kept in a station's spool while the
// server was away could not be told from one that went in.
bool Ledger::upgradeSchema(QSqlDatabase &db, int version, QString *error) {
    Transaction tx(db, postgres_);
    if (!tx.begin(error))
        return false;
    QSqlQuery q(db);
    if (version < 2) {
        for (const char *sql :
             {"ALTER TABLE ledger_record ADD COLUMN token TEXT",
              "CREATE UNIQUE INDEX ledger_record_token ON ledger_record (token)",
              "ALTER TABLE ledger_values ADD COLUMN token TEXT",
              // Version 1 kept addresses as bare digits; the record and the
              // commands write them with dashes, and the key must meet both.
              "UPDATE ledger_values SET value = substr(value, 1, 2) || '-' || substr(value, 3, "
              "2) || '-' || substr(value, 5, 2) || '-' || substr(value, 7, 2) || '-' || "
              "substr(value, 9, 2) || '-' || substr(value, 11, 2) WHERE kind LIKE '%-mac' AND "
              "length(value) = 12",
              "UPDATE ledger_counters SET next_value = substr(next_value, 1, 2) || '-' || "
              "substr(next_value, 3, 2) || '-' || substr(next_value, 5, 2) || '-' || "
              "substr(next_value, 7, 2) || '-' || substr(next_value, 9, 2) || '-' || "
              "substr(next_value, 11, 2) WHERE kind LIKE '%-mac' AND length(next_value) = 12"}) {
            if (!exec(db, QString::fromLatin1(sql), error)) {
                *error = QStringLiteral(
                             "!its schema is version %1 and could not be upgraded (%2); run "
                             "velquist-cli db init as the ledger's owner")
                             .arg(version)
                             .arg(*error);
                return false;
            }
        }
    }
    return run(q, QStringLiteral("UPDATE ledger_meta SET value = ? WHERE key = 'schema'"),
               {QString::number(kSchemaVersion)}, error) &&
           tx.commit(error);
}

bool Ledger::addCounter(const QString &pool, const QString &kind, const QString &start,
                        QString *error) {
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
        return run(q,
                   QStringLiteral("INSERT INTO ledger_counters (pool, kind, next_value) VALUES "
                                  "(?, ?, ?)"),
                   {pool, kind, start}, e) &&
                       tx.commit(e)
                   ? Step::Done
                   : Step::Retry;
    });
}

bool Ledger::importList(const QString &pool, const QString &kind, const QStringList &lines,
                        QStringList *repeats, int *added, QString *error) {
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
        }
        return tx.commit(error) ? Step::Done : Step::Retry;
    });
}

Ledger::Take Ledger::reserve(const QString &pool,
                             const std::function<QString(const QString &)> &advance,
                             const LedgerClaim &claim, QString *value, QStringList *skipped,
                             QString *error) {
    VELQUIST_DB(db, error, Take::Failed);
    const QString lock = postgres_ ? QStringLiteral(" FOR UPDATE") : QString();
    // This reservation's own mark: after a COMMIT whose answer was lost, the
    // next attempt looks it up instead of guessing whether it went in.
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        error->clear();
        QStringList skippedNow;
        const std::unique_lock<std::mutex> writer = writerTurn();
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        const auto claimIt = [&](const QString &kind, const QString &v) {
            return run(q,
                       QStringLiteral("UPDATE ledger_values SET state = 'reserved', station = ?, "
                                      "owner = ?, device = ?, instance_id = ?, reserved_at = ?, "
                                      "token = ? WHERE kind = ? AND value = ? AND state = 'free'"),
                       {claim.station, claim.owner, claim.device, claim.instanceId, nowText(),
                        token, kind, v},
                       error) &&
                   q.numRowsAffected() == 1;
        };
        if (!tx.begin(error))
            goto retry;
        if (attempt > 0) {
            if (!run(q, QStringLiteral("SELECT value FROM ledger_values WHERE token = ?"), {token},
                     error))
                goto retry;
            if (q.next()) {
                *value = q.value(0).toString();
                *skipped << skippedNow;
                return Take::Taken;
            }
            q.finish();
        }
        // A value given back to the pool comes first, in the list's order.
        if (!run(q,
                 QStringLiteral("SELECT kind, value FROM ledger_values WHERE pool = ? AND state = "
                                "'free' ORDER BY seq LIMIT 1") +
                     (postgres_ ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QString()),
                 {pool}, error))
            goto retry;
        if (q.next()) {
            const QString kind = q.value(0).toString();
            const QString v = q.value(1).toString();
            q.finish();
            if (!claimIt(kind, v) || !tx.commit(error))
                goto retry;
            *value = v;
            return Take::Taken;
        }
        q.finish();
        if (!run(q,
                 QStringLiteral("SELECT kind, next_value FROM ledger_counters WHERE pool = ?") +
                     lock,
                 {pool}, error))
            goto retry;
        if (!q.next()) {
            q.finish();
            if (!run(q, QStringLiteral("SELECT count(*) FROM ledger_values WHERE pool = ?"), {pool},
                     error))
                goto retry;
            *error = q.next() && q.value(0).toInt() > 0
                         ? QStringLiteral("the pool %1 has no value left").arg(pool)
                         : QStringLiteral("the ledger has no pool %1").arg(pool);
            return Take::Empty;
        }
        {
            const QString kind = q.value(0).toString();
            QString next = q.value(1).toString();
            q.finish();
            for (int i = 0; i < kMaxSkips; ++i) {
                if (next.isEmpty()) {
                    *error = QStringLiteral(
                                 "the pool %1 is used up: its counter would wrap onto "
                                 "values already handed out")
                                 .arg(pool);
                    // The values skipped on the way are not taken again.
                    if (!skippedNow.isEmpty()) {
                        QString ignored;
                        run(q,
                            QStringLiteral(
                                "UPDATE ledger_counters SET next_value = '' WHERE pool = ?"),
                            {pool}, &ignored);
                        tx.commit(&ignored);
                        *skipped << skippedNow;
                    }
                    return Take::Empty;
                }
                if (!run(q,
                         QStringLiteral(
                             "SELECT state, pool, station, device, coalesce(settled_at, "
                             "reserved_at) FROM ledger_values WHERE kind = ? AND value = ?"),
                         {kind, next}, error))
                    goto retry;
                if (!q.next())
                    break;
                QString seen =
                    QStringLiteral("%1 %2: already %3 (pool %4, %5 %6 %7)")
                        .arg(kind, next, q.value(0).toString(), q.value(1).toString(),
                             q.value(2).toString(), q.value(3).toString(), q.value(4).toString());
                q.finish();
                QString row;
                if (!recordRowOf(q, kind, next, &row, error))
                    goto retry;
                skippedNow << (row.isEmpty() ? seen : seen + QStringLiteral("; ") + row);
                next = advance(next);
            }
            q.finish();
            // Used up is an empty text, not NULL.
            QString after = advance(next);
            if (after.isNull())
                after = QStringLiteral("");
            if (!run(q,
                     QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, station, "
                                    "owner, device, instance_id, reserved_at, token) VALUES (?, "
                                    "?, ?, 'reserved', ?, ?, ?, ?, ?, ?)"),
                     {kind, next, pool, claim.station, claim.owner, claim.device, claim.instanceId,
                      nowText(), token},
                     error) ||
                !run(q, QStringLiteral("UPDATE ledger_counters SET next_value = ? WHERE pool = ?"),
                     {after, pool}, error) ||
                !tx.commit(error))
                goto retry;
            *value = next;
            *skipped << skippedNow;
            return Take::Taken;
        }
    retry:
        // Perhaps the connection broke (a server restart): a new one next time.
        q = QSqlQuery();
        db = QSqlDatabase();
        closeThreadConnection();
        QThread::msleep(20 * (attempt + 1));
        db = connect(error);
        if (!db.isValid() || !db.isOpen())
            continue;
    }
    return Take::Failed;
}

namespace {

const QString kInsertRow = QStringLiteral(
    "INSERT INTO ledger_record (utc, time, host, program, version, interface, instance_id, "
    "operation, value, verification, outcome, station, token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?)");

// The row's columns for kInsertRow: always ten fields, a missing one empty.
QVariantList rowValues(const LedgerRecordRow &row) {
    QVariantList values{nowText()};
    for (int i = 0; i < 10; ++i)
        values << row.fields.value(i);
    values << QSysInfo::machineHostName();
    values << (row.token.isEmpty() ? QVariant(QVariant::String) : QVariant(row.token));
    return values;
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
}  // namespace

Ledger::Hold Ledger::claimValue(const QString &kind, const QString &value, const LedgerClaim &claim,
                                QString *holder, QString *error) {
    Hold hold = Hold::Failed;
    const bool ok = attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        if (!tx.begin(e) ||
            !run(q,
                 QStringLiteral("SELECT state, pool, station, device, coalesce(settled_at, "
                                "reserved_at), owner FROM ledger_values WHERE kind = ? AND value "
                                "= ?") +
                     (postgres_ ? QStringLiteral(" FOR UPDATE") : QString()),
                 {kind, value}, e))
            return Step::Retry;
        const QVariantList claimed{claim.station, claim.owner, claim.device, claim.instanceId,
                                   nowText(),     kind,        value};
        if (!q.next()) {
            q.finish();
            if (!run(q,
                     QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, station, "
                                    "owner, device, instance_id, reserved_at) VALUES (?, ?, ?, "
                                    "'reserved', ?, ?, ?, ?, ?)"),
                     {kind, value, byHandPool(kind), claim.station, claim.owner, claim.device,
                      claim.instanceId, nowText()},
                     e) ||
                !tx.commit(e))
                return Step::Retry;
            hold = Hold::Claimed;
            return Step::Done;
        }
        const QString state = q.value(0).toString();
        const QString pool = q.value(1).toString();
        const QString where = QStringLiteral("%1 in the pool %2, %3 %4 %5")
                                  .arg(state, pool, q.value(2).toString(), q.value(3).toString(),
                                       q.value(4).toString())
                                  .simplified();
        // A commit whose answer was lost went through after all.
        const bool ours = state == QLatin1String("reserved") &&
                          q.value(5).toString() == claim.owner &&
                          q.value(3).toString() == claim.device;
        q.finish();
        if (ours) {
            hold = Hold::Claimed;
            return Step::Done;
        }
        if (state == QLatin1String("free")) {
            if (!run(q,
                     QStringLiteral("UPDATE ledger_values SET state = 'reserved', station = ?, "
                                    "owner = ?, device = ?, instance_id = ?, reserved_at = ? "
                                    "WHERE kind = ? AND value = ? AND state = 'free'"),
                     claimed, e) ||
                !tx.commit(e))
                return Step::Retry;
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

bool Ledger::written(const QString &kind, const QString &value, const LedgerRecordRow &row,
                     QString *error) {
    const QString owner = ledgerClaimHere().owner;
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        // A row that went in before (its commit's answer lost, or kept in a
        // spool) is not added twice.
        bool in = false;
        if (!rowIsIn(q, row, &in, e))
            return Step::Retry;
        if (in)
            return Step::Done;
        if (!run(q,
                 QStringLiteral("UPDATE ledger_values SET state = 'written', settled_at = ? WHERE "
                                "kind = ? AND value = ? AND state = ?"),
                 {nowText(), kind, value,
                  row.fromSpool ? QStringLiteral("spoiled") : QStringLiteral("reserved")},
                 e))
            return Step::Retry;
        // A spooled value may have been spoiled by a start that found its process gone.
        if (row.fromSpool && q.numRowsAffected() != 1 &&
            !run(q,
                 QStringLiteral("UPDATE ledger_values SET state = 'written', settled_at = ? WHERE "
                                "kind = ? AND value = ? AND state = 'reserved'"),
                 {nowText(), kind, value}, e))
            return Step::Retry;
        if (q.numRowsAffected() != 1) {
            // A commit whose answer was lost may have gone through: then the
            // value is written by this process already, with its row.
            q.finish();
            if (!run(q,
                     QStringLiteral("SELECT state, owner FROM ledger_values WHERE kind = ? AND "
                                    "value = ?"),
                     {kind, value}, e))
                return Step::Retry;
            if (q.next() && q.value(0).toString() == QLatin1String("written") &&
                q.value(1).toString() == owner)
                return Step::Done;
            *e = QStringLiteral("%1 %2 is not reserved").arg(kind, value);
            return Step::Final;
        }
        if (!run(q, kInsertRow, rowValues(row), e) || !tx.commit(e))
            return Step::Retry;
        return Step::Done;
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
        return run(q, kInsertRow, rowValues(row), e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::release(const QString &kind, const QString &value, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        // A value typed by hand belongs to no pool: it leaves the ledger again.
        if (!run(q,
                 QStringLiteral("DELETE FROM ledger_values WHERE kind = ? AND value = ? AND "
                                "state = 'reserved' AND pool = ?"),
                 {kind, value, byHandPool(kind)}, e))
            return Step::Retry;
        return run(q,
                   QStringLiteral(
                       "UPDATE ledger_values SET state = 'free', station = NULL, owner = "
                       "NULL, device = NULL, instance_id = NULL, reserved_at = NULL "
                       "WHERE kind = ? AND value = ? AND state = 'reserved'"),
                   {kind, value}, e)
                   ? Step::Done
                   : Step::Retry;
    });
}

bool Ledger::spoil(const QString &kind, const QString &value, const QString &why, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        return run(q,
                   QStringLiteral("UPDATE ledger_values SET state = 'spoiled', settled_at = ?, why "
                                  "= ? WHERE kind = ? AND value = ? AND state = 'reserved'"),
                   {nowText(), why, kind, value}, e)
                   ? Step::Done
                   : Step::Retry;
    });
}

bool Ledger::spoilLeftovers(const QString &station, QStringList *spoiled, QString *error) {
    QList<QPair<QString, QString>> gone;
    const bool listed = attempt(error, [&](QSqlDatabase &db, QString *e) {
        gone.clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("SELECT kind, value, owner FROM ledger_values WHERE state = "
                                "'reserved' AND station = ?"),
                 {station}, e))
            return Step::Retry;
        while (q.next()) {
            if (!processAlive(q.value(2).toString()))
                gone << qMakePair(q.value(0).toString(), q.value(1).toString());
        }
        return Step::Done;
    });
    if (!listed)
        return false;
    for (const auto &v : gone) {
        if (!spoil(v.first, v.second, QStringLiteral("reserved by a run that did not finish"),
                   error))
            return false;
        *spoiled << v.first + QLatin1Char(' ') + v.second;
    }
    return true;
}

QList<LedgerPoolStatus> Ledger::status(QString *error) {
    QMap<QString, LedgerPoolStatus> pools;
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        pools.clear();
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("SELECT pool, kind, next_value FROM ledger_counters"), {},
                 error))
            return Step::Retry;
        while (q.next()) {
            LedgerPoolStatus &p = pools[q.value(0).toString()];
            p.pool = q.value(0).toString();
            p.kind = q.value(1).toString();
            p.next = q.value(2).toString();
        }
        q.finish();
        if (!run(q,
                 QStringLiteral(
                     "SELECT pool, kind, state, count(*) FROM ledger_values GROUP BY pool, "
                     "kind, state"),
                 {}, error))
            return Step::Retry;
        while (q.next()) {
            LedgerPoolStatus &p = pools[q.value(0).toString()];
            p.pool = q.value(0).toString();
            p.kind = q.value(1).toString();
            p.states[q.value(2).toString()] = q.value(3).toInt();
        }
        return Step::Done;
    });
    return error->isEmpty() ? pools.values() : QList<LedgerPoolStatus>();
}

QStringList Ledger::spoiled(QString *error) {
    QStringList out;
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        out.clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral(
                     "SELECT kind, value, pool, coalesce(station, ''), coalesce(device, ''), "
                     "coalesce(settled_at, ''), coalesce(why, '') FROM ledger_values WHERE "
                     "state = 'spoiled' ORDER BY settled_at, kind, value"),
                 {}, error))
            return Step::Retry;
        while (q.next()) {
            QStringList f;
            for (int i = 0; i < 7; ++i)
                f << q.value(i).toString();
            out << f.join(QLatin1Char('\t'));
        }
        return Step::Done;
    });
    return out;
}

QByteArray Ledger::exportRecord(const QDateTime &since, QString *error) {
    QByteArray out;
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        out.clear();
        QSqlQuery q(db);
        QString sql = QStringLiteral(
            "SELECT time, host, program, version, interface, instance_id, operation, value, "
            "verification, outcome FROM ledger_record");
        QVariantList binds;
        if (since.isValid()) {
            sql += QStringLiteral(" WHERE utc >= ?");
            binds << since.toUTC().toString(Qt::ISODateWithMs);
        }
        sql += QStringLiteral(" ORDER BY id");
        if (!run(q, sql, binds, error))
            return Step::Retry;
        out = ProductionRecord::header().toUtf8() + "\r\n";
        while (q.next()) {
            QStringList fields;
            for (int i = 0; i < 10; ++i)
                fields << ProductionRecord::csvField(q.value(i).toString());
            out += fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
        }
        return Step::Done;
    });
    return error->isEmpty() ? out : QByteArray();
}

bool Ledger::createStationRole(const QString &role, QString *error) {
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!postgres_ || !identifier.match(role).hasMatch()) {
        *error = QStringLiteral("'%1' is not a role name for a PostgreSQL ledger").arg(role);
        return false;
    }
    VELQUIST_DB(db, error, false);
    Transaction tx(db, postgres_);
    if (!tx.begin(error))
        return false;
    // Identifiers cannot be bound; the name was checked above.
    const QStringList sql{
        QStringLiteral("CREATE ROLE %1 LOGIN").arg(role),
        QStringLiteral("GRANT SELECT, INSERT, UPDATE ON ledger_values, ledger_counters, "
                       "ledger_record TO %1")
            .arg(role),
        // A value typed by hand and refused by its device leaves the ledger again.
        QStringLiteral("GRANT DELETE ON ledger_values TO %1").arg(role),
        QStringLiteral("GRANT SELECT ON ledger_meta TO %1").arg(role),
        QStringLiteral("GRANT USAGE ON SEQUENCE ledger_record_id_seq TO %1").arg(role),
    };
    for (const QString &s : sql) {
        if (!exec(db, s, error))
            return false;
    }
    return tx.commit(error);
}

}  // namespace velquist
