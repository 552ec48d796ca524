// The ledger's location, its connections (one per thread) and the retry
// around every call: a fault that passes is tried again with a bound, one
// that lasts ends the call with its cause.
#include "production/ledger.h"

#include "production/ledgerlocation.h"
#include "production/ledgersql.h"
#include "production/runowner.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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
#include <QVariant>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

namespace velquist {

using namespace ledgersql;

namespace {

// Tries of a call that meets faults that pass (a lost connection); a busy
// SQLite file is waited on for lockWaitMs_ instead.
constexpr int kAttempts = 5;

// A plain enum: a thread_local with a destructor is not safe with MinGW's
// emulated TLS (see the last error in ledgersql.cpp).
thread_local LedgerFault tlFault = LedgerFault::None;

// Connections a ledger keeps: a server's slots are shared by every station;
// a SQLite file has one writer at a time anyway.
constexpr int kServerConnections = 4;
constexpr int kFileConnections = 2;

// What the file system says of a SQLite ledger that cannot be written: the
// engine's own words ("unable to open database file", "disk I/O error")
// seldom name it. Empty when nothing is wrong that can be seen.
QString fileSystemTrouble(const QString &path) {
#ifdef Q_OS_UNIX
    const QString folder = QFileInfo(path).absolutePath();
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return QStringLiteral("its folder %1 is on a read-only file system").arg(folder);
        if (fs.f_bavail == 0 && ::geteuid() != 0)
            return QStringLiteral("no space is left on the disk of %1").arg(folder);
        if (fs.f_bfree == 0)
            return QStringLiteral("no space is left on the disk of %1").arg(folder);
    }
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return QStringLiteral("this user may not write its folder %1").arg(folder);
    if (QFileInfo::exists(path) && ::access(QFile::encodeName(path).constData(), W_OK) != 0)
        return QStringLiteral("this user may not write it");
#else
    Q_UNUSED(path);
#endif
    return QString();
}

}  // namespace

// The ledger's threads: each takes the next call, runs it on its own
// connection, and closes that connection when the ledger goes.
// The threads a ledger's statements run on. QThreads, not plain threads: each
// holds its own database connection, and Qt cleans a QThread's data up on
// that thread as it ends (an adopted plain thread is cleaned up later by a
// watcher thread of Qt's, which on Windows raced the end of the process).
class Ledger::Workers {
public:
    Workers(Ledger &ledger, int count) : ids_(std::size_t(count)) {
        for (int i = 0; i < count; ++i) {
            auto *thread = new Thread([this, &ledger, i] {
                ids_[std::size_t(i)] = std::this_thread::get_id();
                for (;;) {
                    std::function<void()> task;
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                        if (tasks_.empty())
                            break;
                        task = std::move(tasks_.front());
                        tasks_.pop_front();
                    }
                    task();
                }
                ledger.closeThreadConnection();
            });
            threads_.emplace_back(thread);
            thread->start();
        }
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t->wait();
    }
    int count() const { return int(threads_.size()); }
    // Asked from any thread (never one Qt knows of only because it asked).
    bool isOurs() const {
        const std::thread::id me = std::this_thread::get_id();
        for (const auto &id : ids_) {
            if (id.load() == me)
                return true;
        }
        return false;
    }
    // Runs `task` on one of the threads; returns when it is done.
    void run(const std::function<void()> &task) {
        std::mutex doneMutex;
        std::condition_variable doneWake;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back([&] {
                task();
                std::lock_guard<std::mutex> guard(doneMutex);
                done = true;
                doneWake.notify_one();
            });
        }
        wake_.notify_one();
        std::unique_lock<std::mutex> lock(doneMutex);
        doneWake.wait(lock, [&] { return done; });
    }

private:
    class Thread : public QThread {
    public:
        explicit Thread(std::function<void()> body) : body_(std::move(body)) {}

    private:
        void run() override { body_(); }
        std::function<void()> body_;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::unique_ptr<Thread>> threads_;
    std::vector<std::atomic<std::thread::id>> ids_;
    bool stopping_ = false;
};

int Ledger::connections() const {
    return workers_ ? workers_->count() : 0;
}

bool Ledger::isRepeatedDriverChatter(const QString &message) {
    static const char *const kDriverWords[] = {
        "QPSQL",       "QSQLITE",      "Unable to free statement",
        "QSqlQuery::", "QSqlDatabase", "no transaction in progress",
    };
    bool driver = false;
    for (const char *w : kDriverWords)
        driver = driver || message.contains(QLatin1String(w));
    if (!driver)
        return false;
    static std::mutex mutex;
    static QHash<QString, qint64> said;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The words without what changes from one to the next (statement numbers).
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    const QString key = message.left(200).replace(digits, QStringLiteral("#"));
    std::lock_guard<std::mutex> guard(mutex);
    const auto it = said.constFind(key);
    if (it != said.cend() && now - it.value() < 10000)
        return true;
    said.insert(key, now);
    return false;
}

LedgerFault Ledger::lastFault() {
    return tlFault;
}

void Ledger::setWaitNotice(std::function<void(const QString &)> notice) {
    std::lock_guard<std::mutex> guard(noticeMutex_);
    waitNotice_ = std::move(notice);
}

void Ledger::notice(const QString &text) {
    std::lock_guard<std::mutex> guard(noticeMutex_);
    if (waitNotice_)
        waitNotice_(text);
}

QString ledgerKind(const QString &kind) {
    if (kind == QLatin1String("bt-mac") || kind == QLatin1String("ble-mac"))
        return QStringLiteral("mac");
    return kind;
}

bool isValueOperation(const QString &operation) {
    const QString kind = ledgerKind(operation);
    return kind == QLatin1String("sn") || kind == QLatin1String("mac") ||
           operation == QLatin1String("bt-name") || operation == QLatin1String("ble-name");
}

QString ledgerValue(const QString &kind, const QString &value) {
    if (kind != QLatin1String("sn"))
        return value;
    QString key = value;
    for (QChar &c : key) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            c = c.toUpper();
    }
    return key;
}

namespace {

#ifdef Q_OS_UNIX
// Makes `path` (a new ledger in a folder a group shares) readable and
// writable by the group; SQLite gives its write-ahead log and shared memory
// the database file's mode. Files of this account made before, with a
// narrower mode, are widened; another account's are left to it.
void shareWithGroup(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        ::fchmod(fd, 0660);  // the umask narrowed it
        ::close(fd);
    }
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        const QByteArray file = name + suffix;
        if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && (st.st_mode & 0060) != 0060)
            ::chmod(file.constData(), (st.st_mode & 07777) | 0060);
    }
}

// `text` of /proc/self/mountinfo with its escapes (\040 for a space) undone.
QString mountField(const QByteArray &text) {
    QByteArray out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            bool ok = false;
            const int c = text.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(c);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return QFile::decodeName(out);
}

// Whether the file `path` is itself a mount point (a file bind-mounted, as
// into a container): SQLite keeps a file's write-ahead log beside its name,
// so programs that reach it by its own name would keep another.
bool mountedOnItsOwn(const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && mountField(fields[4]) == canonical)
            return true;
    }
    return false;
}
#endif

}  // namespace

QString Ledger::describe(const QString &location) {
    if (!isPostgresLocation(location))
        return QStringLiteral("sqlite:") +
               QFileInfo(sqliteLocationPath(location)).absoluteFilePath();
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
    c.owner = RunOwner::here().tag();
    return c;
}

std::unique_ptr<Ledger> Ledger::open(const QString &location, QString *error, const Hooks &hooks) {
    // A typo never becomes a file of its own.
    const QString problem = ledgerLocationProblem(location);
    if (!problem.isEmpty()) {
        *error = problem;
        return nullptr;
    }
    std::unique_ptr<Ledger> ledger(new Ledger);
    ledger->interrupted_ = hooks.interrupted;
    ledger->waitNotice_ = hooks.waitNotice;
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
        const QString path = QFileInfo(sqliteLocationPath(location)).absoluteFilePath();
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
#ifdef Q_OS_UNIX
        if (mountedOnItsOwn(path)) {
            *error = QStringLiteral(
                         "the ledger %1 is a file mounted on its own (a bind mount); programs "
                         "that reach it by another name would not see its values: mount its "
                         "folder instead")
                         .arg(ledger->name_);
            return nullptr;
        }
        // A folder a group may write (the machine's ledger folder) is shared:
        // its files must be writable by the group whatever this account's umask.
        const QByteArray folderName = QFile::encodeName(folder.absoluteFilePath());
        struct stat folderStat {};
        const bool shared =
            ::stat(folderName.constData(), &folderStat) == 0 && (folderStat.st_mode & S_IWGRP);
        // The machine's ledger is its group's: an account outside it is told
        // so, not left to a "readonly database" halfway through a unit.
        // (A read-only or full file system is said by the first write.)
        if (::access(folderName.constData(), W_OK) != 0 && errno == EACCES) {
            const group *g = shared ? ::getgrgid(folderStat.st_gid) : nullptr;
            *error =
                QStringLiteral("the ledger %1: this account may not write its folder %2%3")
                    .arg(ledger->name_, folder.absoluteFilePath(),
                         shared ? QStringLiteral(" (add it to the group %1, then log in again)")
                                      .arg(g ? QString::fromLocal8Bit(g->gr_name)
                                             : QString::number(folderStat.st_gid))
                                : QString());
            return nullptr;
        }
        if (shared)
            shareWithGroup(path);
        // Each name of a file gets a write-ahead log of its own: programs
        // that reach one ledger by two names do not see each other's values.
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_nlink > 1) {
            *error = QStringLiteral(
                         "the ledger %1 has %2 names (hard links); a ledger must have one: use "
                         "that one name, or a symbolic link to it")
                         .arg(ledger->name_)
                         .arg(st.st_nlink);
            return nullptr;
        }
#endif
    }
    ledger->workers_ = std::make_unique<Workers>(
        *ledger, ledger->postgres_ ? kServerConnections : kFileConnections);
    QString why;
    if (ledger->createSchema(&why) && ledger->readId(&why))
        return ledger;
    // One line: libpq's messages span several.
    *error = QStringLiteral("the ledger %1: %2")
                 .arg(ledger->name_, why.startsWith('!') ? why.mid(1) : why)
                 .simplified();
    return nullptr;
}

Ledger::~Ledger() {
    workers_.reset();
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
                              int busyMs, QString *error) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isOpen())
                return db;
            if (db.open())
                return db;
            fail(db.lastError(), error);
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
        fail(db.lastError(), error);
        return QSqlDatabase();
    }
    if (!postgres) {
        // A writer waits a moment for another inside SQLite, then the call
        // announces the wait and bounds it (Ledger::attempt). WAL with full
        // syncs keeps every committed reservation through a power cut. (The
        // journal mode is the file's own, set when the ledger is made.)
        const QStringList pragmas{QStringLiteral("PRAGMA busy_timeout = %1").arg(busyMs),
                                  QStringLiteral("PRAGMA synchronous = FULL"),
                                  QStringLiteral("PRAGMA foreign_keys = ON")};
        for (const QString &pragma : pragmas) {
            if (!exec(db, pragma, error))
                return QSqlDatabase();
        }
    } else {
        // No call holds a lock for long, and none waits for one for long: a
        // station whose network is cut stalls no other beyond these.
        for (const char *set : {"SET lock_timeout = '5s'", "SET statement_timeout = '30s'",
                                "SET idle_in_transaction_session_timeout = '10s'"}) {
            if (!exec(db, QString::fromLatin1(set), error))
                return QSqlDatabase();
        }
    }
    return db;
}

}  // namespace

QSqlDatabase Ledger::connect(QString *error) {
    return threadConnection(
        threadConnectionName(), connectionNames_, mutex_,
        [this](QSqlDatabase &d) {
            d.setDatabaseName(database_);
            if (postgres_) {
                if (!host_.isEmpty())
                    d.setHostName(host_);
                if (port_ > 0)
                    d.setPort(port_);
                if (!user_.isEmpty())
                    d.setUserName(user_);
                if (!password_.isEmpty())
                    d.setPassword(password_);
                d.setConnectOptions(connectOptions_);
            }
        },
        postgres_, qBound(50, lockWaitMs_, 1000), error);
}

// Runs `body` in the calling thread's connection. What a failure means is
// decided once, by classify(): a busy file is waited on (announced once, for
// at most lockWaitMs_), a fault that passes is tried again on a new
// connection a few times, one that lasts ends the call at once.
bool Ledger::attempt(QString *error, const std::function<Step(QSqlDatabase &, QString *)> &body) {
    if (!workers_ || workers_->isOurs())
        return attemptHere(error, body);
    bool ok = false;
    LedgerFault fault = LedgerFault::None;
    workers_->run([&] {
        ok = attemptHere(error, body);
        fault = tlFault;
    });
    tlFault = fault;
    return ok;
}

bool Ledger::attemptHere(QString *error,
                         const std::function<Step(QSqlDatabase &, QString *)> &body) {
    tlFault = LedgerFault::None;
    QElapsedTimer locked;
    int passing = 0;
    for (;;) {
        error->clear();
        if (interrupted_ && interrupted_()) {
            *error = QStringLiteral("interrupted");
            tlFault = LedgerFault::Interrupted;
            return false;
        }
        clearLastError();
        QSqlDatabase db = connect(error);
        Step step = Step::Retry;
        if (db.isValid() && db.isOpen()) {
            const std::unique_lock<std::mutex> writer = writerTurn();
            step = body(db, error);
        }
        switch (step) {
            case Step::Done:
                return true;
            case Step::Final:
                tlFault = LedgerFault::Lasting;
                return false;
            case Step::Settled:
                tlFault = LedgerFault::Settled;
                return false;
            case Step::Interrupted:
                *error = QStringLiteral("interrupted");
                tlFault = LedgerFault::Interrupted;
                return false;
            case Step::Retry:
                break;
        }
        const QSqlError failure = lastError();
        const Classified c = failure.isValid() ? classify(failure, postgres_) : Classified{};
        if (c.failure == Failure::Lasting) {
            *error = c.cause;
            if (!postgres_ && !c.notADatabase) {
                const QString trouble = fileSystemTrouble(database_);
                if (!trouble.isEmpty())
                    *error = trouble + QStringLiteral(": ") + c.cause;
            }
            tlFault = LedgerFault::Lasting;
            return false;
        }
        if (c.failure == Failure::Busy) {
            if (!locked.isValid()) {
                locked.start();
                notice(QStringLiteral("waiting for the ledger: locked by another program"));
            }
            if (locked.elapsed() >= lockWaitMs_) {
                *error = QStringLiteral("locked by another program for %1 s (%2)")
                             .arg((locked.elapsed() + 500) / 1000)
                             .arg(c.cause);
                tlFault = LedgerFault::Lasting;
                return false;
            }
            continue;  // SQLite's busy timeout did the waiting
        }
        if (error->isEmpty())
            *error = QStringLiteral("the connection to the database was lost");
        if (++passing >= kAttempts) {
            tlFault = LedgerFault::Unreachable;
            return false;
        }
        db = QSqlDatabase();
        closeThreadConnection();
        QThread::msleep(20 * passing);
    }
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

}  // namespace velquist
