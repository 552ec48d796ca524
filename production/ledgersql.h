// The ledger's statements: binding and running them, one write transaction,
// and what a failure means. Every failure goes through classify(), the one
// place that tells a fault that passes (retried, with a bound) from one that
// lasts (ends the call with one line naming the cause).
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>

namespace velquist {
namespace ledgersql {

enum class Failure {
    Passing,  // a lost connection, a serialization failure, a server restart
    Busy,     // SQLite: another program holds the write lock
    Lasting,  // permission, read-only, full disk, damaged file, schema, constraint
};

struct Classified {
    Failure failure = Failure::Passing;
    // In plain words, with the engine's own message: "the file is read-only
    // (attempt to write a readonly database)".
    QString cause;
    // The file is not a ledger at all (SQLite's "file is not a database").
    bool notADatabase = false;
};

Classified classify(const QSqlError &error, bool postgres);

// The calling thread's last failed statement.
QSqlError lastError();
void clearLastError();
// Keeps `error` as the calling thread's last; *text gets its words. False.
bool fail(const QSqlError &error, QString *text);

// Binds `values` in order and runs `sql`; false and *error with the engine's words.
bool run(QSqlQuery &q, const QString &sql, const QVariantList &values, QString *error);
bool exec(QSqlDatabase &db, const QString &sql, QString *error);

// Tests: a function that fails statements on command (it returns an invalid
// QSqlError for a statement that is to run). Null: none.
using FaultHook = std::function<QSqlError(const QString &sql)>;
void setFaultHook(FaultHook hook);

// One write transaction. SQLite takes its write lock at the start, so two
// processes never both read and then fail to upgrade their locks.
class Transaction {
public:
    Transaction(QSqlDatabase &db, bool postgres) : db_(db), postgres_(postgres) {}
    ~Transaction();
    bool begin(QString *error);
    bool commit(QString *error);

private:
    QSqlDatabase &db_;
    bool postgres_;
    bool open_ = false;
};

QString nowText();

// Inserts one record row: its time as UTC (the moment it goes in when the
// row has no time of its own), the ten fields of the record file's line (a
// missing one empty), the station that wrote it, and its token (NULL when
// it has none).
bool insertRecordRow(QSqlQuery &q, const QStringList &fields, const QString &station,
                     const QString &token, QString *error);

}  // namespace ledgersql
}  // namespace velquist
