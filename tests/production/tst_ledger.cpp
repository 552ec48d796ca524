// The ledger on SQLite: one value never goes out twice, whoever asks and from
// however many threads; counters skip what the ledger already holds and stop
// before they wrap; lists keep their order and name their repeats; killed
// runs' reservations are spoiled; files that are not a ledger are refused.
#include "common/testfiles.h"
#include "production/ledger.h"
#include "production/ledgerspool.h"
#include "production/ledgersql.h"
#include "production/runowner.h"

#include <unistd.h>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>
#include <mutex>
#include <thread>
#include <vector>

using namespace velquist;

Q_DECLARE_METATYPE(QSqlError)

namespace {

QString plusOne(const QString &v) {
    return QString::number(v.toLongLong() + 1);
}

LedgerClaim claim(const QString &device = QStringLiteral("dev")) {
    LedgerClaim c = ledgerClaimHere();
    c.device = device;
    return c;
}

// A process that is gone (its ID far above any in use).
LedgerClaim deadClaim() {
    LedgerClaim c = claim();
    RunOwner gone = RunOwner::here();
    gone.runId = "killed";
    gone.pid = 999999999;
    c.owner = gone.tag();
    return c;
}

LedgerRecordRow row(const QString &value) {
    return LedgerRecordRow{{"2026-12-16T10:00:00.000+00:00", "host", "test", "1", "dev", "id", "sn",
                            value, "passed", "written"}};
}

}  // namespace

class TestLedger : public QObject {
    Q_OBJECT

private slots:
    void init();
    void threadsNeverShareAValue();
    void madeByManyAtOnce();
    void counterSkipsWhatTheLedgerHolds();
    void counterStopsBeforeItWraps();
    void listKeepsItsOrderAndNamesRepeats();
    void writtenValueHasItsRecordRow();
    void leftoversAreJudgedByTheirRun_data();
    void leftoversAreJudgedByTheirRun();
    void leftoverSettledTwiceAtOnce_data();
    void leftoverSettledTwiceAtOnce();
    void notALedger_data();
    void notALedger();
    void passwordIsNeverShown();
    void locationIsOneLedgerOrRefused_data();
    void locationIsOneLedgerOrRefused();
    void spoolGoesInOnce();
    void replayCutShortNeverFreesAValueTwice();
    void plantedSpoolIsRefused_data();
    void plantedSpoolIsRefused();
    void unreadableSpoolLinesAreSetAside();
    void spoolsOfGoneProcessesAreReplayed();
    void faultsAreTyped_data();
    void faultsAreTyped();
    void engineErrorsAreClassified_data();
    void engineErrorsAreClassified();
    void lockHeldByAnotherProgramIsAnnounced();
    void driverChatterIsSaidOnce();
    void firstSchemaIsUpgraded_data();
    void firstSchemaIsUpgraded();
    void oneValueWhateverItsSpelling_data();
    void oneValueWhateverItsSpelling();
    void killedRunAsPidOneIsAnotherOwner();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString path() const { return dir_->filePath("ledger.db"); }
};

void TestLedger::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestLedger::threadsNeverShareAValue() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n:1000", "n", "1000", &error));
    // A second ledger object on the same file, as a second process would have.
    std::unique_ptr<Ledger> other = Ledger::open("sqlite:" + path(), &error);
    QVERIFY2(other, qPrintable(error));
    constexpr int kThreads = 8, kEach = 40;
    QStringList got[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Ledger &l = t % 2 ? *ledger : *other;
            for (int i = 0; i < kEach; ++i) {
                LedgerReservation value;
                QString why;
                QStringList skipped;
                if (l.reserve("n:1000", plusOne, claim(), &value, &skipped, &why) ==
                    Ledger::Take::Taken)
                    got[t] << value.value;
            }
            l.closeThreadConnection();
        });
    }
    for (std::thread &t : threads)
        t.join();
    QSet<QString> all;
    int count = 0;
    for (const QStringList &g : got) {
        count += g.size();
        all.unite(QSet<QString>(g.cbegin(), g.cend()));
    }
    QCOMPARE(count, kThreads * kEach);
    QCOMPARE(all.size(), kThreads * kEach);
    QVERIFY(all.contains("1000") && all.contains(QString::number(1000 + kThreads * kEach - 1)));
}

void TestLedger::counterSkipsWhatTheLedgerHolds() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    // 102 came into the ledger by a list; a counter of the same kind must not
    // hand it out again.
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("old list", "n", {"102"}, &repeats, &added, &error));
    QVERIFY(ledger->addCounter("n:100", "n", "100", &error));
    QStringList values, skipped;
    for (int i = 0; i < 3; ++i) {
        LedgerReservation v;
        QCOMPARE(ledger->reserve("n:100", plusOne, claim(), &v, &skipped, &error),
                 Ledger::Take::Taken);
        values << v.value;
    }
    QCOMPARE(values, (QStringList{"100", "101", "103"}));
    QCOMPARE(skipped.size(), 1);
    QVERIFY2(skipped.first().contains("102") && skipped.first().contains("old list"),
             qPrintable(skipped.first()));
    // A counter started again from the same value (a copied job) goes on.
    QVERIFY(ledger->addCounter("n:100", "n", "100", &error));
    LedgerReservation v;
    QCOMPARE(ledger->reserve("n:100", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v.value, QStringLiteral("104"));
}

void TestLedger::counterStopsBeforeItWraps() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("m", "m", "8", &error));
    const auto upToNine = [](const QString &v) {
        return v == QLatin1String("9") ? QString() : plusOne(v);
    };
    LedgerReservation v, nine;
    QStringList skipped;
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &nine, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(nine.value, QStringLiteral("9"));
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Empty);
    QVERIFY2(error.contains("used up"), qPrintable(error));
    // A value given back is handed out again before the pool is said empty.
    QVERIFY(ledger->release(nine, &error));
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v.value, QStringLiteral("9"));
}

void TestLedger::listKeepsItsOrderAndNamesRepeats() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"S1", "S2", "S1", "S3"}, &repeats, &added, &error));
    QCOMPARE(added, 3);
    QCOMPARE(repeats, (QStringList{"S1 (line 3): repeats line 1"}));
    // The same list again (the station imports at every start): silent.
    repeats.clear();
    QVERIFY(ledger->importList("a", "sn", {"S1", "S2", "S3"}, &repeats, &added, &error));
    QCOMPARE(added, 0);
    QVERIFY(repeats.isEmpty());
    // Another list with a serial of the first (a restored backup): named.
    QVERIFY(ledger->importList("b", "sn", {"S2", "S9"}, &repeats, &added, &error));
    QCOMPARE(added, 1);
    QCOMPARE(repeats.size(), 1);
    QVERIFY2(repeats.first().startsWith("S2 (line 1): already free in the pool a"),
             qPrintable(repeats.first()));

    LedgerReservation s1, s2, v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("a", {}, claim(), &s1, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(s1.value, QStringLiteral("S1"));
    QCOMPARE(ledger->reserve("a", {}, claim(), &s2, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(s2.value, QStringLiteral("S2"));
    // S1 refused: back in front. S2 lost: spoiled for good.
    QVERIFY(ledger->release(s1, &error));
    QVERIFY(ledger->spoil(s2, "no answer", &error));
    QStringList order;
    while (ledger->reserve("a", {}, claim(), &v, &skipped, &error) == Ledger::Take::Taken)
        order << v.value;
    QCOMPARE(order, (QStringList{"S1", "S3"}));
    QVERIFY2(error.contains("no value left"), qPrintable(error));
    QCOMPARE(ledger->reserve("nothing", {}, claim(), &v, &skipped, &error), Ledger::Take::Empty);
    QVERIFY2(error.contains("no pool nothing"), qPrintable(error));
    const QStringList spoiled = ledger->spoiled(&error);
    QCOMPARE(spoiled.size(), 1);
    QVERIFY(spoiled.first().startsWith("sn\tS2\ta\t"));
    QVERIFY(spoiled.first().endsWith("\tno answer"));
}

void TestLedger::writtenValueHasItsRecordRow() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats, skipped;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"S1", "S2"}, &repeats, &added, &error));
    LedgerReservation v;
    QCOMPARE(ledger->reserve("a", {}, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QVERIFY(ledger->written(v, row(v.value), &error));
    // Told again (a commit whose answer was lost): no second row. A value
    // that was never reserved cannot be written.
    QVERIFY2(ledger->written(v, row(v.value), &error), qPrintable(error));
    QVERIFY(!ledger->written({"sn", "S2", "never reserved"}, row("S2"), &error));
    QCOMPARE(Ledger::lastFault(), LedgerFault::Settled);
    QVERIFY2(error.contains("S2 is free"), qPrintable(error));
    QVERIFY(ledger->addRecord(row("upgrade, \"quoted\""), &error));
    const QByteArray csv = ledger->exportRecord(QDateTime(), &error);
    const QList<QByteArray> lines = csv.split('\n');
    QCOMPARE(lines.size(), 4);  // header, two rows, the empty rest
    QVERIFY(lines[0].startsWith("time,host,program,version,interface,"));
    QCOMPARE(lines[1], QByteArray("2026-12-16T10:00:00.000+00:00,host,test,1,dev,id,sn,S1,passed,"
                                  "written\r"));
    QVERIFY(lines[2].contains(",\"upgrade, \"\"quoted\"\"\","));
    // Rows from the future only: none.
    QCOMPARE(ledger->exportRecord(QDateTime::currentDateTimeUtc().addDays(1), &error).count('\n'),
             1);
    const QList<LedgerPoolStatus> status = ledger->status(&error);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().states.value("written"), 1);
    QCOMPARE(status.first().states.value("free"), 1);
}

// A run is judged gone only on its own machine, in its own boot and PID
// namespace: by its process's ID and start time, never by a host name.
void TestLedger::leftoversAreJudgedByTheirRun_data() {
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("spoiled");
    const RunOwner &me = RunOwner::here();
    const auto other = [&](const std::function<void(RunOwner &)> &change) {
        RunOwner o = me;
        o.runId = "another-run";
        change(o);
        return o.tag();
    };
    QTest::newRow("a killed run") << other([](RunOwner &o) { o.pid = 999999999; }) << true;
    QTest::newRow("its process ID taken by another process")
        << other([](RunOwner &o) { o.start = "1"; }) << true;
    if (!me.boot.isEmpty())
        QTest::newRow("a run before this machine last started")
            << other([](RunOwner &o) { o.boot = "00000000-0000-0000-0000-000000000000"; }) << true;
    QTest::newRow("a live run of this machine") << other([](RunOwner &) {}) << false;
    // Cloned PCs: one host name, two machines.
    QTest::newRow("a run of another machine with this host name") << other([](RunOwner &o) {
        o.machine = "0123456789abcdef0123456789abcdef";
        o.pid = 999999999;
    }) << false;
    QTest::newRow("a run in another container") << other([](RunOwner &o) {
        o.namespaceId = "pid:[1]";
        o.pid = 1;
    }) << false;
    QTest::newRow("this run") << me.tag() << false;
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("an older tag of a gone process here") << host + "/999999999" << true;
    QTest::newRow("an older tag of another host") << "elsewhere/999999999" << false;
}

void TestLedger::leftoversAreJudgedByTheirRun() {
    QFETCH(QString, owner);
    QFETCH(bool, spoiled);
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    LedgerClaim theirs = claim();
    theirs.owner = owner;
    LedgerReservation v, mine;
    QStringList skipped;
    QCOMPARE(ledger->reserve("n", plusOne, theirs, &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &mine, &skipped, &error), Ledger::Take::Taken);
    QStringList gone;
    QVERIFY2(ledger->spoilLeftovers(&gone, &error), qPrintable(error));
    QCOMPARE(gone, spoiled ? QStringList{"n 1"} : QStringList());
    QCOMPARE(ledger->status(&error).first().states.value("reserved"), spoiled ? 1 : 2);
    // Never handed out again either way, and this run's reservation is left alone.
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v.value, QStringLiteral("3"));
    QVERIFY(ledger->written(mine, row("2"), &error));
}

// Two stations starting at the same moment settle the same leftovers: one
// from its record (written), the other spoiling what it judges gone; or two
// engineers at once. Neither fails, a value the record shows written ends
// written (with one record row), and nothing is left reserved.
void TestLedger::leftoverSettledTwiceAtOnce_data() {
    QTest::addColumn<bool>("firstWritten");
    QTest::addColumn<bool>("secondWritten");  // else the second spoils them all
    QTest::addColumn<QString>("end");
    QTest::newRow("written from the record, spoiled as gone") << true << false << "written";
    QTest::newRow("written by both") << true << true << "written";
    QTest::newRow("spoiled by both") << false << false << "spoiled";
}

void TestLedger::leftoverSettledTwiceAtOnce() {
    QFETCH(bool, firstWritten);
    QFETCH(bool, secondWritten);
    QFETCH(QString, end);
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    std::unique_ptr<Ledger> other = Ledger::open("sqlite:" + path(), &error);
    QVERIFY2(other, qPrintable(error));
    constexpr int kLeft = 60;
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    QStringList skipped;
    for (int i = 0; i < kLeft; ++i) {
        LedgerReservation v;
        QCOMPARE(ledger->reserve("n", plusOne, deadClaim(), &v, &skipped, &error),
                 Ledger::Take::Taken);
    }
    QList<LedgerLeftover> left;
    QVERIFY2(ledger->leftovers(&left, &error), qPrintable(error));
    QCOMPARE(left.size(), kLeft);
    const auto settleAll = [&](Ledger &l, bool written, QStringList *failed) {
        if (!written) {
            QStringList spoiled;
            QString why;
            if (!l.spoilLeftovers(&spoiled, &why))
                *failed << why;
        }
        for (const LedgerLeftover &one : left) {
            QString now, why;
            LedgerRecordRow r = row(one.value);
            if (!l.settleLeftover(one, written, "test", written ? r.fields : QStringList(), &now,
                                  &why))
                *failed << why;
            else if (now != (written ? "written" : "spoiled") && now != "written")
                *failed << one.value + " ended " + now;
        }
        l.closeThreadConnection();
    };
    QStringList failedFirst, failedSecond;
    std::thread first([&] { settleAll(*ledger, firstWritten, &failedFirst); });
    std::thread second([&] { settleAll(*other, secondWritten, &failedSecond); });
    first.join();
    second.join();
    QVERIFY2(failedFirst.isEmpty(), qPrintable(failedFirst.join("; ")));
    QVERIFY2(failedSecond.isEmpty(), qPrintable(failedSecond.join("; ")));
    const LedgerPoolStatus status = ledger->status(&error).first();
    QCOMPARE(status.states.value(end), kLeft);
    QCOMPARE(status.states.value("reserved"), 0);
    const QByteArray csv = ledger->exportRecord(QDateTime(), &error);
    QCOMPARE(csv.count('\n') - 1, end == "written" ? kLeft : 0);
}

void TestLedger::notALedger_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    QTest::newRow("random bytes") << "bytes"
                                  << "not a ledger";
    QTest::newRow("another program's database") << "tables"
                                                << "not a ledger";
    QTest::newRow("a newer schema") << "newer"
                                    << "newer than this program knows";
    QTest::newRow("a folder") << "folder"
                              << "not a regular file";
    QTest::newRow("a read-only folder") << "readonly"
                                        << "ledger";
}

void TestLedger::notALedger() {
    QFETCH(QString, setup);
    QFETCH(QString, message);
    QString file = path();
    if (setup == "bytes") {
        QVERIFY(writeFileBytes(file, QByteArray(4096, '\x5A')));
    } else if (setup == "tables" || setup == "newer") {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "setup");
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QSqlQuery q(db);
            if (setup == "tables") {
                QVERIFY(q.exec("CREATE TABLE customers (name TEXT)"));
            } else {
                QVERIFY(q.exec("CREATE TABLE ledger_meta (key TEXT PRIMARY KEY, value TEXT)"));
                QVERIFY(q.exec("INSERT INTO ledger_meta VALUES ('schema', '99')"));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("setup");
    } else if (setup == "folder") {
        QVERIFY(QDir().mkpath(file));
    } else if (setup == "readonly") {
        if (geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        const QString ro = dir_->filePath("ro");
        QVERIFY(QDir().mkpath(ro));
        QFile::setPermissions(ro, QFile::ReadOwner | QFile::ExeOwner);
        file = ro + "/ledger.db";
    }
    const QByteArray before = readFileBytes(file);
    QString error;
    QVERIFY(!Ledger::open(file, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY2(error.contains(QFileInfo(file).fileName()), qPrintable(error));
    // Refused as it was found.
    QCOMPARE(readFileBytes(file), before);
}

void TestLedger::passwordIsNeverShown() {
    QCOMPARE(
        Ledger::describe("postgresql://station:s3cret@db.example/velquist?sslmode=verify-full"),
        QStringLiteral("postgresql://station@db.example/velquist?sslmode=verify-full"));
    QCOMPARE(Ledger::describe("host=db dbname=velquist password=s3cret user=station"),
             QStringLiteral("host=db dbname=velquist user=station"));
    QString error;
    // Nothing listens there: the error names the server, not the password.
    QVERIFY(!Ledger::open("postgresql://station:s3cret@127.0.0.1:1/velquist", &error));
    QVERIFY2(!error.contains("s3cret"), qPrintable(error));
    QVERIFY2(error.contains("127.0.0.1"), qPrintable(error));
}

// A location is a ledger's, or it is refused before anything is made of it:
// a typo never becomes a second, empty ledger; nor does a second name of
// the same file.
void TestLedger::locationIsOneLedgerOrRefused_data() {
    QTest::addColumn<QString>("location");  // DIR: the test's folder
    QTest::addColumn<QString>("said");      // empty: it opens
    QTest::newRow("a path") << "DIR/ledger.db"
                            << "";
    QTest::newRow("sqlite:") << "sqlite:DIR/ledger.db"
                             << "";
    QTest::newRow("SQLite: in capitals") << "SQLite:DIR/ledger.db"
                                         << "";
    QTest::newRow("a symbolic link") << "DIR/link.db"
                                     << "";
    QTest::newRow("a hard link") << "DIR/second-name.db"
                                 << "2 names (hard links)";
    QTest::newRow("PostgreSQL:// is a server") << "PostgreSQL://u:s3cret@127.0.0.1:1/velquist"
                                               << "127.0.0.1";
    QTest::newRow("postgresql:/ (one slash)") << "postgresql:/u:s3cret@db/velquist"
                                              << "is not a server address";
    QTest::newRow("postgresql// (no colon)") << "postgresql//u:s3cret@db/velquist"
                                             << "without its ':'";
    QTest::newRow("pgsql://") << "pgsql://u:s3cret@db/velquist"
                              << "unknown scheme 'pgsql:'";
    QTest::newRow("a leading space") << " DIR/ledger.db"
                                     << "begins or ends with a space";
    QTest::newRow("nothing after sqlite:") << "sqlite:"
                                           << "names no file";
}

void TestLedger::locationIsOneLedgerOrRefused() {
    QFETCH(QString, location);
    QFETCH(QString, said);
    {
        QString error;
        QVERIFY2(Ledger::open(path(), &error), qPrintable(error));
    }
    QVERIFY(QFile::link(path(), dir_->filePath("link.db")));
    QCOMPARE(::link(QFile::encodeName(path()).constData(),
                    QFile::encodeName(dir_->filePath("second-name.db")).constData()),
             0);
    if (QTest::currentDataTag() != QLatin1String("a hard link"))
        QVERIFY(QFile::remove(dir_->filePath("second-name.db")));
    location.replace("DIR", dir_->path());
    const QStringList before =
        QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(dir_->path());
    QString error;
    const bool opened = bool(Ledger::open(location, &error));
    QDir::setCurrent(cwd);
    QCOMPARE(opened, said.isEmpty());
    if (!said.isEmpty()) {
        QVERIFY2(error.contains(said), qPrintable(error));
        QVERIFY2(!error.contains("s3cret"), qPrintable(error));
        // Refused as it was found: nothing made, here or under its name.
        QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }
}

namespace {

SpoolEntry spoolEntry(const char *action, const LedgerReservation &r, bool withRow) {
    SpoolEntry e;
    e.action = QString::fromLatin1(action);
    e.reservation = r;
    e.why = "no answer";
    if (withRow)
        e.row = row(r.value.isEmpty() ? QStringLiteral("upgrade") : r.value);
    return e;
}

// Reserves `n` values of the list pool "a" (S1, S2, …) for `c`.
QList<LedgerReservation> reserveSerials(Ledger &ledger, int n, const LedgerClaim &c) {
    QList<LedgerReservation> out;
    for (int i = 0; i < n; ++i) {
        LedgerReservation r;
        QStringList skipped;
        QString error;
        if (ledger.reserve("a", {}, c, &r, &skipped, &error) == Ledger::Take::Taken)
            out << r;
    }
    return out;
}

// The spool file without its "done" marks: a crash between an entry's
// commit and its mark.
QByteArray withoutDoneMarks(const QByteArray &bytes) {
    QByteArray out;
    for (const QByteArray &line : bytes.split('\n')) {
        if (!line.isEmpty() && !line.startsWith("{\"done\""))
            out += line + '\n';
    }
    return out;
}

}  // namespace

// What waited in a spool goes in once, however often it is offered: a
// replay cut short by a crash offers its first entries again.
void TestLedger::spoolGoesInOnce() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"S1", "S2", "S3"}, &repeats, &added, &error));
    const QList<LedgerReservation> r = reserveSerials(*ledger, 3, claim());
    QCOMPARE(r.size(), 3);

    LedgerSpool spool(dir_->filePath("spool"), ledger->name());
    QVERIFY(!spool.pending());
    QVERIFY(spool.append(spoolEntry("written", r[0], true), &error));
    QVERIFY(spool.append(spoolEntry("spoiled", r[1], false), &error));
    QVERIFY(spool.append(spoolEntry("released", r[2], false), &error));
    QVERIFY(spool.append(spoolEntry("row", {}, true), &error));
    QVERIFY(spool.pending());
    const QByteArray kept = readFileBytes(spool.path());

    for (int round = 0; round < 2; ++round) {
        SpoolReplay report;
        QVERIFY2(spool.replay(*ledger, &report, &error), qPrintable(error));
        QCOMPARE(report.applied, 4);
        QCOMPARE(report.lines(), QStringList());
        QVERIFY(!spool.pending());
        const QList<QByteArray> lines =
            ledger->exportRecord(QDateTime(), &error).split('\n').mid(1);
        QCOMPARE(lines.count(QByteArray()), 1);
        QCOMPARE(lines.size(), 3);  // S1's row, the row alone, the empty rest
        const QList<LedgerPoolStatus> status = ledger->status(&error);
        QCOMPARE(status.first().states.value("written"), 1);
        QCOMPARE(status.first().states.value("spoiled"), 1);
        QCOMPARE(status.first().states.value("free"), 1);
        // Offered again, as after a crash in the middle of the replay.
        QVERIFY(writeFileBytes(spool.path(), kept));
    }
}

// The spool of a station killed while its ledger was away frees V and then
// fails on its next entry. Meanwhile a healthy station takes V. However the
// replay is resumed (with its marks, or without them after a crash between
// a commit and its mark), V stays the healthy station's: one device each.
void TestLedger::replayCutShortNeverFreesAValueTwice() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"V", "W", "X"}, &repeats, &added, &error));
    const QList<LedgerReservation> mine = reserveSerials(*ledger, 2, claim("p1"));
    QCOMPARE(mine.size(), 2);
    LedgerSpool spool(dir_->filePath("spool"), ledger->name());
    QVERIFY(spool.append(spoolEntry("released", mine[0], false), &error));
    QVERIFY(spool.append(spoolEntry("written", mine[1], true), &error));

    // The ledger goes away after the first entry.
    ledgersql::setFaultHook([](const QString &sql) {
        return sql.contains("SET state = 'written'")
                   ? QSqlError("server closed the connection unexpectedly", QString(),
                               QSqlError::ConnectionError)
                   : QSqlError();
    });
    SpoolReplay first;
    QVERIFY(!spool.replay(*ledger, &first, &error));
    ledgersql::setFaultHook(nullptr);
    QCOMPARE(Ledger::lastFault(), LedgerFault::Unreachable);
    QVERIFY2(error.contains(spool.path()), qPrintable(error));
    QCOMPARE(first.applied, 1);
    QVERIFY(spool.pending());

    // A healthy station takes the value the replay freed.
    const QList<LedgerReservation> theirs = reserveSerials(*ledger, 1, claim("p2"));
    QCOMPARE(theirs.size(), 1);
    QCOMPARE(theirs[0].value, QStringLiteral("V"));

    const QByteArray marked = readFileBytes(spool.path());
    for (const QByteArray &bytes : {marked, withoutDoneMarks(marked)}) {
        QVERIFY(writeFileBytes(spool.path(), bytes));
        SpoolReplay again;
        QVERIFY2(spool.replay(*ledger, &again, &error), qPrintable(error));
        QCOMPARE(again.applied, bytes == marked ? 1 : 2);
        // Without its mark the release is offered again, and refused: V is another run's.
        QCOMPARE(again.settledElsewhere.size(), bytes == marked ? 0 : 1);
        if (!again.settledElsewhere.isEmpty())
            QVERIFY2(again.settledElsewhere.first().contains("V is reserved"),
                     qPrintable(again.settledElsewhere.first()));
        QVERIFY(!spool.pending());
    }
    // V is still the healthy station's to write; X is the next free one.
    QVERIFY2(ledger->written(theirs[0], row("V"), &error), qPrintable(error));
    QCOMPARE(reserveSerials(*ledger, 1, claim("p3")).value(0).value, QStringLiteral("X"));
    const QList<LedgerPoolStatus> status = ledger->status(&error);
    QCOMPARE(status.first().states.value("written"), 2);  // V (theirs) and W (mine)
}

// A spool is read only from this user's own folder and files; what cannot
// be trusted is refused by name and the ledger is left as it was.
void TestLedger::plantedSpoolIsRefused_data() {
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("startRefused");
    QTest::newRow("a link to another file") << "link" << false;
    QTest::newRow("another user's file") << "owner" << false;
    QTest::newRow("a folder others may write") << "folder" << true;
}

void TestLedger::plantedSpoolIsRefused() {
    QFETCH(QString, plant);
    QFETCH(bool, startRefused);
    if (plant == "owner" && geteuid() != 0)
        QSKIP("only root can give a file to another user");
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"S1"}, &repeats, &added, &error));
    const QList<LedgerReservation> held = reserveSerials(*ledger, 1, claim());
    QCOMPARE(held.size(), 1);

    // A "released" entry for a value this run holds, as a gone run's spool.
    const QString folder = dir_->filePath("spool");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    RunOwner gone = RunOwner::here();
    gone.runId = "gone";
    gone.pid = 999999999;
    const QByteArray line =
        QStringLiteral(
            "{\"ledger\":\"%1\",\"owner\":\"%2\",\"action\":\"released\",\"kind\":"
            "\"sn\",\"value\":\"S1\",\"why\":\"\",\"token\":\"%3\",\"fields\":[]}\n")
            .arg(ledger->name(), gone.tag(), held[0].token)
            .toUtf8();
    const QString planted = folder + "/planted.spool";
    if (plant == "link") {
        QVERIFY(writeFileBytes(dir_->filePath("elsewhere"), line));
        QVERIFY(QFile::link(dir_->filePath("elsewhere"), planted));
    } else {
        QVERIFY(writeFileBytes(planted, line));
        if (plant == "owner")
            QCOMPARE(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
        else
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::WriteOther |
                                                      QFile::ExeOther | QFile::ReadOther));
    }
    LedgerSpool spool(folder, ledger->name());
    SpoolReplay report;
    const bool ok = spool.replayLeftovers(*ledger, &report, &error);
    QCOMPARE(ok, !startRefused);
    const QString said = ok ? report.lines().join('\n') : error;
    QVERIFY2(said.contains(ok ? planted : folder), qPrintable(said));
    QCOMPARE(report.applied, 0);
    QVERIFY(QFile::exists(planted) || QFileInfo(planted).isSymLink());
    QCOMPARE(ledger->status(&error).first().states.value("reserved"), 1);
}

// Lines that cannot be read are set aside and named, never guessed at; the
// entries around them go in.
void TestLedger::unreadableSpoolLinesAreSetAside() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"S1", "S2"}, &repeats, &added, &error));
    const QList<LedgerReservation> r = reserveSerials(*ledger, 2, claim());
    LedgerSpool spool(dir_->filePath("spool"), ledger->name());
    QVERIFY(spool.append(spoolEntry("spoiled", r[0], false), &error));
    const QByteArray good = readFileBytes(spool.path());
    QByteArray bytes = good;
    bytes += "not json at all\n";
    bytes += QByteArray(good).replace("\"spoiled\"", "\"forgotten\"");  // an unknown action
    bytes += QByteArray(good).replace(r[0].token.toUtf8(), "");         // no token
    bytes += QByteArray(good).replace(r[0].token.toUtf8(), r[1].token.toUtf8()).replace("S1", "S2");
    bytes += "{\"ledger\":";  // cut off
    QVERIFY(writeFileBytes(spool.path(), bytes));
    SpoolReplay report;
    QVERIFY2(spool.replay(*ledger, &report, &error), qPrintable(error));
    QCOMPARE(report.applied, 2);
    QCOMPARE(report.setAside.size(), 4);
    for (const int line : {2, 3, 4, 6})
        QVERIFY2(report.lines().filter(QStringLiteral(" line %1: ").arg(line)).size() == 1,
                 qPrintable(report.lines().join('\n')));
    QCOMPARE(readFileBytes(spool.path() + ".unreadable").count('\n'), 4);
    QCOMPARE(ledger->status(&error).first().states.value("spoiled"), 2);
}

// A spool whose run is gone is replayed by the next station on the same
// ledger, before the dead run's reservations are spoiled; another ledger's
// spool and a live run's are left alone. A value a start had already
// spoiled is written after all: its device has it.
void TestLedger::spoolsOfGoneProcessesAreReplayed() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    const LedgerClaim dead = deadClaim();
    LedgerReservation one, two;
    QStringList skipped, spoiled;
    QCOMPARE(ledger->reserve("n", plusOne, dead, &one, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("n", plusOne, dead, &two, &skipped, &error), Ledger::Take::Taken);
    QVERIFY(ledger->spoilLeftovers(&spoiled, &error));
    QCOMPARE(spoiled.size(), 2);

    const QString folder = dir_->filePath("spool");
    QVERIFY(QDir().mkpath(folder));
    const auto line = [&](const QString &ledgerName, const QString &owner,
                          const LedgerReservation &r) {
        return QStringLiteral(
                   "{\"ledger\":\"%1\",\"owner\":\"%2\",\"action\":\"written\","
                   "\"kind\":\"n\",\"value\":\"%3\",\"why\":\"\",\"token\":\"%4\","
                   "\"fields\":[\"t\",\"h\",\"p\",\"v\",\"i\",\"d\",\"n\",\"%3\","
                   "\"off\",\"written\"]}\n")
            .arg(ledgerName, owner, r.value, r.token)
            .toUtf8();
    };
    RunOwner alive = RunOwner::here();
    alive.runId = "alive";
    QVERIFY(writeFileBytes(folder + "/dead.spool", line(ledger->name(), dead.owner, one)));
    QVERIFY(writeFileBytes(folder + "/other.spool",
                           line("sqlite:/elsewhere/ledger.db", dead.owner, two)));
    QVERIFY(writeFileBytes(folder + "/alive.spool", line(ledger->name(), alive.tag(), two)));

    LedgerSpool spool(folder, ledger->name());
    SpoolReplay report;
    QVERIFY2(spool.replayLeftovers(*ledger, &report, &error), qPrintable(error));
    QCOMPARE(report.applied, 1);
    QVERIFY(!QFile::exists(folder + "/dead.spool"));
    QVERIFY(QFile::exists(folder + "/other.spool"));
    QVERIFY(QFile::exists(folder + "/alive.spool"));
    const QList<LedgerPoolStatus> status = ledger->status(&error);
    QCOMPARE(status.first().states.value("written"), 1);
    QCOMPARE(status.first().states.value("spoiled"), 1);
    QVERIFY(ledger->exportRecord(QDateTime(), &error).contains(",n,1,off,written"));
}

namespace {

// SQLite's own error for a statement, as its driver reports it.
QSqlError sqliteError(int code, const char *text) {
    return QSqlError(QString::fromLatin1(text), QString(), QSqlError::StatementError,
                     QString::number(code));
}

}  // namespace

// Faults the ledger meets are told apart: one that passes is waited out (a
// lock is announced once), one that lasts ends the call at once with its
// cause, without a second try.
void TestLedger::faultsAreTyped_data() {
    QTest::addColumn<QSqlError>("fault");
    QTest::addColumn<int>("times");  // -1: for good
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("fault_");  // LedgerFault
    QTest::addColumn<QString>("said");
    QTest::addColumn<int>("tries");  // statements that met the fault (-1: not counted)
    QTest::addColumn<QString>("notice");
    const QSqlError lost("server closed the connection unexpectedly", QString(),
                         QSqlError::ConnectionError);
    const QSqlError locked = sqliteError(5, "database is locked");
    QTest::newRow("a lost connection, twice")
        << lost << 2 << true << int(LedgerFault::None) << "" << 2 << "";
    QTest::newRow("a lost connection, for good")
        << lost << -1 << false << int(LedgerFault::Unreachable) << "connection" << 5 << "";
    QTest::newRow("locked, for a moment")
        << locked << 3 << true << int(LedgerFault::None) << "" << 3
        << "waiting for the ledger: locked by another program";
    QTest::newRow("locked, beyond the wait")
        << locked << -1 << false << int(LedgerFault::Lasting) << "locked by another program for"
        << -1 << "waiting for the ledger: locked by another program";
    QTest::newRow("read-only") << sqliteError(8, "attempt to write a readonly database") << -1
                               << false << int(LedgerFault::Lasting) << "the file is read-only" << 1
                               << "";
    QTest::newRow("disk full") << sqliteError(13, "database or disk is full") << -1 << false
                               << int(LedgerFault::Lasting) << "the disk is full" << 1 << "";
    QTest::newRow("damaged") << sqliteError(11, "database disk image is malformed") << -1 << false
                             << int(LedgerFault::Lasting) << "the file is damaged" << 1 << "";
}

// What each engine's errors mean: those that pass are tried again, those
// that last end the call.
void TestLedger::engineErrorsAreClassified_data() {
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("cause");
    const int passing = int(ledgersql::Failure::Passing), busy = int(ledgersql::Failure::Busy),
              lasting = int(ledgersql::Failure::Lasting);
    QTest::newRow("SQLite busy") << false << "5" << busy << "";
    QTest::newRow("SQLite busy snapshot (extended)") << false << "517" << busy << "";
    QTest::newRow("SQLite read-only") << false << "8" << lasting << "read-only";
    QTest::newRow("SQLite read-only WAL (extended)") << false << "264" << lasting << "read-only";
    QTest::newRow("SQLite cannot open") << false << "14" << lasting << "cannot be opened";
    QTest::newRow("SQLite not a database") << false << "26" << lasting << "not a ledger";
    QTest::newRow("SQLite without a code") << false << "" << passing << "";
    QTest::newRow("PostgreSQL connection lost") << true << "" << passing << "";
    QTest::newRow("PostgreSQL connection failure") << true << "08006" << passing << "";
    QTest::newRow("PostgreSQL serialization") << true << "40001" << passing << "";
    QTest::newRow("PostgreSQL deadlock") << true << "40P01" << passing << "";
    QTest::newRow("PostgreSQL shutting down") << true << "57P01" << passing << "";
    QTest::newRow("PostgreSQL lock timeout") << true << "55P03" << passing << "";
    QTest::newRow("PostgreSQL no slot left") << true << "53300" << passing << "";
    QTest::newRow("PostgreSQL permission") << true << "42501" << lasting << "permission denied";
    QTest::newRow("PostgreSQL disk full") << true << "53100" << lasting << "disk is full";
    QTest::newRow("PostgreSQL read-only") << true << "25006" << lasting << "read-only";
    QTest::newRow("PostgreSQL unique violation (a race)") << true << "23505" << passing << "";
    QTest::newRow("PostgreSQL check violation") << true << "23514" << lasting << "constraint";
    QTest::newRow("PostgreSQL missing table") << true << "42P01" << lasting << "statement failed";
}

void TestLedger::engineErrorsAreClassified() {
    QFETCH(bool, postgres);
    QFETCH(QString, code);
    QFETCH(int, failure);
    QFETCH(QString, cause);
    const QSqlError e("the engine's words", QString(), QSqlError::StatementError, code);
    const ledgersql::Classified c = ledgersql::classify(e, postgres);
    QCOMPARE(int(c.failure), failure);
    QVERIFY2(c.cause.contains(cause) && c.cause.contains("the engine's words"),
             qPrintable(c.cause));
}

void TestLedger::faultsAreTyped() {
    QFETCH(QSqlError, fault);
    QFETCH(int, times);
    QFETCH(bool, succeeds);
    QFETCH(int, fault_);
    QFETCH(QString, said);
    QFETCH(int, tries);
    QFETCH(QString, notice);
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    ledger->setLockWait(100);
    QStringList notices;
    ledger->setWaitNotice([&](const QString &text) { notices << text; });
    std::atomic<int> met{0};
    ledgersql::setFaultHook([&](const QString &sql) {
        if (!sql.startsWith("INSERT INTO ledger_values") || (times >= 0 && met >= times))
            return QSqlError();
        ++met;
        return fault;
    });
    LedgerReservation v;
    QStringList skipped;
    const Ledger::Take take = ledger->reserve("n", plusOne, claim(), &v, &skipped, &error);
    ledgersql::setFaultHook(nullptr);
    QCOMPARE(take, succeeds ? Ledger::Take::Taken : Ledger::Take::Failed);
    QCOMPARE(int(Ledger::lastFault()), fault_);
    QVERIFY2(error.contains(said), qPrintable(error));
    if (tries >= 0)
        QCOMPARE(met.load(), tries);
    QCOMPARE(notices, notice.isEmpty() ? QStringList() : QStringList{notice});
    // Nothing half done: the value goes to the next call (or to this one).
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v.value, succeeds ? QStringLiteral("2") : QStringLiteral("1"));
}

// A lost connection makes the driver say the same of every statement: the
// first is said, its repeats are not; other messages always are.
void TestLedger::driverChatterIsSaidOnce() {
    int said = 0;
    for (int i = 0; i < 100; ++i) {
        if (!Ledger::isRepeatedDriverChatter(
                QStringLiteral("QPSQLResult::deallocatePreparedStmt: Unable to free statement: "
                               "qpsqlpstmt_%1 no connection to the server")
                    .arg(i)))
            ++said;
    }
    QCOMPARE(said, 1);
    QVERIFY(!Ledger::isRepeatedDriverChatter("QSqlQuery::exec: database not open"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(!Ledger::isRepeatedDriverChatter("the ledger sqlite:/x: the disk is full"));
}

// A ledger another program holds locked: the wait is announced at once and
// ends with one line naming the cause, never in silence.
void TestLedger::lockHeldByAnotherProgramIsAnnounced() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other program");
        other.setDatabaseName(path());
        QVERIFY(other.open());
        QSqlQuery q(other);
        QVERIFY(q.exec("BEGIN IMMEDIATE"));
        ledger->setLockWait(200);
        QStringList notices;
        ledger->setWaitNotice([&](const QString &text) { notices << text; });
        LedgerReservation v;
        QStringList skipped;
        QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error),
                 Ledger::Take::Failed);
        QCOMPARE(Ledger::lastFault(), LedgerFault::Lasting);
        QVERIFY2(error.startsWith("locked by another program"), qPrintable(error));
        QCOMPARE(notices, QStringList{"waiting for the ledger: locked by another program"});
        QVERIFY(q.exec("ROLLBACK"));
        other.close();
    }
    QSqlDatabase::removeDatabase("other program");
}

namespace {

// A ledger as the first schema made it, with a counter, an address counter
// and one written address.
bool makeFirstSchemaLedger(const QString &path) {
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "first");
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        for (const char *sql :
             {"CREATE TABLE ledger_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
              "INSERT INTO ledger_meta VALUES ('schema', '1')",
              "CREATE TABLE ledger_values (kind TEXT NOT NULL, value TEXT NOT NULL, pool TEXT NOT "
              "NULL, state TEXT NOT NULL, seq BIGINT NOT NULL DEFAULT 0, station TEXT, owner TEXT, "
              "device TEXT, instance_id TEXT, reserved_at TEXT, settled_at TEXT, why TEXT, "
              "PRIMARY KEY (kind, value))",
              "CREATE TABLE ledger_counters (pool TEXT PRIMARY KEY, kind TEXT NOT NULL, "
              "next_value TEXT NOT NULL)",
              "INSERT INTO ledger_counters VALUES ('n', 'n', '5')",
              "INSERT INTO ledger_counters VALUES ('bt-mac:112233000001', 'bt-mac', "
              "'112233000003')",
              "INSERT INTO ledger_values (kind, value, pool, state) VALUES ('bt-mac', "
              "'112233000002', 'bt-mac:112233000001', 'written')",
              // One address under both kinds, a serial in two spellings: the
              // written one of each stays.
              "INSERT INTO ledger_values (kind, value, pool, state) VALUES ('bt-mac', "
              "'112233000007', 'bt-mac:112233000001', 'free')",
              "INSERT INTO ledger_values (kind, value, pool, state) VALUES ('ble-mac', "
              "'112233000007', 'ble-mac:112233000001', 'written')",
              "INSERT INTO ledger_values (kind, value, pool, state) VALUES ('sn', "
              "'a1b2c3000001', 'list', 'free')",
              "INSERT INTO ledger_values (kind, value, pool, state) VALUES ('sn', "
              "'A1B2C3000001', 'list', 'written')",
              "INSERT INTO ledger_values (kind, value, pool, state) VALUES ('sn', "
              "'abcdef000009', 'list', 'free')",
              "CREATE TABLE ledger_record (id INTEGER PRIMARY KEY AUTOINCREMENT, utc TEXT NOT "
              "NULL, time TEXT NOT NULL, host TEXT, program TEXT, version TEXT, interface TEXT, "
              "instance_id TEXT, operation TEXT, value TEXT, verification TEXT, outcome TEXT, "
              "station TEXT)"})
            ok = ok && q.exec(sql);
        db.close();
    }
    QSqlDatabase::removeDatabase("first");
    return ok;
}

}  // namespace

void TestLedger::firstSchemaIsUpgraded_data() {
    QTest::addColumn<int>("stations");
    QTest::newRow("opened by one station") << 1;
    // Each upgrades it, or finds it upgraded by another, never half.
    QTest::newRow("opened by four stations at once") << 4;
}

// A ledger made by the first schema is brought up to date when it is opened.
void TestLedger::firstSchemaIsUpgraded() {
    QFETCH(int, stations);
    QVERIFY(makeFirstSchemaLedger(path()));
    QString error;
    std::vector<std::thread> opening;
    std::atomic<int> opened{0};
    for (int i = 0; i < stations; ++i)
        opening.emplace_back([&] {
            QString why;
            if (Ledger::open(path(), &why))
                ++opened;
            else
                qWarning("%s", qPrintable(why));
        });
    for (std::thread &t : opening)
        t.join();
    QCOMPARE(opened.load(), stations);
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    LedgerReservation v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v.value, QStringLiteral("5"));
    LedgerRecordRow r = row(v.value);
    r.token = "once";
    QVERIFY2(ledger->written(v, r, &error), qPrintable(error));
    QVERIFY(ledger->addRecord(r, &error));
    QCOMPARE(ledger->exportRecord(QDateTime(), &error).count('\n'), 2);
    // Addresses in the record's form: the one written before is held, the
    // counter goes on from where it stood.
    QString holder;
    LedgerReservation taken;
    QCOMPARE(ledger->claimValue("bt-mac", "11-22-33-00-00-02", claim(), &taken, &holder, &error),
             Ledger::Hold::Held);
    QCOMPARE(
        ledger->reserve(
            "bt-mac:112233000001",
            [](const QString &m) { return m == "11-22-33-00-00-03" ? "11-22-33-00-00-04" : ""; },
            claim(), &v, &skipped, &error),
        Ledger::Take::Taken);
    QCOMPARE(v.value, QStringLiteral("11-22-33-00-00-03"));
    // Twins met: the written address and serial stay written, whichever way
    // they are asked for; a free serial is kept in its upper-case spelling.
    for (const auto &[kind, value] :
         {std::pair{"bt-mac", "11-22-33-00-00-07"}, std::pair{"ble-mac", "11-22-33-00-00-07"},
          std::pair{"sn", "a1b2c3000001"}, std::pair{"sn", "A1B2C3000001"}})
        QCOMPARE(ledger->claimValue(kind, value, claim(), &taken, &holder, &error),
                 Ledger::Hold::Held);
    QCOMPARE(ledger->reserve("list", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v.value, QStringLiteral("ABCDEF000009"));
    // The ledger got an identity of its own, and keeps it.
    const QString id = ledger->id();
    QVERIFY(!QUuid(id).isNull());
    ledger.reset();
    // Opened again: already up to date.
    ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QCOMPARE(ledger->id(), id);
}

void TestLedger::oneValueWhateverItsSpelling_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("againKind");
    QTest::addColumn<QString>("again");
    QTest::addColumn<bool>("held");
    QTest::newRow("a BT address, then as BLE") << "bt-mac"
                                               << "11-22-33-44-55-66"
                                               << "ble-mac"
                                               << "11-22-33-44-55-66" << true;
    QTest::newRow("a BLE address, then as BT") << "ble-mac"
                                               << "11-22-33-44-55-66"
                                               << "bt-mac"
                                               << "11-22-33-44-55-66" << true;
    QTest::newRow("a serial's hex letters in either case") << "sn"
                                                           << "a1b2c3d4e5f6"
                                                           << "sn"
                                                           << "A1B2C3D4E5F6" << true;
    QTest::newRow("mixed case") << "sn"
                                << "A1b2C3d4E5f6"
                                << "sn"
                                << "a1B2c3D4e5F6" << true;
    // Letters beyond F are what the device stores, as they stand.
    QTest::newRow("letters that are no hex digits") << "sn"
                                                    << "sn0000000001"
                                                    << "sn"
                                                    << "SN0000000001" << false;
    QTest::newRow("names keep their case") << "bt-name"
                                           << "dev01"
                                           << "bt-name"
                                           << "Dev01" << false;
    QTest::newRow("an address is no name") << "bt-mac"
                                           << "11-22-33-44-55-66"
                                           << "bt-name"
                                           << "11-22-33-44-55-66" << false;
}

// A value is one value in the ledger however it is written to a device: a
// Bluetooth address as the BT or the BLE one, a serial's hex letters in
// either case. Written once, it is held under every spelling.
void TestLedger::oneValueWhateverItsSpelling() {
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, againKind);
    QFETCH(QString, again);
    QFETCH(bool, held);
    QString error, holder;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    LedgerReservation taken;
    QCOMPARE(ledger->claimValue(kind, value, claim(), &taken, &holder, &error),
             Ledger::Hold::Claimed);
    // Settled under the name it was claimed by.
    QVERIFY2(ledger->written(LedgerReservation{kind, value, taken.token}, row(value), &error),
             qPrintable(error));
    LedgerReservation second;
    QCOMPARE(ledger->claimValue(againKind, again, claim(), &second, &holder, &error),
             held ? Ledger::Hold::Held : Ledger::Hold::Claimed);
    // A list holding the other spelling does not bring it in again.
    QStringList repeats;
    int added = 0;
    QVERIFY(ledger->importList("list", againKind, {again}, &repeats, &added, &error));
    QCOMPARE(added, held ? 0 : (second.isNull() ? 1 : 0));
}

// A killed run as PID 1 of a PID namespace (a container's first process),
// run again as PID 1 of a new one: the second is another owner. It neither
// takes the first run's value as its own nor spoils it by a guess.
void TestLedger::killedRunAsPidOneIsAnotherOwner() {
    if (QProcess::execute("unshare", {"--pid", "--fork", "true"}) != 0)
        QSKIP("no PID namespaces here (needs root)");
    QString error;
    {
        std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
        QVERIFY2(ledger, qPrintable(error));
    }
    const auto asPidOne = [&](const QString &what) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELQUIST_PID_ONE", what + ' ' + path());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("unshare", {"--pid", "--fork", QCoreApplication::applicationFilePath()});
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAll()).trimmed();
    };
    QCOMPARE(asPidOne("claim"), QStringLiteral("claimed"));
    QCOMPARE(asPidOne("claim"), QStringLiteral("held"));
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    const QList<LedgerPoolStatus> status = ledger->status(&error);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().states, (QMap<QString, int>{{"reserved", 1}}));
}

// Programs started together on a machine whose ledger is not made yet (a
// bench's first commands): each finds a whole ledger, whichever makes it;
// none takes the tables another is committing for somebody else's.
void TestLedger::madeByManyAtOnce() {
    constexpr int kRounds = 20, kOpeners = 8;
    int refused = 0;
    QString why;
    for (int round = 0; round < kRounds; ++round) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ledger.db"));
        std::vector<std::thread> openers;
        std::mutex mutex;
        for (int i = 0; i < kOpeners; ++i) {
            openers.emplace_back([&] {
                QString error;
                const std::unique_ptr<Ledger> ledger = Ledger::open(path, &error);
                if (!ledger) {
                    std::lock_guard<std::mutex> guard(mutex);
                    ++refused;
                    why = error;
                }
            });
        }
        for (std::thread &t : openers)
            t.join();
    }
    QVERIFY2(refused == 0, qPrintable(QStringLiteral("%1 of %2 opens refused: %3")
                                          .arg(refused)
                                          .arg(kRounds * kOpeners)
                                          .arg(why)));
}

// The child of killedRunAsPidOneIsAnotherOwner, as PID 1: claims a value
// and ends without settling it, as a killed run leaves it; says what it got.
static int pidOneRun(const QString &what) {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(what.section(' ', 1), &error);
    if (!ledger || QCoreApplication::applicationPid() != 1)
        return 2;
    QStringList spoiled;
    if (!ledger->spoilLeftovers(&spoiled, &error) || !spoiled.isEmpty())
        return 3;
    LedgerReservation taken;
    QString holder;
    LedgerClaim c = ledgerClaimHere();
    c.device = "the unit";
    const Ledger::Hold hold =
        ledger->claimValue("bt-mac", "11-22-33-00-00-07", c, &taken, &holder, &error);
    QTextStream(stdout) << (hold == Ledger::Hold::Claimed ? "claimed"
                            : hold == Ledger::Hold::Held  ? "held"
                                                          : "failed")
                        << Qt::endl;
    ledger.release();  // no settlement, no clean close: as a kill leaves it
    ::_exit(0);
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString pidOne = qEnvironmentVariable("VELQUIST_PID_ONE");
    if (!pidOne.isEmpty())
        return pidOneRun(pidOne);
    TestLedger test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_ledger.moc"
