#include "production/ledgersql.h"

#include <QDateTime>
#include <QMutex>
#include <QSqlDriver>
#include <QThreadStorage>

namespace velquist {
namespace ledgersql {

namespace {

// The last statement error of each thread. Qt's thread storage, not
// thread_local: with MinGW's emulated TLS the storage of a thread_local is
// freed at thread exit before its destructor runs, and that destructor (a
// QSqlError frees its private part) then corrupted the heap as each ledger
// thread ended (seen under wine as hangs in free() and page faults in the
// heap). Qt clears its storage as a QThread finishes, before the thread ends.
QThreadStorage<QSqlError> tlLastError;

QMutex hookMutex;
FaultHook hook;

QSqlError injected(const QString &sql) {
    QMutexLocker guard(&hookMutex);
    return hook ? hook(sql) : QSqlError();
}

// The engine's words for a failed statement; a connection the server ended
// leaves none of its own.
QString textOf(const QSqlError &error) {
    const QString text = error.text().simplified();
    return text.isEmpty() ? QStringLiteral("the connection to the database was lost") : text;
}

bool failed(const QSqlError &error, QString *text) {
    tlLastError.setLocalData(error);
    *text = textOf(error);
    return false;
}

Classified sqlite(const QSqlError &error) {
    const QString words = textOf(error);
    bool ok = false;
    // Extended result codes carry the primary code in their low byte.
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    if (!ok)
        return {Failure::Passing, words};
    const auto lasting = [&](const char *what) {
        return Classified{Failure::Lasting,
                          QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what), words)};
    };
    switch (code) {
        case 5:  // SQLITE_BUSY
        case 6:  // SQLITE_LOCKED
            return {Failure::Busy, words};
        case 3:   // SQLITE_PERM
        case 23:  // SQLITE_AUTH
            return lasting("permission denied");
        case 8:  // SQLITE_READONLY
            return lasting("the file is read-only");
        case 10:  // SQLITE_IOERR
            return lasting("input/output error");
        case 11:  // SQLITE_CORRUPT
            return lasting("the file is damaged");
        case 26: {  // SQLITE_NOTADB
            // Said only of a file SQLite cannot read as a database at all.
            Classified c = lasting("not a ledger: the file is not a database");
            c.notADatabase = true;
            return c;
        }
        case 13:  // SQLITE_FULL
            return lasting("the disk is full");
        case 14:  // SQLITE_CANTOPEN
            return lasting("the file cannot be opened");
        case 19:  // SQLITE_CONSTRAINT
            return lasting("a constraint was violated");
        case 1:  // SQLITE_ERROR: a statement the file's schema does not take
            return lasting("the statement failed");
        default:
            return {Failure::Passing, words};
    }
}

Classified postgres(const QSqlError &error) {
    const QString words = textOf(error);
    const QString state = error.nativeErrorCode().trimmed();
    const auto lasting = [&](const char *what) {
        return Classified{Failure::Lasting,
                          QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what), words)};
    };
    if (state.isEmpty()) {
        // libpq gives no SQLSTATE for a connection that failed to start:
        // a login refused or a missing database does not pass by waiting.
        static const char *const refusals[] = {"authentication failed",
                                               "no pg_hba.conf entry",
                                               "does not exist",
                                               "certificate",
                                               "SSL error",
                                               "password"};
        for (const char *r : refusals) {
            if (words.contains(QLatin1String(r), Qt::CaseInsensitive))
                return lasting("the server refused the connection");
        }
        return {Failure::Passing, words};
    }
    // What passes: the connection (class 08), a serialization failure or
    // deadlock (40001, 40P01), a server shutting down or starting (57P01-3),
    // a lock or statement that waited too long (55P03, 57014), an idle
    // transaction ended by the server (25P03), no connection slot (53300).
    if (state.startsWith(QLatin1String("08")) || state == QLatin1String("40001") ||
        state == QLatin1String("40P01") || state.startsWith(QLatin1String("57P0")) ||
        state == QLatin1String("55P03") || state == QLatin1String("57014") ||
        state == QLatin1String("25P03") || state == QLatin1String("53300") ||
        state == QLatin1String("25P02"))
        return {Failure::Passing, words};
    // A unique key another station inserted between our look and our insert:
    // the transaction, tried again, finds it there.
    if (state == QLatin1String("23505"))
        return {Failure::Passing, words};
    if (state == QLatin1String("42501"))
        return lasting("permission denied");
    if (state == QLatin1String("53100"))
        return lasting("the server's disk is full");
    if (state == QLatin1String("25006"))
        return lasting("the database is read-only");
    if (state.startsWith(QLatin1String("28")))
        return lasting("the server refused the login");
    if (state.startsWith(QLatin1String("23")))
        return lasting("a constraint was violated");
    if (state.startsWith(QLatin1String("XX")))
        return lasting("the server reports an internal error or damaged data");
    return lasting("the statement failed");
}

}  // namespace

Classified classify(const QSqlError &error, bool postgresEngine) {
    return postgresEngine ? postgres(error) : sqlite(error);
}

QSqlError lastError() {
    return tlLastError.localData();
}

void clearLastError() {
    tlLastError.setLocalData(QSqlError());
}

bool fail(const QSqlError &error, QString *text) {
    return failed(error, text);
}

bool run(QSqlQuery &q, const QString &sql, const QVariantList &values, QString *error) {
    const QSqlError fault = injected(sql);
    if (fault.isValid())
        return failed(fault, error);
    if (!q.prepare(sql))
        return failed(q.lastError(), error);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        return failed(q.lastError(), error);
    return true;
}

bool exec(QSqlDatabase &db, const QString &sql, QString *error) {
    const QSqlError fault = injected(sql);
    if (fault.isValid())
        return failed(fault, error);
    QSqlQuery q(db);
    if (!q.exec(sql))
        return failed(q.lastError(), error);
    return true;
}

void setFaultHook(FaultHook h) {
    QMutexLocker guard(&hookMutex);
    hook = std::move(h);
}

Transaction::~Transaction() {
    if (open_ && db_.isOpen()) {
        QString ignored;
        const QSqlError kept = tlLastError.localData();
        exec(db_, QStringLiteral("ROLLBACK"), &ignored);
        tlLastError.setLocalData(kept);
    }
}

bool Transaction::begin(QString *error) {
    open_ =
        exec(db_, postgres_ ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), error);
    return open_;
}

bool Transaction::commit(QString *error) {
    open_ = false;
    return exec(db_, QStringLiteral("COMMIT"), error);
}

QString nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

bool insertRecordRow(QSqlQuery &q, const QStringList &fields, const QString &station,
                     const QString &token, QString *error) {
    // One clock: the row's own time (the outcome's), also when it comes late
    // from a spool or a record file.
    const QDateTime at = QDateTime::fromString(fields.value(0), Qt::ISODateWithMs);
    QVariantList values{at.isValid() ? at.toUTC().toString(Qt::ISODateWithMs) : nowText()};
    for (int i = 0; i < 10; ++i)
        values << fields.value(i);
    const auto orNull = [](const QString &text) {
        return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
    };
    values << station << orNull(token) << orNull(fields.value(10));
    return run(q,
               QStringLiteral("INSERT INTO ledger_record (utc, time, host, program, version, "
                              "interface, instance_id, operation, value, verification, outcome, "
                              "station, token, unit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                              "?, ?)"),
               values, error);
}

}  // namespace ledgersql
}  // namespace velquist
