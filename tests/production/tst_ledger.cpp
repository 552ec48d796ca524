// The ledger on SQLite: one value never goes out twice, whoever asks and from
// however many threads; counters skip what the ledger already holds and stop
// before they wrap; lists keep their order and name their repeats; killed
// runs' reservations are spoiled; files that are not a ledger are refused.
#include "common/testfiles.h"
#include "production/ledger.h"
#include "production/ledgerspool.h"

#include <unistd.h>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

using namespace velquist;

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
    c.owner = c.station + "/999999999";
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
    void counterSkipsWhatTheLedgerHolds();
    void counterStopsBeforeItWraps();
    void listKeepsItsOrderAndNamesRepeats();
    void writtenValueHasItsRecordRow();
    void leftoversOfADeadProcessAreSpoiled();
    void leftoversOfAnEarlierBootAreSpoiled();
    void notALedger_data();
    void notALedger();
    void passwordIsNeverShown();
    void spoolGoesInOnce();
    void spoolsOfGoneProcessesAreReplayed();
    void firstSchemaIsUpgraded();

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
                QString value, why;
                QStringList skipped;
                if (l.reserve("n:1000", plusOne, claim(), &value, &skipped, &why) ==
                    Ledger::Take::Taken)
                    got[t] << value;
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
        QString v;
        QCOMPARE(ledger->reserve("n:100", plusOne, claim(), &v, &skipped, &error),
                 Ledger::Take::Taken);
        values << v;
    }
    QCOMPARE(values, (QStringList{"100", "101", "103"}));
    QCOMPARE(skipped.size(), 1);
    QVERIFY2(skipped.first().contains("102") && skipped.first().contains("old list"),
             qPrintable(skipped.first()));
    // A counter started again from the same value (a copied job) goes on.
    QVERIFY(ledger->addCounter("n:100", "n", "100", &error));
    QString v;
    QCOMPARE(ledger->reserve("n:100", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("104"));
}

void TestLedger::counterStopsBeforeItWraps() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("m", "m", "8", &error));
    const auto upToNine = [](const QString &v) {
        return v == QLatin1String("9") ? QString() : plusOne(v);
    };
    QString v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("9"));
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Empty);
    QVERIFY2(error.contains("used up"), qPrintable(error));
    // A value given back is handed out again before the pool is said empty.
    QVERIFY(ledger->release("m", "9", &error));
    QCOMPARE(ledger->reserve("m", upToNine, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("9"));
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

    QString v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("a", {}, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("S1"));
    QCOMPARE(ledger->reserve("a", {}, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("S2"));
    // S1 refused: back in front. S2 lost: spoiled for good.
    QVERIFY(ledger->release("sn", "S1", &error));
    QVERIFY(ledger->spoil("sn", "S2", "no answer", &error));
    QStringList order;
    while (ledger->reserve("a", {}, claim(), &v, &skipped, &error) == Ledger::Take::Taken)
        order << v;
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
    QString v;
    QCOMPARE(ledger->reserve("a", {}, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QVERIFY(ledger->written("sn", v, row(v), &error));
    // Told again (a commit whose answer was lost): no second row. A value
    // that was never reserved cannot be written.
    QVERIFY2(ledger->written("sn", v, row(v), &error), qPrintable(error));
    QVERIFY(!ledger->written("sn", "S2", row("S2"), &error));
    QVERIFY2(error.contains("not reserved"), qPrintable(error));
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

void TestLedger::leftoversOfADeadProcessAreSpoiled() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    // A process that is gone and this one.
    const LedgerClaim dead = deadClaim();
    QString v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("n", plusOne, dead, &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QStringList spoiled;
    QVERIFY(ledger->spoilLeftovers(dead.station, &spoiled, &error));
    QCOMPARE(spoiled, (QStringList{"n 1"}));
    // Never handed out again, and the live reservation is left alone.
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("3"));
    QVERIFY(ledger->written("n", "2", row("2"), &error));
}

void TestLedger::leftoversOfAnEarlierBootAreSpoiled() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    // Reserved before the machine last started, by a process with this one's
    // ID (after a power cut the same IDs come round again).
    LedgerClaim before = claim();
    before.owner = before.station + "/" + QString::number(QCoreApplication::applicationPid()) +
                   "/00000000-0000-0000-0000-000000000000";
    QString v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("n", plusOne, before, &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QStringList spoiled;
    QVERIFY(ledger->spoilLeftovers(before.station, &spoiled, &error));
    if (QFile::exists("/proc/sys/kernel/random/boot_id"))
        QCOMPARE(spoiled, (QStringList{"n 1"}));
    else
        QCOMPARE(spoiled, QStringList());
    QVERIFY(ledger->written("n", "2", row("2"), &error));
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

// What waited in a spool goes in once, however often it is offered: a
// replay cut short by a crash offers its first entries again.
void TestLedger::spoolGoesInOnce() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QStringList repeats, skipped;
    int added = 0;
    QVERIFY(ledger->importList("a", "sn", {"S1", "S2", "S3"}, &repeats, &added, &error));
    QString v;
    for (int i = 0; i < 3; ++i)
        QCOMPARE(ledger->reserve("a", {}, claim(), &v, &skipped, &error), Ledger::Take::Taken);

    LedgerSpool spool(dir_->filePath("spool"), ledger->name());
    QVERIFY(!spool.pending());
    const auto entry = [](const char *action, const char *value, bool withRow) {
        SpoolEntry e;
        e.action = QString::fromLatin1(action);
        e.kind = "sn";
        e.value = QString::fromLatin1(value);
        e.why = "no answer";
        if (withRow)
            e.row = row(e.value);
        return e;
    };
    QVERIFY(spool.append(entry("written", "S1", true), &error));
    QVERIFY(spool.append(entry("spoiled", "S2", false), &error));
    QVERIFY(spool.append(entry("released", "S3", false), &error));
    QVERIFY(spool.append(entry("row", "upgrade", true), &error));
    QVERIFY(spool.pending());
    const QByteArray kept = readFileBytes(spool.path());

    for (int round = 0; round < 2; ++round) {
        int replayed = 0;
        QVERIFY2(spool.replay(*ledger, &replayed, &error), qPrintable(error));
        QCOMPARE(replayed, 4);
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

// A spool whose process is gone is replayed by the next station on the same
// ledger, before the dead run's reservations are spoiled; another ledger's
// spool and a live process's are left alone. A value a start had already
// spoiled is written after all: its device has it.
void TestLedger::spoolsOfGoneProcessesAreReplayed() {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QVERIFY(ledger->addCounter("n", "n", "1", &error));
    const LedgerClaim dead = deadClaim();
    QString v;
    QStringList skipped, spoiled;
    QCOMPARE(ledger->reserve("n", plusOne, dead, &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(ledger->reserve("n", plusOne, dead, &v, &skipped, &error), Ledger::Take::Taken);
    QVERIFY(ledger->spoilLeftovers(dead.station, &spoiled, &error));
    QCOMPARE(spoiled.size(), 2);

    const QString folder = dir_->filePath("spool");
    QVERIFY(QDir().mkpath(folder));
    const auto line = [&](const QString &ledgerName, const QString &owner, const QString &value,
                          const QString &token) {
        return QStringLiteral(
                   "{\"ledger\":\"%1\",\"owner\":\"%2\",\"action\":\"written\","
                   "\"kind\":\"n\",\"value\":\"%3\",\"why\":\"\",\"token\":\"%4\","
                   "\"fields\":[\"t\",\"h\",\"p\",\"v\",\"i\",\"d\",\"n\",\"%3\","
                   "\"off\",\"written\"]}\n")
            .arg(ledgerName, owner, value, token)
            .toUtf8();
    };
    // The first process of this boot is alive.
    QString alive = ledgerClaimHere().owner;
    alive = alive.section('/', 0, 0) + "/1" +
            (alive.count('/') > 1 ? "/" + alive.section('/', 2) : QString());
    QVERIFY(writeFileBytes(folder + "/dead.spool", line(ledger->name(), dead.owner, "1", "t1")));
    QVERIFY(writeFileBytes(folder + "/other.spool",
                           line("sqlite:/elsewhere/ledger.db", dead.owner, "2", "t2")));
    QVERIFY(writeFileBytes(folder + "/alive.spool", line(ledger->name(), alive, "2", "t3")));
    // A torn last line: never synced, so its worker never went on.
    QVERIFY(QFile::resize(folder + "/dead.spool", QFileInfo(folder + "/dead.spool").size()));
    {
        QFile f(folder + "/dead.spool");
        QVERIFY(f.open(QIODevice::Append));
        f.write("{\"ledger\":\"");
    }

    LedgerSpool spool(folder, ledger->name());
    int replayed = 0;
    QVERIFY2(spool.replayLeftovers(*ledger, &replayed, &error), qPrintable(error));
    QCOMPARE(replayed, 1);
    QVERIFY(!QFile::exists(folder + "/dead.spool"));
    QVERIFY(QFile::exists(folder + "/other.spool"));
    QVERIFY(QFile::exists(folder + "/alive.spool"));
    const QList<LedgerPoolStatus> status = ledger->status(&error);
    QCOMPARE(status.first().states.value("written"), 1);
    QCOMPARE(status.first().states.value("spoiled"), 1);
    QVERIFY(ledger->exportRecord(QDateTime(), &error).contains(",n,1,off,written"));
}

// A ledger made by the first schema is brought up to date when it is opened.
void TestLedger::firstSchemaIsUpgraded() {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "first");
        db.setDatabaseName(path());
        QVERIFY(db.open());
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
              "CREATE TABLE ledger_record (id INTEGER PRIMARY KEY AUTOINCREMENT, utc TEXT NOT "
              "NULL, time TEXT NOT NULL, host TEXT, program TEXT, version TEXT, interface TEXT, "
              "instance_id TEXT, operation TEXT, value TEXT, verification TEXT, outcome TEXT, "
              "station TEXT)"})
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase("first");
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path(), &error);
    QVERIFY2(ledger, qPrintable(error));
    QString v;
    QStringList skipped;
    QCOMPARE(ledger->reserve("n", plusOne, claim(), &v, &skipped, &error), Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("5"));
    LedgerRecordRow r = row(v);
    r.token = "once";
    QVERIFY2(ledger->written("n", v, r, &error), qPrintable(error));
    QVERIFY(ledger->addRecord(r, &error));
    QCOMPARE(ledger->exportRecord(QDateTime(), &error).count('\n'), 2);
    // Addresses in the record's form: the one written before is held, the
    // counter goes on from where it stood.
    QString holder;
    QCOMPARE(ledger->claimValue("bt-mac", "11-22-33-00-00-02", claim(), &holder, &error),
             Ledger::Hold::Held);
    QCOMPARE(
        ledger->reserve(
            "bt-mac:112233000001",
            [](const QString &m) { return m == "11-22-33-00-00-03" ? "11-22-33-00-00-04" : ""; },
            claim(), &v, &skipped, &error),
        Ledger::Take::Taken);
    QCOMPARE(v, QStringLiteral("11-22-33-00-00-03"));
    ledger.reset();
    // Opened again: already up to date.
    QVERIFY2(Ledger::open(path(), &error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
