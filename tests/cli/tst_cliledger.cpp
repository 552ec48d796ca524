// Several velquist-cli stations on one ledger, eight simulated units each,
// drawing from one address counter and one imported serial pool: every value
// on exactly one device, the pools drained exactly, one record row per
// written value, the exported record equal to what the transcripts show; and
// the same under SIGKILLs at random moments. On SQLite by default; with
// VELQUIST_LEDGER_ENGINE=postgres on a throwaway PostgreSQL server of its own.
#include "app/linewindow.h"
#include "common/testfiles.h"
#include "common/transcript.h"
#include "production/record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <unistd.h>
#include <csignal>

namespace {

constexpr int kUnits = 8;

// A PostgreSQL server in a folder of its own, on a Unix socket only.
class ThrowawayServer {
public:
    bool start(const QString &folder, QString *why) {
        bin_ = QStringLiteral("/usr/lib/postgresql/15/bin");
        if (!QFileInfo::exists(bin_ + "/initdb")) {
            *why = "no PostgreSQL 15 server programs";
            return false;
        }
        if (geteuid() != 0) {
            *why = "the server runs as the postgres user, which needs root";
            return false;
        }
        folder_ = folder;
        QDir().mkpath(folder_);
        // The server's user must reach its folder through the test's own.
        QFile::setPermissions(QFileInfo(folder_).absolutePath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                  QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                  QFile::ExeGroup);
        if (!as({"chown", "postgres:postgres", folder_}, false)) {
            *why = "cannot give the folder to the postgres user";
            return false;
        }
        if (!as({bin_ + "/initdb", "-D", folder_ + "/data", "-A", "trust", "-U", "postgres"})) {
            *why = "initdb failed";
            return false;
        }
        makeCertificates();
        // One role logs in with a password (over TCP); every other local user is trusted.
        const QString hba = folder_ + "/data/pg_hba.conf";
        if (!writeFileBytes(hba,
                            "host all clerk 127.0.0.1/32 scram-sha-256\n"
                            "host all clerk ::1/128 scram-sha-256\n" +
                                readFileBytes(hba))) {
            *why = "cannot write pg_hba.conf";
            return false;
        }
        if (!as({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/log", "-w", "-o",
                 options(), "start"})) {
            *why = QString::fromUtf8(readFileBytes(folder_ + "/log"));
            return false;
        }
        started_ = true;
        if (!as({bin_ + "/createdb", "-h", folder_, "-p", "5499", "velquist"}) ||
            !sql("CREATE ROLE clerk LOGIN PASSWORD 'k3ep-0ut' SUPERUSER")) {
            *why = "createdb failed";
            return false;
        }
        return true;
    }
    ~ThrowawayServer() {
        if (started_)
            as({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "stop"});
    }
    bool stop() {
        return as({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "fast", "-w", "stop"});
    }
    bool restart() {
        return as({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/log", "-w", "-o",
                   options(), "start"});
    }
    // Whether the server also listens on localhost with TLS, its certificate
    // (for "localhost") signed by ca.crt; other.crt is a CA that did not sign it.
    bool tls() const { return tls_; }
    QString folder() const { return folder_; }
    // Runs `sql` as `role` (the server's superuser unless given); true when
    // psql succeeded.
    bool sql(const QString &sql, const QString &role = QStringLiteral("postgres")) const {
        return as({bin_ + "/psql", "-q", "-h", folder_, "-p", "5499", "-d", "velquist", "-U", role,
                   "-v", "ON_ERROR_STOP=1", "-c", sql});
    }
    QString url(const QString &role = QStringLiteral("postgres")) const {
        return QStringLiteral("postgresql:///velquist?host=%1&port=5499&user=%2")
            .arg(folder_, role);
    }

private:
    QString options() const {
        QString o = QStringLiteral("-k %1 -p 5499 -c fsync=off").arg(folder_);
        if (!tls_)
            return o + QStringLiteral(" -c listen_addresses=''");
        return o + QStringLiteral(
                       " -c listen_addresses=localhost -c ssl=on -c ssl_cert_file=%1/server.crt "
                       "-c ssl_key_file=%1/server.key")
                       .arg(folder_);
    }
    void makeCertificates() {
        const auto openssl = [this](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(folder_);
            p.start("openssl", args);
            return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
                   p.exitCode() == 0;
        };
        const QString subject = QStringLiteral("-subj");
        tls_ = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                        "ca.key", "-out", "ca.crt", subject, "/CN=Velquist test CA"}) &&
               openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                        "other.key", "-out", "other.crt", subject, "/CN=Another CA"}) &&
               openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                        "server.csr", subject, "/CN=localhost"}) &&
               writeFileBytes(folder_ + "/san.ext", "subjectAltName=DNS:localhost\n") &&
               openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                        "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out",
                        "server.crt"}) &&
               as({"chown", "postgres:postgres", folder_ + "/server.key", folder_ + "/server.crt"},
                  false) &&
               QFile::setPermissions(folder_ + "/server.key", QFile::ReadOwner | QFile::WriteOwner);
    }
    bool tls_ = false;
    bool as(QStringList args, bool postgres = true) const {
        if (postgres)
            args = QStringList{"-u", "postgres", "--"} + args;
        const QString program = postgres ? QStringLiteral("runuser") : args.takeFirst();
        QProcess p;
        p.setWorkingDirectory(folder_);
        p.start(program, args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }
    QString bin_, folder_;
    bool started_ = false;
};

// The program under test: the velquist-cli built beside this test, or the one
// VELQUIST_CLI names (velquist-cli.exe under wine runs the cases over TCP).
QString cliProgram() {
    return qEnvironmentVariable("VELQUIST_CLI", QStringLiteral(VELQUIST_CLI));
}

QByteArray run(const QString &folder, const QStringList &args, int *status = nullptr) {
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(cliProgram(), args);
    p.waitForFinished(120000);
    if (status)
        *status = p.exitCode();
    return p.readAllStandardOutput();
}

// Every address and serial in a write frame of a transcript.
void valuesSent(const QByteArray &transcript, QStringList *macs, QStringList *serials) {
    const SentValues sent = valuesSentIn(transcript);
    *macs << sent.allMacs();
    *serials << sent.allSerials();
}

// Looks at `done` every 20 ms until it holds, for at most a minute.
bool until(const std::function<bool()> &done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// bench.json: kUnits units plugged in `together` at a time, every `stepMs`.
void writeStaggeredBench(const QTemporaryDir &dir, int together, int stepMs) {
    QByteArray bench = "{\"interfaces\": [";
    for (int i = 0; i < kUnits; ++i)
        bench += QStringLiteral("%1{\"plugInAfterMs\": %2}")
                     .arg(i ? ", " : "")
                     .arg(i / together * stepMs)
                     .toLatin1();
    writeFileBytes(dir.filePath("bench.json"), bench + "]}");
}

// `count` stations on bench.json, station s on jobS.ini with the transcript tS.txt,
// each ending after kUnits units or `duration` seconds.
QList<QProcess *> startStations(QObject *parent, const QTemporaryDir &dir, const QString &database,
                                int count, const QString &duration) {
    QList<QProcess *> stations;
    for (int s = 0; s < count; ++s) {
        auto *p = new QProcess(parent);
        p->setWorkingDirectory(dir.path());
        p->start(cliProgram(),
                 {"--simulate=bench.json", "--database", database, "--transcript",
                  QStringLiteral("t%1.txt").arg(s), "station", QStringLiteral("job%1.ini").arg(s),
                  "--exit-after", QString::number(kUnits), "--duration", duration});
        stations << p;
    }
    return stations;
}

// The values of the exported record's written rows.
QStringList writtenRows(const QString &folder, const QString &database) {
    QStringList rows;
    for (const QByteArray &line :
         run(folder, {"--database", database, "db", "export-record"}).split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() == 10 && f[9] == "written")
            rows << QString::fromLatin1(f[7]);
    }
    return rows;
}

// A TCP port on the loopback that passes a station's traffic to the
// server's socket, and can hold it: nothing passes either way and nothing is
// closed, as when the station's network cable is cut.
class HoldingProxy : public QThread {
public:
    explicit HoldingProxy(const QString &serverSocket) : serverSocket_(serverSocket) {
        start();
        ready_.acquire();
    }
    ~HoldingProxy() override {
        quit();
        wait();
    }
    quint16 port() const { return port_; }
    void hold(bool on) { held_ = on; }

protected:
    void run() override {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port_ = server.serverPort();
        QList<QPair<QTcpSocket *, QLocalSocket *>> pairs;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *client = server.nextPendingConnection()) {
                auto *upstream = new QLocalSocket(client);
                upstream->connectToServer(serverSocket_);
                pairs << qMakePair(client, upstream);
            }
        });
        QTimer pump;
        pump.setInterval(2);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            if (held_)
                return;
            for (auto it = pairs.begin(); it != pairs.end();) {
                QTcpSocket *client = it->first;
                QLocalSocket *upstream = it->second;
                if (upstream->state() == QLocalSocket::ConnectedState &&
                    client->bytesAvailable() > 0)
                    upstream->write(client->readAll());
                if (upstream->bytesAvailable() > 0)
                    client->write(upstream->readAll());
                if (client->state() == QAbstractSocket::UnconnectedState ||
                    upstream->state() == QLocalSocket::UnconnectedState) {
                    upstream->abort();
                    client->abort();
                    client->deleteLater();
                    it = pairs.erase(it);
                } else {
                    ++it;
                }
            }
        });
        pump.start();
        ready_.release();
        exec();
        for (auto &p : pairs)
            delete p.first;
    }

private:
    QString serverSocket_;
    std::atomic<quint16> port_{0};
    std::atomic<bool> held_{false};
    QSemaphore ready_;
};

}  // namespace

Q_DECLARE_METATYPE(QList<QStringList>)

class TestCliLedger : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void stationsShareOnePool_data();
    void stationsShareOnePool();
    void killedStationsNeverShareAValue();
    void serverStoppedAndStartedMidRun();
    void connectionsCutByTheServer();
    void unusableLedgerIsOneLine_data();
    void unusableLedgerIsOneLine();
    void serialRangeIntoAPool_data();
    void serialRangeIntoAPool();
    void passwordFromTheEnvironment_data();
    void passwordFromTheEnvironment();
    void serverCertificateIsChecked_data();
    void serverCertificateIsChecked();
    void singleCommandsKeepToTheLedger_data();
    void singleCommandsKeepToTheLedger();
    void lastingFaultEndsTheStation_data();
    void lastingFaultEndsTheStation();
    void twoStationsOf64PortsShareAServer();
    void oneStationsCutNetworkStallsNoOther();
    void ledgerTyposAreRefused_data();
    void ledgerTyposAreRefused();
    void dbCommandsStopOnSignals_data();
    void dbCommandsStopOnSignals();
    void importStoppedAtRandomIsWholeOrNothing();
    void threeStationsOnTheLine();
    void stationRoleCannotRewriteHistory_data();
    void stationRoleCannotRewriteHistory();
    void initChecksAStationRole_data();
    void initChecksAStationRole();

private:
    QString prepare(QTemporaryDir &dir, int stations, int serialsPerStation);
    QString freshDatabase(QTemporaryDir &dir);

    QTemporaryDir serverDir_;
    std::unique_ptr<ThrowawayServer> server_;
    QString database_;
    int databases_ = 0;
};

void TestCliLedger::initTestCase() {
    if (qEnvironmentVariable("VELQUIST_LEDGER_ENGINE") == QLatin1String("postgres")) {
        server_ = std::make_unique<ThrowawayServer>();
        QString why;
        if (!server_->start(serverDir_.filePath("pg"), &why))
            QSKIP(qPrintable("no PostgreSQL server: " + why));
    }
}

// A ledger with nothing in it: a new SQLite file in `dir`, or the server's
// database emptied; returns its --database value.
QString TestCliLedger::freshDatabase(QTemporaryDir &dir) {
    QString database = dir.filePath("ledger.db");
    if (server_) {
        database = server_->url();
        // One server for the whole test: each case starts from empty tables.
        QProcess psql;
        psql.start("runuser", {"-u", "postgres", "--", "psql", "-q", "-h",
                               serverDir_.filePath("pg"), "-p", "5499", "-d", "velquist", "-c",
                               "DROP TABLE IF EXISTS ledger_meta, ledger_values, ledger_counters, "
                               "ledger_record, ledger_units, ledger_stations"});
        psql.waitForFinished(60000);
    }
    return database;
}

// A fresh ledger (a new SQLite file, or the server's database emptied) with
// the serial pool imported; returns the folder's --database value.
QString TestCliLedger::prepare(QTemporaryDir &dir, int stations, int serialsPerStation) {
    const QString database = freshDatabase(dir);
    QByteArray serials;
    for (int i = 0; i < stations * serialsPerStation; ++i)
        serials += QStringLiteral("LS%1\n").arg(i, 10, 10, QLatin1Char('0')).toLatin1();
    writeFileBytes(dir.filePath("serials.txt"), serials);
    QByteArray bench = "{\"interfaces\": [{}";
    for (int i = 1; i < kUnits; ++i)
        bench += ", {}";
    writeFileBytes(dir.filePath("bench.json"), bench + "]}");
    for (int s = 0; s < stations; ++s) {
        // Each station has its own copy of the job.
        writeFileBytes(dir.filePath(QStringLiteral("job%1.ini").arg(s)),
                       "[job]\nsteps = bt-mac, sn\nrecord = record.csv\n"
                       "[bt-mac]\nstart = 11-22-33-00-00-00\n[sn]\npool = serials\n");
    }
    run(dir.path(), {"--database", database, "db", "import-list", "serials", "serials.txt"});
    return database;
}

void TestCliLedger::stationsShareOnePool_data() {
    QTest::addColumn<int>("stations");
    QTest::newRow("two stations") << 2;
    QTest::newRow("four stations") << 4;
}

void TestCliLedger::stationsShareOnePool() {
    QFETCH(int, stations);
    QTemporaryDir dir;
    const QString database = prepare(dir, stations, kUnits);
    QList<QProcess *> running;
    for (int s = 0; s < stations; ++s) {
        auto *p = new QProcess(this);
        p->setWorkingDirectory(dir.path());
        p->start(cliProgram(),
                 {"--simulate=bench.json", "--database", database, "--transcript",
                  QStringLiteral("t%1.txt").arg(s), "station", QStringLiteral("job%1.ini").arg(s),
                  "--exit-after", QString::number(kUnits)});
        running << p;
    }
    for (QProcess *p : running) {
        QVERIFY(p->waitForFinished(180000));
        QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
        delete p;
    }
    QStringList macs, serials;
    for (int s = 0; s < stations; ++s)
        valuesSent(readFileBytes(dir.filePath(QStringLiteral("t%1.txt").arg(s))), &macs, &serials);
    // Every value on exactly one device, the serial pool drained exactly.
    QCOMPARE(macs.size(), stations * kUnits);
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(serials.size(), stations * kUnits);
    QSet<QString> pool;
    for (const QByteArray &l : readFileBytes(dir.filePath("serials.txt")).split('\n'))
        if (!l.isEmpty())
            pool << QString::fromLatin1(l);
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()), pool);
    // One address counter for every copy of the job: consecutive addresses.
    QStringList sorted = macs;
    sorted.sort();
    QCOMPARE(sorted.first(), QStringLiteral("11-22-33-00-00-00"));
    QCOMPARE(sorted.last(), QStringLiteral("11-22-33-00-00-%1")
                                .arg(stations * kUnits - 1, 2, 16, QLatin1Char('0'))
                                .toUpper());

    // The exported record: one written row per value, as the transcripts show.
    const QByteArray csv = run(dir.path(), {"--database", database, "db", "export-record"});
    QStringList rowMacs, rowSerials;
    for (const QByteArray &line : csv.split('\n').mid(1)) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() != 10 || f[9] != "written")
            continue;
        (f[6] == "bt-mac" ? rowMacs : rowSerials) << QString::fromLatin1(f[7]);
    }
    rowMacs.sort();
    QCOMPARE(rowMacs, sorted);
    QStringList sortedSerials = serials;
    sortedSerials.sort();
    rowSerials.sort();
    QCOMPARE(rowSerials, sortedSerials);
    // And the pools as the ledger tells them.
    int free = -1, written = -1;
    for (const QByteArray &line :
         run(dir.path(), {"--json", "--database", database, "db", "status"}).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("pool") == "serials") {
            free = o.value("free").toInt();
            written = o.value("written").toInt();
        }
    }
    QCOMPARE(free, 0);
    QCOMPARE(written, stations * kUnits);
}

// Four stations killed (SIGKILL) at random moments and started again until
// the serial pool is drained: no value on two devices; whatever a transcript
// shows sent is written with its record row or spoiled and listed.
void TestCliLedger::killedStationsNeverShareAValue() {
    const int kills = qEnvironmentVariableIntValue("VELQUIST_KILLS") > 0
                          ? qEnvironmentVariableIntValue("VELQUIST_KILLS")
                          : 16;
    constexpr int kStations = 4;
    QTemporaryDir dir;
    const QString database = prepare(dir, kStations, kills * 2 / kStations + kUnits);
    QRandomGenerator random(1216);
    int killed = 0, runs = 0;
    QVector<QProcess *> stations(kStations, nullptr);
    const auto startStation = [&](int s) {
        auto *p = new QProcess(this);
        p->setWorkingDirectory(dir.path());
        p->start(cliProgram(),
                 {"--simulate=bench.json", "--database", database, "--transcript",
                  QStringLiteral("t%1-%2.txt").arg(s).arg(runs++), "station",
                  QStringLiteral("job%1.ini").arg(s), "--exit-after", QString::number(kUnits)});
        p->waitForStarted();
        stations[s] = p;
    };
    for (int s = 0; s < kStations; ++s)
        startStation(s);
    while (killed < kills) {
        QThread::msleep(random.bounded(50, 400));
        const int s = int(random.bounded(kStations));
        QProcess *p = stations[s];
        if (p->state() == QProcess::Running) {
            p->kill();
            ++killed;
        }
        p->waitForFinished(60000);
        delete p;
        startStation(s);
    }
    // The last runs finish undisturbed (each programs its bench once more).
    for (QProcess *p : stations) {
        QVERIFY(p->waitForFinished(180000));
        delete p;
    }

    QStringList macs, serials;
    for (const QString &t : QDir(dir.path()).entryList({"t*.txt"}))
        valuesSent(readFileBytes(dir.filePath(t)), &macs, &serials);
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()).size(), serials.size());

    QSet<QString> settled;
    for (const QByteArray &line :
         run(dir.path(), {"--database", database, "db", "export-record"}).split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() == 10 && f[9] == "written")
            settled << QString::fromLatin1(f[7]).remove(QLatin1Char('-'));
    }
    int spoiled = 0;
    for (const QByteArray &line :
         run(dir.path(), {"--json", "--database", database, "db", "spoiled"}).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains("value")) {
            settled << o.value("value").toString().remove(QLatin1Char('-'));
            ++spoiled;
        }
    }
    // (Addresses compared by their digits: the transcript's have no dashes.)
    for (QString v : macs + serials)
        QVERIFY2(settled.contains(v.remove(QLatin1Char('-'))), qPrintable(v));
    // The last runs settled every leftover, however their starts met.
    for (const QByteArray &line :
         run(dir.path(), {"--json", "--database", database, "db", "status"}).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains("pool"))
            QVERIFY2(o.value("reserved").toInt() == 0, line.constData());
    }
    qInfo("%d kills over %d runs: %d addresses and %d serials sent, %d values spoiled", killed,
          runs, int(macs.size()), int(serials.size()), spoiled);
}

// PostgreSQL stopped and started again while two stations program units
// plugged in one after the other: the stations wait and go on by
// themselves; every unit is programmed once, with one record row per value.
void TestCliLedger::serverStoppedAndStartedMidRun() {
    if (!server_)
        QSKIP("PostgreSQL only");
    QTemporaryDir dir;
    const QString database = prepare(dir, 2, kUnits);
    writeStaggeredBench(dir, 2, 1200);
    const QList<QProcess *> stations = startStations(this, dir, database, 2, "60");
    // The server stops once both stations wrote a value, and starts again
    // once a station says it is away.
    QVERIFY(until([&] {
        QStringList macs, serials;
        for (int s = 0; s < 2; ++s) {
            QStringList m;
            valuesSent(readFileBytes(dir.filePath(QStringLiteral("t%1.txt").arg(s))), &m, &serials);
            if (m.isEmpty())
                return false;
        }
        return true;
    }));
    QVERIFY(server_->stop());
    QString errors;
    QVERIFY(until([&] {
        for (QProcess *p : stations) {
            p->waitForReadyRead(10);
            errors += QString::fromUtf8(p->readAllStandardError());
        }
        return errors.contains("database unreachable");
    }));
    QVERIFY(server_->restart());
    for (QProcess *p : stations) {
        QVERIFY(p->waitForFinished(120000));
        errors += QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitCode() == 0, qPrintable(errors));
        delete p;
    }
    QVERIFY2(errors.contains("database unreachable") && errors.contains("reachable again"),
             qPrintable(errors));
    QStringList macs, serials;
    for (int s = 0; s < 2; ++s)
        valuesSent(readFileBytes(dir.filePath(QStringLiteral("t%1.txt").arg(s))), &macs, &serials);
    QCOMPARE(macs.size(), 2 * kUnits);
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()).size(), 2 * kUnits);
    // One row per value: none lost, none doubled by a repeated commit.
    const QStringList rows = writtenRows(dir.path(), database);
    QCOMPARE(rows.size(), 4 * kUnits);
    QCOMPARE(QSet<QString>(rows.cbegin(), rows.cend()).size(), rows.size());
}

// The server ends the stations' connections again and again while they run
// (as an administrator's pg_terminate_backend or a failover does), so some
// fall in the middle of a COMMIT: the stations reconnect and go on, no value
// goes to two devices, and no record row is lost or doubled.
void TestCliLedger::connectionsCutByTheServer() {
    if (!server_)
        QSKIP("PostgreSQL only");
    QTemporaryDir dir;
    const QString database = prepare(dir, 2, kUnits);
    // Units plugged in one after another over a few seconds, so that the cuts
    // meet reservations and commits all along.
    writeStaggeredBench(dir, 1, 500);
    const QList<QProcess *> stations = startStations(this, dir, database, 2, "90");
    int cuts = 0;
    while (stations[0]->state() != QProcess::NotRunning ||
           stations[1]->state() != QProcess::NotRunning) {
        cuts += server_->sql(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
            "datname = 'velquist' AND pid <> pg_backend_pid()");
        QThread::msleep(QRandomGenerator::global()->bounded(20, 120));
        for (QProcess *p : stations)
            p->waitForFinished(0);
    }
    QString errors;
    for (QProcess *p : stations) {
        errors += QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, qPrintable(errors));
        delete p;
    }
    qInfo("%d rounds of cut connections; the stations said %d times that the ledger was away", cuts,
          int(errors.count(QStringLiteral("database unreachable"))));
    QStringList macs, serials;
    for (int s = 0; s < 2; ++s)
        valuesSent(readFileBytes(dir.filePath(QStringLiteral("t%1.txt").arg(s))), &macs, &serials);
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()).size(), serials.size());
    const QStringList rows = writtenRows(dir.path(), database);
    // Every unit passed, each value once in the record.
    QCOMPARE(rows.size(), 4 * kUnits);
    QCOMPARE(QSet<QString>(rows.cbegin(), rows.cend()).size(), rows.size());
}

void TestCliLedger::unusableLedgerIsOneLine_data() {
    QTest::addColumn<QString>("ledger");  // "fresh": this run's; else a setup of the row's
    QTest::addColumn<QByteArray>("job");
    QTest::addColumn<QByteArray>("said");
    const QByteArray job =
        "[job]\nsteps = bt-mac, sn\n[bt-mac]\nstart = 11-22-33-00-00-01\n"
        "[sn]\npool = serials\n";
    QTest::newRow("not a ledger") << "text" << job << QByteArray("not a ledger");
    QTest::newRow("a newer schema") << "newer" << job << QByteArray("newer than this program");
    QTest::newRow("server down") << "postgresql://postgres@127.0.0.1:1/velquist" << job
                                 << QByteArray("127.0.0.1");
    QTest::newRow("no such pool") << "fresh" << job << QByteArray("the ledger has no pool serials");
    QTest::newRow("an empty pool")
        << "fresh" << QByteArray(job).replace("pool = serials", "list = used.txt")
        << QByteArray("used.txt has no serial left");
}

// A ledger the station cannot use: one line naming the cause, exit 69, and
// not one report sent.
void TestCliLedger::unusableLedgerIsOneLine() {
    QFETCH(QString, ledger);
    QFETCH(QByteArray, job);
    QFETCH(QByteArray, said);
    QTemporaryDir dir;
    QString database = ledger;
    if (ledger == "fresh") {
        database = freshDatabase(dir);
    } else if (ledger == "text") {
        database = dir.filePath("notes.txt");
        QVERIFY(writeFileBytes(database, "not a ledger\n"));
    } else if (ledger == "newer") {
        database = dir.filePath("newer.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "newer");
            db.setDatabaseName(database);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE TABLE ledger_meta (key TEXT PRIMARY KEY, value TEXT)"));
            QVERIFY(q.exec("INSERT INTO ledger_meta VALUES ('schema', '99')"));
            db.close();
        }
        QSqlDatabase::removeDatabase("newer");
    }
    // A list whose only serial a single command wrote before.
    QVERIFY(writeFileBytes(dir.filePath("used.txt"), "SN0000000001\n"));
    QVERIFY(writeFileBytes(dir.filePath("one.json"), "{\"interfaces\": [{}]}"));
    if (ledger == "fresh") {
        int code = -1;
        run(dir.path(), {"--simulate=one.json", "--database", database, "sn", "SN0000000001"},
            &code);
        QCOMPARE(code, 0);
    }
    QVERIFY(writeFileBytes(dir.filePath("job.ini"), job));
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(cliProgram(), {"--simulate=one.json", "--database", database, "--transcript", "t.txt",
                           "station", "job.ini", "--exit-after", "1"});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == 69, err.constData());
    // The cause is the last line (before it, the list's serials the ledger has seen).
    const QList<QByteArray> lines = err.trimmed().split('\n');
    QVERIFY2(lines.last().contains(said), err.constData());
    for (const QByteArray &l : lines.mid(0, lines.size() - 1))
        QVERIFY2(l.contains("not used"), err.constData());
    QVERIFY(readFileBytes(dir.filePath("t.txt")).isEmpty());
}

void TestCliLedger::serialRangeIntoAPool_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<int>("free");  // the pool's free serials afterwards
    // SN0000000005 to ...07 are in the pool already (from the list below).
    QTest::newRow("a range") << "SN0000000010"
                             << "SN0000000013" << 0 << QByteArray("4 serials added, 0 repeats")
                             << 7;
    QTest::newRow("over the half's end")
        << "SN00000000FE"
        << "SN0000000101" << 0 << QByteArray("4 serials added") << 7;
    QTest::newRow("overlapping the pool")
        << "SN0000000004"
        << "SN0000000006" << 0 << QByteArray("1 serials added") << 4;
    QTest::newRow("one serial") << "SN0000000020"
                                << "SN0000000020" << 0 << QByteArray("1 serials added") << 4;
    QTest::newRow("backwards") << "SN0000000013"
                               << "SN0000000010" << 64 << QByteArray("comes before it") << 3;
    QTest::newRow("far backwards, not counted")
        << "FFFFFFFFFFFF"
        << "000000000000" << 64 << QByteArray("comes before it") << 3;
    QTest::newRow("more than one range takes") << "SN0000000000"
                                               << "SN0000FFFFFF" << 64
                                               << QByteArray(
                                                      "16777216 serials counted in "
                                                      "hexadecimal, more than")
                                               << 3;
    QTest::newRow("wrong length") << "SN01"
                                  << "SN0000000010" << 64 << QByteArray("has 4 characters") << 3;
    // Digits only: hexadecimal would pass through …00A0 (256 serials), decimal
    // would not (100); which one is meant is asked, never guessed.
    QTest::newRow("digits, counting unsaid") << "SN0000000001"
                                             << "SN0000000100" << 64
                                             << QByteArray(
                                                    "256 serials counted in hexadecimal, "
                                                    "as the SN counter counts (…9, …A), or "
                                                    "100 counted in decimal")
                                             << 3;
    QTest::newRow("digits, --decimal") << "SN0000000001 --decimal"
                                       << "SN0000000100" << 0
                                       << QByteArray(
                                              "100 serials counted in decimal: "
                                              "SN0000000001, SN0000000002 … SN0000000100")
                                       << 100;
    QTest::newRow("digits, --hex") << "SN0000000001 --hex"
                                   << "SN0000000100" << 0
                                   << QByteArray(
                                          "256 serials counted in hexadecimal, as the SN "
                                          "counter counts: SN0000000001, SN0000000002 … "
                                          "SN0000000100")
                                   << 256;
    QTest::newRow("decimal, the prefix differs") << "SN0000000001 --decimal"
                                                 << "SM0000000100" << 64
                                                 << QByteArray(
                                                        "do not differ only in their "
                                                        "trailing digits")
                                                 << 3;
    QTest::newRow("past the low half, hexadecimal") << "001000FFFFFE"
                                                    << "001001000002" << 0
                                                    << QByteArray(
                                                           "4 serials counted in "
                                                           "hexadecimal, as the SN counter "
                                                           "counts: 001000FFFFFE, "
                                                           "001000FFFFFF … 001001000002")
                                                    << 7;
}

// db add-range: the serials from FIRST to LAST, counted as the SN counter
// counts, into a list pool; what the ledger holds already is not added again.
void TestCliLedger::serialRangeIntoAPool() {
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    QFETCH(int, free);
    QTemporaryDir dir;
    const QString database = freshDatabase(dir);
    QVERIFY(writeFileBytes(dir.filePath("list.txt"), "SN0000000005\nSN0000000006\nSN0000000007\n"));
    int code = -1;
    run(dir.path(), {"--database", database, "db", "import-list", "serials", "list.txt"}, &code);
    QCOMPARE(code, 0);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    // FIRST may carry an option after it.
    p.start(cliProgram(), QStringList{"--database", database, "db", "add-range", "serials"}
                              << first.split(' ') << last);
    QVERIFY(p.waitForFinished(60000));
    const QByteArray output = p.readAll();
    QVERIFY2(p.exitCode() == status, output.constData());
    QVERIFY2(output.contains(said), output.constData());
    // A refused range adds nothing; a counted one adds what it said.
    const QByteArray status_ = run(dir.path(), {"--database", database, "db", "status"});
    QVERIFY2(status_.contains(QStringLiteral("serials (sn): %1 free").arg(free).toUtf8()),
             status_.constData());
}

void TestCliLedger::passwordFromTheEnvironment_data() {
    QTest::addColumn<QString>("password");  // PGPASSWORD
    QTest::addColumn<int>("status");
    QTest::newRow("right password") << "k3ep-0ut" << 0;
    QTest::newRow("wrong password") << "guess3d" << 69;
    QTest::newRow("no password") << "" << 69;
}

// A password comes from libpq's places (here PGPASSWORD), never from the
// command line, and appears nowhere: not in the output, the transcript, the
// record or the ledger's files.
void TestCliLedger::passwordFromTheEnvironment() {
    if (!server_)
        QSKIP("PostgreSQL only");
    if (!server_->tls())
        QSKIP("the server listens on TCP only with its certificates (openssl)");
    QFETCH(QString, password);
    QFETCH(int, status);
    QTemporaryDir dir;
    freshDatabase(dir);
    QVERIFY(writeFileBytes(dir.filePath("bench.json"), "{\"interfaces\": [{}]}"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps = bt-mac\nrecord = record.csv\n"
                           "[bt-mac]\nstart = 11-22-33-00-00-01\n"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PGPASSWORD", password);
    env.insert("PGPASSFILE", dir.filePath("none"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cliProgram(), {"--simulate=bench.json", "--database",
                           "postgresql://clerk@127.0.0.1:5499/velquist?sslmode=require",
                           "--transcript", "t.txt", "station", "job.ini", "--exit-after", "1"});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray output = p.readAll();
    // (What the program said, the end of it: QtTest cuts a long message.)
    QVERIFY2(p.exitCode() == status, output.right(900).constData());
    if (status != 0)
        QVERIFY2(output.contains("password"), output.constData());
    QCOMPARE(readFileBytes(dir.filePath("t.txt")).isEmpty(), status != 0);
    if (!password.isEmpty()) {
        QVERIFY(!output.contains(password.toUtf8()));
        for (const QString &f : QDir(dir.path()).entryList(QDir::Files))
            QVERIFY2(!readFileBytes(dir.filePath(f)).contains(password.toUtf8()), qPrintable(f));
    }
}

void TestCliLedger::serverCertificateIsChecked_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("rootCertificate");
    QTest::addColumn<int>("status");
    QTest::newRow("the server's CA") << "localhost"
                                     << "ca.crt" << 0;
    QTest::newRow("another CA") << "localhost"
                                << "other.crt" << 69;
    // The certificate is for "localhost", not for the address.
    QTest::newRow("another name") << "127.0.0.1"
                                  << "ca.crt" << 69;
}

// sslmode=verify-full: the station talks to the server only when its
// certificate is signed by the CA named and made out to the host named.
void TestCliLedger::serverCertificateIsChecked() {
    if (!server_)
        QSKIP("PostgreSQL only");
    if (!server_->tls())
        QSKIP("no certificates (openssl)");
    QFETCH(QString, host);
    QFETCH(QString, rootCertificate);
    QFETCH(int, status);
    QTemporaryDir dir;
    freshDatabase(dir);
    QVERIFY(writeFileBytes(dir.filePath("bench.json"), "{\"interfaces\": [{}]}"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-00-00-01\n"));
    const QString url =
        QStringLiteral("postgresql://postgres@%1:5499/velquist?sslmode=verify-full&sslrootcert=%2")
            .arg(host, server_->folder() + "/" + rootCertificate);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(cliProgram(), {"--simulate=bench.json", "--database", url, "--transcript", "t.txt",
                           "station", "job.ini", "--exit-after", "1"});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == status, err.right(900).constData());
    // Refused: one line naming the ledger, nothing sent.
    if (status != 0) {
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.contains("certificate") || err.contains("verify"), err.constData());
        QVERIFY(readFileBytes(dir.filePath("t.txt")).isEmpty());
    }
}

void TestCliLedger::singleCommandsKeepToTheLedger_data() {
    QTest::addColumn<QByteArray>("list");            // list.txt at the start
    QTest::addColumn<QList<QStringList>>("before");  // run first, on a bench of two
    QTest::addColumn<QByteArray>("listNow");         // list.txt then ("": as it is)
    QTest::addColumn<QStringList>("args");           // the command, on a bench of three
    QTest::addColumn<QString>("database");           // "": a fresh ledger; else a file of text
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("sent");  // the values it sent, in any order
    QTest::addColumn<QByteArray>("said");   // a part of its output

    const QByteArray three = "SN0000000001\nSN0000000002\nSN0000000003\n";
    QTest::newRow("counter steps past a station's values")
        << QByteArray() << QList<QStringList>{{"station", "job.ini", "--exit-after", "2"}}
        << QByteArray() << QStringList{"bt-mac", "11-22-33-00-00-00", "--increment"} << "" << 0
        << QStringList{"11-22-33-00-00-00", "11-22-33-00-00-03", "11-22-33-00-00-04"}
        << QByteArray("11-22-33-00-00-01 was given out before (written; record: ");
    QTest::newRow("one typed address, three devices")
        << QByteArray() << QList<QStringList>{} << QByteArray()
        << QStringList{"bt-mac", "11-22-33-00-00-07"} << "" << 1 << QStringList{"11-22-33-00-00-07"}
        << QByteArray("; nothing was sent");
    QTest::newRow("typed address written before")
        << QByteArray() << QList<QStringList>{{"bt-mac", "11-22-33-00-00-07"}} << QByteArray()
        << QStringList{"bt-mac", "11-22-33-00-00-07"} << "" << 1 << QStringList{}
        << QByteArray("11-22-33-00-00-07 was given out before");
    QTest::newRow("list with a repeated line")
        << QByteArray("SN0000000001\nSN0000000002\nSN0000000001\nSN0000000003\n")
        << QList<QStringList>{} << QByteArray() << QStringList{"sn", "--list", "list.txt"} << ""
        << 0 << QStringList{"SN0000000001", "SN0000000002", "SN0000000003"}
        << QByteArray("SN0000000001 was given out before");
    QTest::newRow("list restored from a backup")
        << three << QList<QStringList>{{"sn", "--list", "list.txt"}} << three
        << QStringList{"sn", "--list", "list.txt"} << "" << 1 << QStringList{"SN0000000003"}
        << QByteArray("SN0000000002 was given out before");
    QTest::newRow("one name for every device")
        << QByteArray() << QList<QStringList>{{"bt-name", "Velquist"}} << QByteArray()
        << QStringList{"bt-name", "Velquist"} << "" << 0
        << QStringList{"Velquist", "Velquist", "Velquist"} << QByteArray();
    QTest::newRow("counted names")
        << QByteArray() << QList<QStringList>{{"bt-name", "Dev01", "--increment"}} << QByteArray()
        << QStringList{"bt-name", "Dev01", "--increment"} << "" << 0
        << QStringList{"Dev0100002", "Dev0100003", "Dev0100004"}
        << QByteArray("Dev0100001 was given out before");
    QTest::newRow("not a ledger") << QByteArray() << QList<QStringList>{} << QByteArray()
                                  << QStringList{"bt-mac", "11-22-33-00-00-00", "--increment"}
                                  << "notes.txt" << 69 << QStringList{}
                                  << QByteArray("notes.txt cannot be used: ");
}

// A single command with a ledger named: nothing it sends was given out before,
// whoever gave it (a station, an earlier command, a repeated or restored list).
void TestCliLedger::singleCommandsKeepToTheLedger() {
    QFETCH(QByteArray, list);
    QFETCH(QList<QStringList>, before);
    QFETCH(QByteArray, listNow);
    QFETCH(QStringList, args);
    QFETCH(QString, database);
    QFETCH(int, status);
    QFETCH(QStringList, sent);
    QFETCH(QByteArray, said);

    QTemporaryDir dir;
    QString ledger = freshDatabase(dir);
    if (!database.isEmpty()) {
        ledger = dir.filePath(database);
        QVERIFY(writeFileBytes(ledger, "not a ledger\n"));
    }
    QVERIFY(writeFileBytes(dir.filePath("bench2.json"), "{\"interfaces\": [{}, {}]}"));
    QVERIFY(writeFileBytes(dir.filePath("bench3.json"), "{\"interfaces\": [{}, {}, {}]}"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps = bt-mac\nrecord = record.csv\n"
                           "[bt-mac]\nstart = 11-22-33-00-00-01\n"));
    if (!list.isEmpty())
        QVERIFY(writeFileBytes(dir.filePath("list.txt"), list));
    for (const QStringList &b : before)
        run(dir.path(), QStringList{"--simulate=bench2.json", "--database", ledger} + b);
    if (!listNow.isEmpty())
        QVERIFY(writeFileBytes(dir.filePath("list.txt"), listNow));

    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cliProgram(),
            QStringList{"--simulate=bench3.json", "--database", ledger, "--transcript", "t.txt"} +
                args);
    QVERIFY(p.waitForFinished(120000));
    const QByteArray output = p.readAll();
    QVERIFY2(p.exitCode() == status, output.constData());
    QVERIFY2(output.contains(said), output.constData());
    QStringList macs, values;
    valuesSent(readFileBytes(dir.filePath("t.txt")), &macs, &values);
    values << macs;
    values.sort();
    sent.sort();
    QCOMPARE(values, sent);
}

void TestCliLedger::lastingFaultEndsTheStation_data() {
    QTest::addColumn<QString>(
        "setup");  // shell, in a mount namespace of its own, before the station
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("a read-only mount")
        << "mount --bind ledger ledger && mount -o remount,bind,ro ledger"
        << QByteArray("is on a read-only file system");
    QTest::newRow("a full disk")
        << "mount -t tmpfs -o size=512k tmpfs ledger && $CLI --simulate=one.json --database "
           "ledger/ledger.db station job.ini --exit-after 1 >/dev/null 2>&1 && "
           "(dd if=/dev/zero of=ledger/filler bs=4k 2>/dev/null; true)"
        << QByteArray("no space is left on the disk of");
}

// A ledger that answers and says no (read-only, a full disk) ends the
// station at once with one line naming the ledger and the cause: no waiting
// "until it answers", no second try, no report sent.
void TestCliLedger::lastingFaultEndsTheStation() {
    QFETCH(QString, setup);
    QFETCH(QByteArray, said);
    if (server_)
        QSKIP("SQLite only");
    if (QProcess::execute("unshare", {"--mount", "true"}) != 0)
        QSKIP("no mount namespaces here (needs root)");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("ledger"));
    QVERIFY(writeFileBytes(dir.filePath("one.json"), "{\"interfaces\": [{}]}"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-00-00-01\n"));
    // The ledger with its pool, made before the fault.
    int code = -1;
    run(dir.path(),
        {"--simulate=one.json", "--database", "ledger/ledger.db", "station", "job.ini",
         "--exit-after", "1"},
        &code);
    QCOMPARE(code, 0);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CLI", cliProgram());
    p.setProcessEnvironment(env);
    p.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                        setup + " && exec \"$CLI\" --simulate=one.json --database "
                                "ledger/ledger.db --transcript t.txt station job.ini "
                                "--exit-after 2"});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == 69, err.constData());
    QVERIFY2(clock.elapsed() < 20000, err.constData());  // not waited on
    const QList<QByteArray> lines = err.trimmed().split('\n');
    QVERIFY2(lines.last().contains("ledger.db") && lines.last().contains(said), err.constData());
    QVERIFY2(!err.contains("reachable again") && !err.contains("not a ledger"), err.constData());
    QStringList macs, serials;
    valuesSent(readFileBytes(dir.filePath("t.txt")), &macs, &serials);
    QCOMPARE(macs, QStringList());
}

// Two stations of 64 ports each on one server with its default 100
// connection slots: each keeps a few connections, not one per port, so both
// program every unit.
void TestCliLedger::twoStationsOf64PortsShareAServer() {
    if (!server_)
        QSKIP("PostgreSQL only");
    constexpr int kPorts = 64;
    QTemporaryDir dir;
    const QString database = prepare(dir, 2, kPorts);
    QByteArray bench = "{\"interfaces\": [{}";
    for (int i = 1; i < kPorts; ++i)
        bench += ", {}";
    QVERIFY(writeFileBytes(dir.filePath("bench64.json"), bench + "]}"));
    QList<QProcess *> stations;
    for (int s = 0; s < 2; ++s) {
        auto *p = new QProcess(this);
        p->setWorkingDirectory(dir.path());
        p->start(cliProgram(),
                 {"--simulate=bench64.json", "--database", database, "--transcript",
                  QStringLiteral("t%1.txt").arg(s), "station", QStringLiteral("job%1.ini").arg(s),
                  "--exit-after", QString::number(kPorts), "--duration", "120"});
        stations << p;
    }
    QString errors;
    for (QProcess *p : stations) {
        QVERIFY(p->waitForFinished(180000));
        errors += QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, qPrintable(errors));
        delete p;
    }
    QVERIFY2(!errors.contains("too many clients"), qPrintable(errors));
    QStringList macs, serials;
    for (int s = 0; s < 2; ++s)
        valuesSent(readFileBytes(dir.filePath(QStringLiteral("t%1.txt").arg(s))), &macs, &serials);
    QCOMPARE(macs.size(), 2 * kPorts);
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()).size(), serials.size());
    QCOMPARE(writtenRows(dir.path(), database).size(), 4 * kPorts);
}

// Station A's network is cut for 13 s while both stations take values from
// the same pools. A holds no lock across a round trip, so B goes on as if
// nothing happened; A waits, keeps what it could not put in, and finishes
// once its network is back. Every value once.
void TestCliLedger::oneStationsCutNetworkStallsNoOther() {
    if (!server_)
        QSKIP("PostgreSQL only");
    QTemporaryDir dir;
    const QString direct = prepare(dir, 2, kUnits);
    // Units come one every 400 ms, so that the cut meets reservations and commits.
    writeStaggeredBench(dir, 1, 400);
    HoldingProxy proxy(serverDir_.filePath("pg/.s.PGSQL.5499"));
    const QString throughProxy =
        QStringLiteral("postgresql://postgres@127.0.0.1:%1/velquist").arg(proxy.port());
    QList<QProcess *> stations;
    const QStringList databases{throughProxy, direct};
    for (int s = 0; s < 2; ++s) {
        auto *p = new QProcess(this);
        p->setWorkingDirectory(dir.path());
        p->start(cliProgram(),
                 {"--simulate=bench.json", "--database", databases[s], "--transcript",
                  QStringLiteral("t%1.txt").arg(s), "station", QStringLiteral("job%1.ini").arg(s),
                  "--exit-after", QString::number(kUnits), "--duration", "120"});
        stations << p;
    }
    QVERIFY(stations[0]->waitForStarted() && stations[1]->waitForStarted());
    QElapsedTimer clock;
    clock.start();
    // Once A wrote its first value, its cable is cut.
    QVERIFY(until([&] {
        QStringList macs, serials;
        valuesSent(readFileBytes(dir.filePath("t0.txt")), &macs, &serials);
        return !macs.isEmpty();
    }));
    const qint64 cutAt = clock.elapsed();
    proxy.hold(true);
    const bool bFinished = stations[1]->waitForFinished(30000);
    const qint64 bTook = clock.elapsed();
    const qint64 cutFor = 13000 - (clock.elapsed() - cutAt);
    if (cutFor > 0)
        QThread::msleep(cutFor);
    proxy.hold(false);
    QVERIFY(stations[0]->waitForFinished(120000));
    QString errors;
    for (QProcess *p : stations) {
        errors += QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, qPrintable(errors));
    }
    qInfo("station B finished in %lld ms while A's network was cut", bTook);
    // B's eight units take about 3 s by themselves; the lock timeout is 5 s.
    QVERIFY2(bFinished && bTook < 3000 + 5000 + 2000,
             qPrintable(QStringLiteral("B took %1 ms").arg(bTook) + errors));
    qDeleteAll(stations);
    QStringList macs, serials;
    for (int s = 0; s < 2; ++s)
        valuesSent(readFileBytes(dir.filePath(QStringLiteral("t%1.txt").arg(s))), &macs, &serials);
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()).size(), serials.size());
    const QStringList rows = writtenRows(dir.path(), direct);
    QCOMPARE(rows.size(), 4 * kUnits);
}

void TestCliLedger::ledgerTyposAreRefused_data() {
    QTest::addColumn<QString>("database");  // --database ("" for none)
    QTest::addColumn<QByteArray>("pool");   // the job's [pool] database ("" for none)
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("pgsql://") << "pgsql://st:s3cret@db/velquist" << QByteArray() << 64
                              << QByteArray("unknown scheme 'pgsql:'");
    QTest::newRow("postgresql:/") << "postgresql:/st:s3cret@db/velquist" << QByteArray() << 64
                                  << QByteArray("is not a server address");
    QTest::newRow("postgresql//") << "postgresql//st:s3cret@db/velquist" << QByteArray() << 64
                                  << QByteArray("without its ':'");
    QTest::newRow("a leading space")
        << " ledger.db" << QByteArray() << 64 << QByteArray("begins or ends with a space");
    QTest::newRow("the job's relative path") << "" << QByteArray("ledger.db") << 65
                                             << QByteArray(
                                                    "[pool] database: 'ledger.db' is a "
                                                    "relative path");
    QTest::newRow("the job's typo")
        << "" << QByteArray("pgsql://st:s3cret@db/velquist") << 65 << QByteArray("unknown scheme");
}

// A ledger's location with a typo is refused before anything is made of it:
// no file named after it, no device contacted, no password shown.
void TestCliLedger::ledgerTyposAreRefused() {
    QFETCH(QString, database);
    QFETCH(QByteArray, pool);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    if (server_)
        QSKIP("the same on either engine");
    QTemporaryDir dir;
    QVERIFY(writeFileBytes(dir.filePath("one.json"), "{\"interfaces\": [{}]}"));
    QVERIFY(
        writeFileBytes(dir.filePath("job.ini"),
                       "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-00-00-01\n" +
                           (pool.isEmpty() ? QByteArray() : "[pool]\ndatabase = " + pool + "\n")));
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QStringList args{"--simulate=one.json"};
    if (!database.isEmpty())
        args << "--database" << database;
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(cliProgram(), args + QStringList{"station", "job.ini"});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray output = p.readAll();
    QVERIFY2(p.exitCode() == status, output.constData());
    QVERIFY2(output.contains(said), output.constData());
    QVERIFY2(!output.contains("s3cret"), output.constData());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void TestCliLedger::dbCommandsStopOnSignals_data() {
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("allLocked");  // readers wait too, else only writers
    QTest::addColumn<int>("signal");
    const QList<QPair<const char *, int>> stops{
        {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const auto &sig : stops) {
        QTest::addRow("import-list, opening, %s", sig.first)
            << QStringList{"import-list", "more", "more.txt"} << true << sig.second;
        QTest::addRow("import-list, writing, %s", sig.first)
            << QStringList{"import-list", "more", "more.txt"} << false << sig.second;
        QTest::addRow("add-range, writing, %s", sig.first)
            << QStringList{"add-range", "range", "SN0000000100", "SN0000000199", "--hex"} << false
            << sig.second;
        QTest::addRow("status, %s", sig.first) << QStringList{"status"} << true << sig.second;
        QTest::addRow("export-record, %s", sig.first)
            << QStringList{"export-record"} << true << sig.second;
    }
}

// The db commands while another program holds the ledger locked: Ctrl-C,
// SIGTERM or SIGHUP ends the wait with status 130, nothing is changed and
// nothing that was read is printed.
void TestCliLedger::dbCommandsStopOnSignals() {
    QFETCH(QStringList, command);
    QFETCH(bool, allLocked);
    QFETCH(int, signal);
    if (server_)
        QSKIP("SQLite's locks");
    QTemporaryDir dir;
    const QString database = freshDatabase(dir);
    QVERIFY(writeFileBytes(dir.filePath("list.txt"), "SN0000000005\nSN0000000006\n"));
    QVERIFY(writeFileBytes(dir.filePath("more.txt"), "SN0000000007\nSN0000000008\n"));
    int code = -1;
    run(dir.path(), {"--database", database, "db", "import-list", "serials", "list.txt"}, &code);
    QCOMPARE(code, 0);
    const QByteArray before = run(dir.path(), {"--database", database, "db", "status"});
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
        holder.setDatabaseName(database);
        QVERIFY(holder.open());
        QSqlQuery q(holder);
        if (allLocked)
            QVERIFY(q.exec("PRAGMA locking_mode = EXCLUSIVE"));
        QVERIFY(q.exec(allLocked ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE"));
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(cliProgram(), QStringList{"--database", database, "db"} << command);
        QVERIFY(p.waitForStarted());
        QByteArray err;
        QElapsedTimer waited;
        waited.start();
        while (!err.contains("waiting for the ledger") && waited.elapsed() < 20000 &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(100);
            err += p.readAllStandardError();
        }
        QVERIFY2(err.contains("waiting for the ledger: locked by another program"),
                 err.constData());
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(10000));
        err += p.readAllStandardError();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 130, err.constData());
        QVERIFY2(err.contains("interrupted; the ledger is as it was before the command"),
                 err.constData());
        // Only add-range's count, said before anything is added.
        const QByteArray out = p.readAllStandardOutput();
        QVERIFY2(
            out.isEmpty() || (command.first() == "add-range" &&
                              out.startsWith("range: 154 serials counted") && out.count('\n') == 1),
            out.constData());
        q.exec("ROLLBACK");
        q.finish();
        holder.close();
    }
    QSqlDatabase::removeDatabase("holder");
    QCOMPARE(run(dir.path(), {"--database", database, "db", "status"}), before);
}

// A long import stopped at a random moment: the pool is in the ledger whole
// or not at all, and the status says which.
namespace {

// Started with SIGTERM blocked, as a careful caller does: a signal sent while
// the program still loads waits for its handler instead of killing it.
class BlockedStart : public QProcess {
protected:
    void setupChildProcess() override {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
    }
};

}  // namespace

void TestCliLedger::importStoppedAtRandomIsWholeOrNothing() {
    constexpr int kSerials = 20000;
    QTemporaryDir dir;
    QByteArray serials;
    for (int i = 0; i < kSerials; ++i)
        serials += QStringLiteral("RS%1\n").arg(i, 10, 10, QLatin1Char('0')).toLatin1();
    QVERIFY(writeFileBytes(dir.filePath("big.txt"), serials));
    QRandomGenerator random(20261218);
    int stopped = 0;
    // At once (while the program still loads), midway and about when the
    // import ends (0.7 s here).
    const int delays[] = {0, 200 + int(random.bounded(300)), 500 + int(random.bounded(400))};
    for (const int delay : delays) {
        const QString database = freshDatabase(dir);
        BlockedStart p;
        p.setWorkingDirectory(dir.path());
        p.start(cliProgram(), {"--database", database, "db", "import-list", "big", "big.txt"});
        QVERIFY(p.waitForStarted());
        QThread::msleep(delay);
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(60000));
        const QByteArray err = p.readAllStandardError();
        const QByteArray status = run(dir.path(), {"--database", database, "db", "status"});
        const QByteArray whole = QStringLiteral("big (sn): %1 free").arg(kSerials).toUtf8();
        if (p.exitCode() == 0) {  // done before the signal came
            QVERIFY2(status.contains(whole), status.constData());
            continue;
        }
        QVERIFY2(p.exitCode() == 130, err.constData());
        if (err.contains("as it was before the command")) {
            ++stopped;
            QVERIFY2(!status.contains("big (sn)"), status.constData());
        } else {
            QVERIFY2(err.contains("interrupted after the command was done"), err.constData());
            QVERIFY2(status.contains(whole), status.constData());
        }
    }
    qInfo("%d of 3 imports stopped before their end", stopped);
}

// db init ROLE on a PostgreSQL ledger: the role runs a station (takes values,
// settles them, appends record rows), and whatever it tries against what went
// out is refused by the server, the ledger unchanged; the ledger's owner is
// not bound by those rules.
void TestCliLedger::stationRoleCannotRewriteHistory_data() {
    QTest::addColumn<QString>("sql");
    QTest::newRow("written value set free")
        << "UPDATE ledger_values SET state = 'free' WHERE state = 'written'";
    QTest::newRow("written value spoiled")
        << "UPDATE ledger_values SET state = 'spoiled', why = 'x' WHERE state = 'written'";
    QTest::newRow("written value deleted") << "DELETE FROM ledger_values WHERE state = 'written'";
    QTest::newRow("written value renamed")
        << "UPDATE ledger_values SET value = value || '0' WHERE state = 'written'";
    QTest::newRow("record row changed") << "UPDATE ledger_record SET outcome = 'failed'";
    QTest::newRow("record row deleted") << "DELETE FROM ledger_record";
    QTest::newRow("record emptied") << "TRUNCATE ledger_record";
    QTest::newRow("values emptied") << "TRUNCATE ledger_values";
    QTest::newRow("address counter moved back")
        << "UPDATE ledger_counters SET next_value = '11-22-33-00-00-00' WHERE kind = 'mac'";
    QTest::newRow("serial counter moved back")
        << "UPDATE ledger_counters SET next_value = 'A00000000001' WHERE kind = 'sn'";
    QTest::newRow("counter removed") << "DELETE FROM ledger_counters";
    QTest::newRow("ledger's identity changed")
        << "UPDATE ledger_meta SET value = 'another' WHERE key = 'id'";
}

void TestCliLedger::stationRoleCannotRewriteHistory() {
    if (!server_)
        QSKIP("roles are PostgreSQL's (VELQUIST_LEDGER_ENGINE=postgres)");
    QFETCH(QString, sql);
    QTemporaryDir dir;
    const QString admin = freshDatabase(dir);
    QVERIFY(server_->sql("DROP ROLE IF EXISTS station"));
    int code = -1;
    QByteArray said = run(dir.path(), {"--database", admin, "db", "init", "station"}, &code);
    QVERIFY2(code == 0 && said.contains("role station may now run stations"), said.constData());
    // Again: the role is kept, nothing else to do.
    said = run(dir.path(), {"--database", admin, "db", "init", "station"}, &code);
    QVERIFY2(
        code == 0 && said.contains("role station exists and is kept") && !said.contains("revoked"),
        said.constData());

    QVERIFY(writeFileBytes(dir.filePath("bench.json"), R"({"interfaces": [{}, {}, {}, {}]})"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps = bt-mac, sn\nrecord = record.csv\n"
                           "[bt-mac]\nstart = 11-22-33-00-00-00\n[sn]\nstart = A00000000000\n"));
    QProcess station;
    station.setWorkingDirectory(dir.path());
    station.start(cliProgram(), {"--database", server_->url("station"), "--simulate=bench.json",
                                 "station", "job.ini", "--exit-after", "4"});
    QVERIFY(station.waitForFinished(120000));
    QVERIFY2(station.exitCode() == 0, station.readAllStandardError().constData());

    const QByteArray record = run(dir.path(), {"--database", admin, "db", "export-record"});
    const QByteArray status = run(dir.path(), {"--database", admin, "db", "status"});
    QVERIFY2(status.contains("4 written"), status.constData());
    // The role reaches the server; the statement is what is refused.
    QVERIFY(server_->sql("SELECT count(*) FROM ledger_record", "station"));
    QVERIFY(!server_->sql(sql, "station"));
    QCOMPARE(run(dir.path(), {"--database", admin, "db", "export-record"}), record);
    QCOMPARE(run(dir.path(), {"--database", admin, "db", "status"}), status);
    run(dir.path(), {"--database", admin, "db", "check"}, &code);
    QCOMPARE(code, 0);
    // The ledger's owner, the administrator, may.
    QVERIFY(server_->sql(sql));
}

// db init ROLE over a role that exists: privileges a station must not have
// are revoked and named; what it cannot mend is named with status 1.
void TestCliLedger::initChecksAStationRole_data() {
    QTest::addColumn<QString>("sql");  // run on the role after the first db init
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("record rows writable")
        << "GRANT UPDATE, DELETE ON ledger_record TO station" << 0
        << QByteArray("UPDATE on ledger_record revoked from station");
    QTest::newRow("counters deletable") << "GRANT DELETE ON ledger_counters TO station" << 0
                                        << QByteArray("DELETE on ledger_counters revoked");
    QTest::newRow("through PUBLIC") << "GRANT UPDATE ON ledger_record TO PUBLIC" << 1
                                    << QByteArray(
                                           "role station may UPDATE ledger_record through "
                                           "another role or PUBLIC");
    QTest::newRow("superuser") << "ALTER ROLE station SUPERUSER" << 1
                               << QByteArray("role station is a superuser");
}

void TestCliLedger::initChecksAStationRole() {
    if (!server_)
        QSKIP("roles are PostgreSQL's (VELQUIST_LEDGER_ENGINE=postgres)");
    QFETCH(QString, sql);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    QTemporaryDir dir;
    const QString admin = freshDatabase(dir);
    QVERIFY(server_->sql("DROP ROLE IF EXISTS station"));
    int code = -1;
    run(dir.path(), {"--database", admin, "db", "init", "station"}, &code);
    QCOMPARE(code, 0);
    QVERIFY(server_->sql(sql));
    const QByteArray out = run(dir.path(), {"--database", admin, "db", "init", "station"}, &code);
    QVERIFY2(code == status && out.contains(said), out.constData());
    server_->sql("REVOKE ALL ON ledger_record FROM PUBLIC");
    server_->sql("ALTER ROLE station NOSUPERUSER");
}

namespace {

// A units file's lines (its header left out), each its fields.
QList<QStringList> unitLines(const QString &path) {
    using velquist::ProductionRecord;
    QList<QStringList> rows;
    QString why;
    ProductionRecord::parse(readFileBytes(path), &rows, &why, ProductionRecord::unitsLayout());
    return rows;
}

}  // namespace

// Three stations on one ledger, each on a host of its own (a UTS namespace
// with its own name): one ends its run, one is killed mid-run, one is still
// at work. What the line window reads (its snapshot) and the shift report
// say is what the units files and the transcripts show: each station's
// state, units, passed and failed; the failures per port; the values used.
void TestCliLedger::threeStationsOnTheLine() {
    using namespace velquist;
    if (geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        QSKIP("needs root and unshare(1): a host name per station");
    QTemporaryDir dir;
    const QString database = prepare(dir, 3, kUnits);
    const QStringList hosts{"line-a", "line-b", "line-c"};
    const QByteArray lost2 = R"({"faults": [{"on": "write", "nth": 2, "answer": {"3": 0}}]})";
    const QByteArray lost1 = R"({"faults": [{"on": "write", "nth": 1, "answer": {"3": 0}}]})";
    // a: four units, P3's serial lost; b: two units now, six much later;
    // c: four units, P2's address lost.
    writeFileBytes(dir.filePath("bench-a.json"), "{\"interfaces\": [{}, {}, " + lost2 + ", {}]}");
    writeFileBytes(dir.filePath("bench-b.json"),
                   "{\"interfaces\": [{}, {}, {\"plugInAfterMs\": 600000}, "
                   "{\"plugInAfterMs\": 600000}]}");
    writeFileBytes(dir.filePath("bench-c.json"), "{\"interfaces\": [{}, " + lost1 + ", {}, {}]}");
    QMap<QString, QProcess *> stations;
    for (const QString &host : hosts) {
        const QString s = host.right(1);
        writeFileBytes(dir.filePath("job-" + s + ".ini"),
                       "[job]\nsteps = bt-mac, sn\nrecord = rec-" + s.toLatin1() +
                           ".csv\n[bt-mac]\nstart = 11-22-33-00-00-00\n[sn]\npool = serials\n");
        auto *p = new QProcess(this);
        p->setWorkingDirectory(dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELQUIST_ANNOUNCE_MS", "200");
        p->setProcessEnvironment(env);
        QStringList args{"--uts",
                         "sh",
                         "-c",
                         "hostname \"$0\" && exec \"$@\"",
                         host,
                         cliProgram(),
                         "--simulate=bench-" + s + ".json",
                         "--database",
                         database,
                         "--transcript",
                         "t-" + s + ".txt",
                         "station",
                         "job-" + s + ".ini"};
        args << (s == "a" ? QStringList{"--exit-after", "4"} : QStringList{"--duration", "600"});
        p->start("unshare", args);
        QVERIFY(p->waitForStarted());
        stations.insert(host, p);
    }
    const auto units = [&](const QString &s) {
        return unitLines(dir.filePath("rec-" + s + "-units.csv"));
    };
    QVERIFY(stations["line-a"]->waitForFinished(120000));
    QVERIFY(until([&] { return units("b").size() == 2 && units("c").size() == 4; }));
    // Each station's row says its units (every 200 ms): b's last word, once
    // it is killed, and c's at work.
    const auto said = [&](const QString &host, int n) {
        return until([&] {
            for (const QByteArray &line :
                 run(dir.path(), {"--json", "--database", database, "db", "stations"})
                     .split('\n')) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                if (o.value("station").toString() == host && o.value("units").toInt() == n)
                    return true;
            }
            return false;
        });
    };
    QVERIFY(said("line-b", 2));
    stations["line-b"]->kill();  // mid-run: two units done, two to come
    QVERIFY(stations["line-b"]->waitForFinished(60000));
    QVERIFY(said("line-c", 4));

    const LineSnapshot look = takeLineSnapshot(database);
    stations["line-c"]->terminate();
    QVERIFY(stations["line-c"]->waitForFinished(60000));
    QVERIFY2(look.answered, qPrintable(look.error));
    QMap<QString, LedgerStation> byHost;
    for (const LedgerStation &st : look.stations)
        byHost.insert(st.host, st);
    QCOMPARE(byHost.keys(), hosts);
    const QMap<QString, QString> expected{
        {"line-a", "stopped"}, {"line-b", "gone"}, {"line-c", "running"}};
    int valuesInUnits = 0;
    QMap<QString, int> macs, serials;  // sent, by station
    for (const QString &host : hosts) {
        const QString s = host.right(1);
        const LedgerStation &st = byHost[host];
        QCOMPARE(judgedStationState(st, look.gone.contains(st.id), look.at), expected[host]);
        const QList<QStringList> lines = units(s);
        int passed = 0, failed = 0;
        QMap<QString, int> failedPorts;
        for (const QStringList &u : lines) {
            // time, unit, port, place, station, program, job, job_hash,
            // operator, code, values, verdict, reason, started
            QCOMPARE(u.value(4), host);
            passed += u.value(11) == "passed";
            if (u.value(11) == "failed") {
                ++failed;
                ++failedPorts[u.value(2)];
            }
            valuesInUnits += u.value(10).isEmpty() ? 0 : int(u.value(10).count(", ")) + 1;
        }
        // The station's own row (what the window's table shows) and the
        // report's count of its units (what its charts show).
        QCOMPARE(st.units, int(lines.size()));
        QCOMPARE(st.passed, passed);
        QCOMPARE(st.failed, failed);
        const LineCounts c = look.report.byStation.value(host);
        QCOMPARE(c.units, int(lines.size()));
        QCOMPARE(c.passed, passed);
        QCOMPARE(c.failed, failed);
        for (auto it = look.report.byPort.cbegin(); it != look.report.byPort.cend(); ++it) {
            if (it.key().startsWith(host + ' '))
                QCOMPARE(it.value().failed, failedPorts.value(it.key().mid(host.size() + 1)));
        }
        const SentValues sent = valuesSentIn(readFileBytes(dir.filePath("t-" + s + ".txt")));
        macs[host] = sent.allMacs().size();
        serials[host] = sent.allSerials().size();
    }
    QCOMPARE(look.report.byStation.value("line-a").failed, 1);
    QCOMPARE(look.report.byPort.value("line-c P2").failed, 1);
    // Values: each pool's written ones are those the units received, and
    // with the one each failure lost (spoiled), all the transcripts sent.
    int used = 0;
    for (int n : look.report.valuesUsed)
        used += n;
    QCOMPARE(used, valuesInUnits);
    int sentAll = 0;
    for (const QString &host : hosts)
        sentAll += macs[host] + serials[host];
    QCOMPARE(sentAll, used + 2);
    QCOMPARE(look.report.spoiled.size(), 2);
}

QTEST_GUILESS_MAIN(TestCliLedger)
#include "tst_cliledger.moc"
