// The administrator's ledger commands against the real program: a backup
// taken while a station works, a restore that would hand values out again
// and the reconcile that prevents it, and db check on ledgers doctored to
// break what must always hold.
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "common/testfiles.h"
#include "common/transcript.h"
#include "production/record.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// The program under test: the velquist-cli built beside this test, or the one
// VELQUIST_CLI names (velquist-cli.exe under wine runs the same cases).
QString cliProgram() {
    return qEnvironmentVariable("VELQUIST_CLI", QStringLiteral(VELQUIST_CLI));
}

struct Run {
    int status = -1;
    QString out;
    QString err;
    QByteArray raw;  // stdout as it came (a PDF)
};

// How many pixels of `png` are `colour` (give or take a little): a chart's
// bars on a page.
int pixelsOf(const QString &png, const QColor &colour) {
    const QImage image(png);
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                     std::abs(c.blue() - colour.blue()) <
                 24;
        }
    }
    return n;
}

// Runs `program` with `args`; its exit status, or -1.
int runTool(const QString &program, const QStringList &args, QString *out = nullptr) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class TestCliAdmin : public QObject {
    Q_OBJECT

private slots:
    void init();
    void backupWhileAStationWorks();
    void restoredLedgerIsRefusedUntilReconciled();
    void reconcileMendsASpoiledValue();
    void checkNamesWhatIsWrong_data();
    void checkNamesWhatIsWrong();
    void settleLeftovers();
    void killedAfterItsRecordLineIsWritten_data();
    void killedAfterItsRecordLineIsWritten();
    void unitsAreExported();
    void scannedCodesGoToTheirUnits_data();
    void scannedCodesGoToTheirUnits();
    void stationsAnnounceThemselves();
    void shiftReportAddsUp();

private:
    Run cli(const QStringList &args);
    // A station run of `units` units over bench.json.
    Run station(int units);
    // Runs `sql` on the SQLite file `path` (a doctored ledger).
    bool doctor(const QString &path, const QString &sql);
    QStringList recordValues(const QString &operation);
    std::unique_ptr<QTemporaryDir> dir_;
    QString ledger_;
};

void TestCliAdmin::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    ledger_ = dir_->filePath("ledger.db");
    QVERIFY(writeFileBytes(dir_->filePath("job.ini"),
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-00\n[sn]\nstart = A00000000000\n"));
    QVERIFY(writeFileBytes(dir_->filePath("bench.json"),
                           R"({"interfaces": [{}, {}, {}, {"plugInAfterMs": 300}]})"));
}

Run TestCliAdmin::cli(const QStringList &args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_->filePath("data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_->filePath("config"));
    env.remove(QStringLiteral("VELQUIST_DATABASE"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_->path());
    p.start(cliProgram(), QStringList{"--database", ledger_} + args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.raw = p.readAllStandardOutput();
    r.out = QString::fromUtf8(r.raw);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

Run TestCliAdmin::station(int units) {
    return cli(
        {"--simulate=bench.json", "station", "job.ini", "--exit-after", QString::number(units)});
}

bool TestCliAdmin::doctor(const QString &path, const QString &sql) {
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "doctor");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            ok = q.exec(sql);
            if (!ok)
                qWarning() << q.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase("doctor");
    return ok;
}

// The values of the record file's written rows of `operation`.
QStringList TestCliAdmin::recordValues(const QString &operation) {
    QStringList values;
    for (const QByteArray &line : readFileBytes(dir_->filePath("rec.csv")).split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() == 10 && f[6] == operation.toUtf8() && f[9] == "written")
            values << QString::fromLatin1(f[7]);
    }
    return values;
}

// A copy taken while a station programs its units has every pool and is a
// ledger in its own right: db check passes on it and db status reads it.
void TestCliAdmin::backupWhileAStationWorks() {
    QVERIFY(station(4).status == 0);
    QProcess running;
    running.setWorkingDirectory(dir_->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_->filePath("data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_->filePath("config"));
    running.setProcessEnvironment(env);
    running.start(cliProgram(), {"--database", ledger_, "--simulate=bench.json", "station",
                                 "job.ini", "--exit-after", "4"});
    QVERIFY(running.waitForStarted());
    const QString copy = dir_->filePath("copy.db");
    const Run backup = cli({"db", "backup", copy});
    QVERIFY2(backup.status == 0, qPrintable(backup.err));
    QVERIFY(running.waitForFinished(120000));
    QCOMPARE(running.exitCode(), 0);
    // Not over a file that is there.
    const Run again = cli({"db", "backup", copy});
    QCOMPARE(again.status, 65);
    QVERIFY2(again.err.contains("exists already"), qPrintable(again.err));

    const QString saved = ledger_;
    ledger_ = copy;
    const Run status = cli({"db", "status"});
    QVERIFY2(status.status == 0, qPrintable(status.err));
    QVERIFY2(status.out.contains("bt-mac:112233445500") && status.out.contains("sn:A00000000000"),
             qPrintable(status.out));
    // At least the first run's four units: 4 written of each.
    const QRegularExpression written(
        QStringLiteral("sn:A00000000000 \\(sn\\): \\d+ free, \\d+ "
                       "reserved, (\\d+) written"));
    const QRegularExpressionMatch m = written.match(status.out);
    QVERIFY2(m.hasMatch() && m.captured(1).toInt() >= 4, qPrintable(status.out));
    const Run check = cli({"db", "check"});
    QVERIFY2(check.status == 0, qPrintable(check.out + check.err));
    ledger_ = saved;
}

// A ledger restored from a copy older than the record is refused by the
// station, naming both; db reconcile of the record makes it whole, and no
// value goes out twice.
void TestCliAdmin::restoredLedgerIsRefusedUntilReconciled() {
    QVERIFY(station(4).status == 0);
    const QString copy = dir_->filePath("copy.db");
    QVERIFY(cli({"db", "backup", copy}).status == 0);
    QVERIFY(station(4).status == 0);
    QVERIFY(QFile::remove(ledger_));
    QFile::remove(ledger_ + "-wal");
    QFile::remove(ledger_ + "-shm");
    QVERIFY(QFile::copy(copy, ledger_));

    const Run refused = station(4);
    QVERIFY(refused.status != 0);
    QVERIFY2(refused.err.contains("is older than the production record") &&
                 refused.err.contains("rec.csv") && refused.err.contains(ledger_),
             qPrintable(refused.err));
    QCOMPARE(recordValues("sn").size(), 8);

    const Run reconcile = cli({"db", "reconcile", "rec.csv"});
    QVERIFY2(reconcile.status == 0, qPrintable(reconcile.err));
    QVERIFY2(reconcile.out.contains("16 values written, 8 of them added"),
             qPrintable(reconcile.out));
    // Again: nothing more to do.
    QVERIFY(cli({"db", "reconcile", "rec.csv"})
                .out.contains("0 of them added, 0 mended, 16 already "
                              "known; 0 record rows added"));
    QVERIFY(cli({"db", "check"}).status == 0);
    const Run after = station(4);
    QVERIFY2(after.status == 0, qPrintable(after.err));
    for (const QString &op : {QStringLiteral("bt-mac"), QStringLiteral("sn")}) {
        const QStringList values = recordValues(op);
        QCOMPARE(values.size(), 12);
        QCOMPARE(QSet<QString>(values.begin(), values.end()).size(), 12);
    }
    // The ledger's record is the file's, row for row (workers' rows may
    // reach the two in another order).
    QStringList exported = cli({"db", "export-record"}).out.split("\r\n");
    QStringList file = QString::fromUtf8(readFileBytes(dir_->filePath("rec.csv"))).split("\r\n");
    exported.sort();
    file.sort();
    QCOMPARE(exported, file);
}

// A value the ledger spoiled (its answer was lost) that the record shows
// written is written after all.
void TestCliAdmin::reconcileMendsASpoiledValue() {
    QVERIFY(station(4).status == 0);
    const QString serial = recordValues("sn").value(1);
    QVERIFY(doctor(ledger_, QStringLiteral("UPDATE ledger_values SET state = 'spoiled' WHERE "
                                           "value = '%1'")
                                .arg(serial)));
    QVERIFY(cli({"db", "check"}).status == 1);
    const Run reconcile = cli({"db", "reconcile", "rec.csv"});
    QVERIFY2(reconcile.out.contains("written now: sn " + serial + " (was spoiled)"),
             qPrintable(reconcile.out));
    QVERIFY(cli({"db", "check"}).status == 0);
}

void TestCliAdmin::checkNamesWhatIsWrong_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("named");
    QTest::newRow("written value without its row")
        << "DELETE FROM ledger_record WHERE operation = 'sn' AND value = 'A00000000002'"
        << "sn A00000000002 (pool sn:A00000000000) is written but has no record row";
    QTest::newRow("written value set back to free")
        << "UPDATE ledger_values SET state = 'free' WHERE value = 'A00000000001'"
        << "sn A00000000001 is free but a record row shows it written";
    QTest::newRow("counter moved back")
        << "UPDATE ledger_counters SET next_value = 'A00000000001' WHERE pool = 'sn:A00000000000'"
        << "the counter of pool sn:A00000000000 would give A00000000001, but it issued "
           "A00000000003";
    QTest::newRow("address counter moved back")
        << "UPDATE ledger_counters SET next_value = '11-22-33-44-55-00' WHERE kind = 'mac'"
        << "would give 11-22-33-44-55-00, but it issued 11-22-33-44-55-03";
}

void TestCliAdmin::checkNamesWhatIsWrong() {
    QFETCH(QString, sql);
    QFETCH(QString, named);
    QVERIFY(station(4).status == 0);
    const Run fine = cli({"db", "check"});
    QVERIFY2(fine.status == 0 && fine.out.contains(": ok"), qPrintable(fine.out + fine.err));
    QVERIFY(doctor(ledger_, sql));
    const Run check = cli({"db", "check"});
    QCOMPARE(check.status, 1);
    QVERIFY2(check.out.contains(named), qPrintable(check.out));
    QVERIFY2(check.out.contains("1 problems"), qPrintable(check.out));
    const Run json = cli({"--json", "db", "check"});
    QVERIFY2(json.out.contains("\"result\":\"problems\""), qPrintable(json.out));
}

// Reservations of a killed single command on this machine and of a run on
// another machine are listed with their age and owner and settled as the
// engineer says: written where the record shows it, else spoiled, with who
// did it. A reservation of a live run is none of db settle's business.
void TestCliAdmin::settleLeftovers() {
    QVERIFY(station(4).status == 0);
    const QString written = recordValues("sn").value(2);
    const QString host = QSysInfo::machineHostName();
    QVERIFY(doctor(
        ledger_,
        QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, owner, station, "
                       "reserved_at) VALUES ('sn', 'A00000000020', 'sn:A00000000000', 'reserved', "
                       "'%1/999999', '%1', '2026-12-18T06:00:00.000Z'), ('mac', "
                       "'11-22-33-44-55-20', 'bt-mac:112233445500', 'reserved', "
                       "'run:r1/another-machine/b/1/1/n', 'pc7', '2026-12-18T05:00:00.000Z')")
            .arg(host)));
    // A run at work: this test's own process, as a Linux velquist-cli names
    // its owner (velquist-cli.exe under wine cannot see a Linux process).
    const bool windows = qEnvironmentVariableIsSet("VELQUIST_CLI_WINDOWS");
    if (!windows)
        QVERIFY(doctor(ledger_,
                       QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, owner, "
                                      "station, reserved_at) VALUES ('sn', 'A00000000021', "
                                      "'sn:A00000000000', 'reserved', '%1/%2', '%1', "
                                      "'2026-12-18T05:00:00.000Z')")
                           .arg(host)
                           .arg(QCoreApplication::applicationPid())));
    QVERIFY(doctor(ledger_, QStringLiteral("UPDATE ledger_values SET state = 'reserved', owner = "
                                           "'run:r2/another-machine/b/1/1/n' WHERE value = '%1'")
                                .arg(written)));
    const Run listed = cli({"db", "settle"});
    QVERIFY2(listed.status == 0, qPrintable(listed.err));
    QVERIFY2(listed.out.contains("sn A00000000020 (pool sn:A00000000000) reserved") &&
                 listed.out.contains("run gone"),
             qPrintable(listed.out));
    QVERIFY2(listed.out.contains("mac 11-22-33-44-55-20") && listed.out.contains("by pc7, run "
                                                                                 "unknown"),
             qPrintable(listed.out));
    QVERIFY2(!listed.out.contains("A00000000021"), qPrintable(listed.out));
    QVERIFY(listed.out.contains("3 leftovers"));
    // Listing settles nothing.
    QVERIFY(cli({"db", "settle"}).out.contains("3 leftovers"));

    const Run applied = cli({"db", "settle", "--apply", "rec.csv"});
    QVERIFY2(applied.status == 0, qPrintable(applied.err));
    QVERIFY2(applied.out.contains("sn " + written + " (pool") &&
                 applied.out.contains("a record shows it written: now written"),
             qPrintable(applied.out));
    QVERIFY(applied.out.contains("3 leftovers settled"));
    const Run spoiled = cli({"db", "spoiled"});
    // (The written serial looked for as a value: the first serial is also in
    // the pool's name, "sn:A00000000000".)
    QVERIFY2(spoiled.out.contains("A00000000020") && spoiled.out.contains("11-22-33-44-55-20") &&
                 spoiled.out.contains("settled by ") &&
                 !spoiled.out.contains("sn " + written + " "),
             qPrintable(spoiled.out));
    QVERIFY(cli({"db", "settle"}).out.contains("0 leftovers"));
    const Run json = cli({"--json", "db", "settle"});
    QVERIFY2(json.status == 0 && json.out.contains("\"devices\":0"), qPrintable(json.out));
}

// A run killed between its record line and its ledger row leaves the value
// reserved and the record newer than the ledger: the next station settles
// that value as written with the record's row (not spoiled, not refused as a
// restored ledger), and hands it out to no one else.
void TestCliAdmin::killedAfterItsRecordLineIsWritten_data() {
    QTest::addColumn<bool>("spoiledFirst");
    QTest::newRow("its successor settles it") << false;
    // Another station (or an engineer without that record) spoiled it as a
    // leftover before this job's station started again.
    QTest::newRow("spoiled first elsewhere") << true;
}

void TestCliAdmin::killedAfterItsRecordLineIsWritten() {
    QFETCH(bool, spoiledFirst);
    QVERIFY(station(4).status == 0);
    QList<QByteArray> lines = readFileBytes(dir_->filePath("rec.csv")).trimmed().split('\n');
    const QList<QByteArray> last = lines.last().trimmed().split(',');
    QCOMPARE(last.size(), 10);
    QCOMPARE(last[9], QByteArray("written"));
    const QString time = QString::fromLatin1(last[0]), value = QString::fromLatin1(last[7]);
    QVERIFY(doctor(ledger_, QStringLiteral("DELETE FROM ledger_record WHERE time = '%1' AND "
                                           "value = '%2'")
                                .arg(time, value)));
    QVERIFY(doctor(ledger_, QStringLiteral("UPDATE ledger_values SET state = 'reserved', owner = "
                                           "'%1/999999', settled_at = NULL WHERE value = '%2'")
                                .arg(QSysInfo::machineHostName(), value)));
    if (spoiledFirst) {
        const Run settle = cli({"db", "settle", "--apply"});
        QVERIFY2(settle.status == 0 && settle.out.contains(value + " (pool") &&
                     settle.out.contains("now spoiled"),
                 qPrintable(settle.out + settle.err));
    }

    const Run next = station(4);
    QVERIFY2(next.status == 0, qPrintable(next.err));
    QVERIFY2(next.err.contains(value + " is written: the record shows it"), qPrintable(next.err));
    QVERIFY2(!cli({"db", "spoiled"}).out.contains(value), qPrintable(value));
    const Run check = cli({"db", "check"});
    QVERIFY2(check.status == 0, qPrintable(check.out));
    const QString op = QString::fromLatin1(last[6]);
    const QStringList values = recordValues(op);
    QCOMPARE(values.size(), 8);
    QCOMPARE(QSet<QString>(values.begin(), values.end()).size(), 8);
}

// Every unit a station handled has one row in the ledger and one line in the
// units file beside the record, with the same key; the record's rows name
// their unit. Over 32 units, some failing at their address and some at their
// serial: each unit's values are exactly what its written rows show, sent to
// its interface as the transcript shows.
void TestCliAdmin::unitsAreExported() {
    constexpr int kUnits = 32;
    QByteArray bench = "{\"interfaces\": [";
    for (int i = 0; i < kUnits; ++i) {
        bench += i ? ", " : "";
        if (i % 8 == 3)  // the address's write answered wrongly
            bench += R"({"faults": [{"on": "write", "nth": 1, "answer": {"3": 0}}]})";
        else if (i % 8 == 6)  // the serial's
            bench += R"({"faults": [{"on": "write", "nth": 2, "answer": {"3": 0}}]})";
        else
            bench += "{}";
    }
    QVERIFY(writeFileBytes(dir_->filePath("many.json"), bench + "]}"));
    const Run run = cli({"--simulate=many.json", "--transcript", "t.txt", "station", "job.ini",
                         "--exit-after", QString::number(kUnits)});
    QCOMPARE(run.status, 1);  // units failed

    // The ledger's rows, by unit.
    const Run csv = cli({"db", "export-units"});
    QVERIFY2(csv.status == 0, qPrintable(csv.err));
    const QByteArray header =
        "unit,port,place,station,program,job,job_hash,account,operator,code,values,verdict,"
        "reason,started,ended";
    QVERIFY(csv.out.startsWith(header + "\r\n"));
    QList<QStringList> ledgerUnits;
    QString error;
    QVERIFY(velquist::ProductionRecord::parse(velquist::ProductionRecord::header().toUtf8() + "\n" +
                                                  csv.out.toUtf8().mid(header.size() + 2),
                                              &ledgerUnits, &error));
    QCOMPARE(ledgerUnits.size(), kUnits);
    QMap<QString, QStringList> units;  // key -> the ledger's fields
    for (const QStringList &u : ledgerUnits) {
        QCOMPARE(u.size(), 15);
        QCOMPARE(u.at(5), QStringLiteral("job.ini"));
        QCOMPARE(u.at(3), QSysInfo::machineHostName());
        QVERIFY(u.at(13) <= u.at(14));
        units.insert(u.at(0), u);
    }
    QCOMPARE(units.size(), kUnits);

    // The units file beside the record: the same units, verdicts and values.
    QList<QStringList> lines;
    const QByteArray file = readFileBytes(dir_->filePath("rec-units.csv"));
    const QByteArray fileHeader =
        "time,unit,port,place,station,program,job,job_hash,operator,code,values,verdict,reason,"
        "started";
    QVERIFY2(file.startsWith(fileHeader + "\r\n"), file.left(200).constData());
    QVERIFY(velquist::ProductionRecord::parse(
        velquist::ProductionRecord::header().toUtf8() + "\n" + file.mid(fileHeader.size() + 2),
        &lines, &error));
    QCOMPARE(lines.size(), kUnits);
    for (const QStringList &l : lines) {
        QCOMPARE(l.size(), 14);
        const QStringList u = units.value(l.at(1));
        QVERIFY2(!u.isEmpty(), qPrintable(l.at(1)));
        QCOMPARE(l.at(2), u.at(1));    // port
        QCOMPARE(l.at(10), u.at(10));  // values
        QCOMPARE(l.at(11), u.at(11));  // verdict
        QCOMPARE(l.at(8), u.at(7));    // the operator: the account here
    }

    // The record's rows name their unit; a unit's written rows are its values,
    // all on one interface, and the transcript shows each sent there.
    const SentValues sent = valuesSentIn(readFileBytes(dir_->filePath("t.txt")));
    QMap<QString, QStringList> written;  // unit -> "bt-mac V" of its written rows
    QMap<QString, QSet<QString>> interfaceOf;
    for (const QString &line : cli({"--json", "db", "export-record"}).out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.value("type") != "row")
            continue;
        const QString unit = o.value("unit").toString();
        QVERIFY2(units.contains(unit), qPrintable(line));
        interfaceOf[unit] << o.value("interface").toString();
        if (o.value("outcome") != "written")
            continue;
        const QString op = o.value("operation").toString(), v = o.value("value").toString();
        written[unit] << op + " " + v;
        const QStringList &there =
            (op == "bt-mac" ? sent.macs : sent.serials).value(o.value("interface").toString());
        QVERIFY2(there.contains(op == "bt-mac" ? QString(v).remove('-') : v) || there.contains(v),
                 qPrintable(line));
    }
    int passed = 0, macFailed = 0, snFailed = 0;
    for (const QStringList &u : units) {
        QCOMPARE(interfaceOf.value(u.at(0)).size(), 1);
        QCOMPARE(u.at(10), written.value(u.at(0)).join(", "));
        if (u.at(11) == QLatin1String("passed")) {
            ++passed;
            QCOMPARE(written.value(u.at(0)).size(), 2);
        } else {
            QCOMPARE(u.at(11), QStringLiteral("failed"));
            (u.at(12).startsWith("bt-mac") ? macFailed : snFailed)++;
        }
    }
    QCOMPARE(passed, kUnits * 6 / 8);
    QCOMPARE(macFailed, kUnits / 8);
    QCOMPARE(snFailed, kUnits / 8);

    const Run json = cli({"--json", "db", "export-units"});
    QCOMPARE(json.out.count("\"type\":\"unit\""), kUnits);
    QCOMPARE(cli({"db", "export-units", "--until", "2020-01-01T00:00:00Z"}).out.count("\r\n"), 1);
    QCOMPARE(cli({"db", "export-units", "--since", "2020-01-01T00:00:00Z"}).out.count("\r\n"),
             kUnits + 1);
    QCOMPARE(cli({"db", "export-record", "--until", "2020-01-01T00:00:00Z"}).out.count("\r\n"), 1);
    QCOMPARE(cli({"db", "export-units", "--since", "yesterday"}).status, 64);
}

// Codes scanned for the units (--scan-from): each unit that passed has its
// own, in its row and its line; a code that does not match the job's
// pattern, or is scanned twice, or belongs to a unit that passed before, is
// refused; with scan = required a unit without a code is not programmed.
void TestCliAdmin::scannedCodesGoToTheirUnits_data() {
    QTest::addColumn<QString>("scan");
    QTest::addColumn<QByteArray>("codes");
    QTest::addColumn<QStringList>("bound");     // the codes the passed units have, sorted
    QTest::addColumn<QStringList>("refusals");  // in what the run says
    QTest::newRow("required, from a file")
        << "required" << QByteArray("BRD-0001\nBRD-0002\r\nBRD-0002\nbrd-9\n\nBRD-0003\nBRD-0004\n")
        << QStringList{"BRD-0001", "BRD-0002", "BRD-0003", "BRD-0004"}
        << QStringList{"BRD-0002 was scanned already", "brd-9 does not match the job's pattern"};
    QTest::newRow("required, two codes for four units")
        << "required" << QByteArray("BRD-0001\nBRD-0002\n") << QStringList{"BRD-0001", "BRD-0002"}
        << QStringList();
    QTest::newRow("a port's code")
        << "required" << QByteArray("@P3 BRD-0033\nBRD-0001\nBRD-0002\nBRD-0004\n")
        << QStringList{"BRD-0001", "BRD-0002", "BRD-0004", "BRD-0033"} << QStringList();
    QTest::newRow("a code a unit that passed has")
        << "required" << QByteArray("BRD-0100\nBRD-0001\nBRD-0002\nBRD-0003\n")
        << QStringList{"BRD-0001", "BRD-0002", "BRD-0003"}
        << QStringList{"BRD-0100 belongs to unit"};
    QTest::newRow("optional, none scanned")
        << "optional" << QByteArray() << QStringList() << QStringList();
}

void TestCliAdmin::scannedCodesGoToTheirUnits() {
    QFETCH(QString, scan);
    QFETCH(QByteArray, codes);
    QFETCH(QStringList, bound);
    QFETCH(QStringList, refusals);
    QVERIFY(writeFileBytes(dir_->filePath("scan.ini"),
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-66-00\n[sn]\nstart = B00000000000\n"
                           "[unit]\nscan = " +
                               scan.toUtf8() + "\npattern = BRD-[0-9]{4}\n"));
    QVERIFY(writeFileBytes(dir_->filePath("codes.txt"), codes));
    QVERIFY(writeFileBytes(dir_->filePath("one.json"), R"({"interfaces": [{}]})"));
    QVERIFY(writeFileBytes(dir_->filePath("four.json"), R"({"interfaces": [{}, {}, {}, {}]})"));
    if (QTest::currentDataTag() == QLatin1String("a code a unit that passed has")) {
        QVERIFY(writeFileBytes(dir_->filePath("first.txt"), "BRD-0100\n"));
        const Run first = cli({"--simulate=one.json", "station", "scan.ini", "--scan-from",
                               "first.txt", "--exit-after", "1"});
        QVERIFY2(first.status == 0, qPrintable(first.err));
        bound << "BRD-0100";
        bound.sort();
    }
    QStringList args{"--simulate=four.json", "station", "scan.ini", "--operator", "Ana Li"};
    if (!codes.isEmpty())
        args << "--scan-from"
             << "codes.txt";
    // Units without a code wait, so the run is given a time, not a count.
    args << "--duration"
         << "3";
    const Run run = cli(args);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    for (const QString &r : refusals)
        QVERIFY2(run.err.contains("code refused: " + r), qPrintable(run.err));

    QStringList codesOfPassed;
    int rows = 0;
    for (const QString &line : cli({"--json", "db", "export-units"}).out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.value("type") != "unit")
            continue;
        ++rows;
        QCOMPARE(o.value("verdict").toString(), QStringLiteral("passed"));
        if (!o.value("code").toString().isEmpty())
            codesOfPassed << o.value("code").toString();
        // The name entered, in the run that had one.
        if (o.value("code") != "BRD-0100")
            QCOMPARE(o.value("operator").toString(), QStringLiteral("Ana Li"));
        if (o.value("code") == "BRD-0033")
            QCOMPARE(o.value("label").toString(), QStringLiteral("P3"));
    }
    codesOfPassed.sort();
    QCOMPARE(codesOfPassed, bound);
    // Units without a code (required) have no row: they were not programmed.
    QCOMPARE(rows, scan == "required" ? bound.size() : 4 + 0);
    const QByteArray units = readFileBytes(dir_->filePath("rec-units.csv"));
    for (const QString &c : bound)
        QCOMPARE(units.count(("," + c + ",").toUtf8()), 1);
}

// Each running station keeps its row in the ledger up to date: one at work
// shows as running with its counts, one that ended as stopped with its units,
// and one killed as gone.
void TestCliAdmin::stationsAnnounceThemselves() {
    QVERIFY(writeFileBytes(dir_->filePath("two.json"), R"({"interfaces": [{}, {}]})"));
    QVERIFY(writeFileBytes(dir_->filePath("other.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-77-00\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_->filePath("data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_->filePath("config"));
    env.insert(QStringLiteral("VELQUIST_ANNOUNCE_MS"), QStringLiteral("200"));
    env.remove(QStringLiteral("VELQUIST_DATABASE"));
    QProcess running;
    running.setProcessEnvironment(env);
    running.setWorkingDirectory(dir_->path());
    running.start(cliProgram(), {"--database", ledger_, "--simulate=two.json", "station", "job.ini",
                                 "--duration", "120"});
    QVERIFY(running.waitForStarted());
    const Run ended = cli({"--simulate=two.json", "station", "other.ini", "--exit-after", "2"});
    QVERIFY2(ended.status == 0, qPrintable(ended.err));
    const auto rows = [&] {
        QMap<QString, QJsonObject> byJob;
        for (const QString &line : cli({"--json", "db", "stations"}).out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value("type") == "station")
                byJob.insert(o.value("job").toString(), o);
        }
        return byJob;
    };
    QMap<QString, QJsonObject> seen;
    QTRY_VERIFY_WITH_TIMEOUT(
        (seen = rows(), seen.size() == 2 && seen["job.ini"].value("units").toInt() == 2), 60000);
    const QJsonObject atWork = seen["job.ini"], done = seen["other.ini"];
    QCOMPARE(atWork.value("state").toString(), QStringLiteral("running"));
    QCOMPARE(atWork.value("passed").toInt(), 2);
    QVERIFY(!atWork.value("lastUnit").toString().isEmpty());
    QCOMPARE(done.value("state").toString(), QStringLiteral("stopped"));
    QCOMPARE(done.value("units").toInt(), 2);
    QVERIFY(done.value("seen").toString() >= done.value("lastUnit").toString());
    for (const QJsonObject &o : seen)
        QCOMPARE(o.value("station").toString(), QSysInfo::machineHostName());
    running.kill();
    running.waitForFinished();
    QCOMPARE(rows()["job.ini"].value("state").toString(), QStringLiteral("gone"));
}

// The shift report over two jobs' runs on one ledger, some units failing:
// its totals, its failures per port and its values per pool are what the
// units' rows and the transcripts show; --until before the runs is empty;
// the HTML page is whole, its three charts inline and nothing fetched.
void TestCliAdmin::shiftReportAddsUp() {
    QVERIFY(writeFileBytes(dir_->filePath("faulty.json"),
                           R"({"interfaces": [{}, {"faults": [{"on": "write", "nth": 1, )"
                           R"("answer": {"3": 0}}]}, {}, {"faults": [{"on": "write", "nth": 2, )"
                           R"("answer": {"3": 0}}]}]})"));
    QVERIFY(writeFileBytes(dir_->filePath("macs.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-88-00\n"));
    QCOMPARE(cli({"--simulate=faulty.json", "--transcript", "t1.txt", "station", "job.ini",
                  "--exit-after", "4"})
                 .status,
             1);
    QCOMPARE(cli({"--simulate=faulty.json", "--transcript", "t2.txt", "station", "macs.ini",
                  "--exit-after", "4"})
                 .status,
             1);
    const Run csv = cli({"db", "report", "--since", "2020-01-01T00:00:00Z"});
    QVERIFY2(csv.status == 0, qPrintable(csv.err));
    QMap<QString, QStringList> lines;  // "section key" -> the rest
    for (const QString &line : csv.out.split("\r\n", Qt::SkipEmptyParts)) {
        const QStringList f = line.split(',');
        lines.insert(f.value(0) + ' ' + f.value(1), f.mid(2));
    }
    // Eight units: job.ini fails P2 (its address) and P4 (its serial),
    // macs.ini fails P2 (its only write); P4's first write is its address.
    QCOMPARE(lines.value("total line"), (QStringList{"8", "5", "3", "62.5"}));
    const QString host = QSysInfo::machineHostName();
    QCOMPARE(lines.value("port " + host + " P2"), (QStringList{"2", "0", "2", "0.0"}));
    QCOMPARE(lines.value("port " + host + " P4"), (QStringList{"2", "1", "1", "50.0"}));
    QCOMPARE(lines.value("port " + host + " P1"), (QStringList{"2", "2", "0", "100.0"}));
    QCOMPARE(lines.value("failure bt-mac lost").value(0), QStringLiteral("2"));
    QCOMPARE(lines.value("failure sn lost").value(0), QStringLiteral("1"));
    // Values per pool: the written ones, as the transcripts show them sent
    // (less the ones whose answer was lost, spoiled and listed).
    const SentValues one = valuesSentIn(readFileBytes(dir_->filePath("t1.txt")));
    const SentValues two = valuesSentIn(readFileBytes(dir_->filePath("t2.txt")));
    const int spoiled = lines.keys().filter(QRegularExpression("^spoiled ")).size();
    QCOMPARE(spoiled, 3);
    int used = 0;
    for (const QString &key : lines.keys().filter(QRegularExpression("^pool ")))
        used += lines.value(key).value(0).toInt();
    QCOMPARE(used + spoiled, one.allMacs().size() + one.allSerials().size() + two.allMacs().size() +
                                 two.allSerials().size());
    QCOMPARE(lines.value("pool bt-mac:112233445500").value(0), QStringLiteral("3"));
    QCOMPARE(lines.value("pool sn:A00000000000").value(0), QStringLiteral("2"));
    QCOMPARE(lines.value("pool bt-mac:112233448800").value(0), QStringLiteral("3"));

    const Run none = cli({"db", "report", "--until", "2020-01-01T00:00:00Z"});
    QVERIFY(none.out.contains("total,line,0,0,0,0.0"));
    QCOMPARE(cli({"db", "report", "--station", "elsewhere"}).out.count("\r\n"), 3);
    QCOMPARE(cli({"db", "report", "--format", "svg"}).status, 64);

    const Run html = cli({"db", "report", "--format", "html"});
    QVERIFY2(html.status == 0, qPrintable(html.err));
    QVERIFY(html.out.startsWith("<!DOCTYPE html>") && html.out.trimmed().endsWith("</html>"));
    QCOMPARE(html.out.count("<svg "), 3);
    QCOMPARE(html.out.count("http"), html.out.count("http://www.w3.org/2000/svg"));
    QVERIFY(html.out.contains(">Failures per port<") && html.out.contains(host + " P2"));

    // Looked at as a reader sees them: the PDF's pages (pdftoppm) and the
    // page in a browser (headless Chromium), each with its charts' colours.
    const QColor stationColour("#0072B2"), portColour("#D55E00");
    const Run pdf = cli({"db", "report", "--format", "pdf"});
    QVERIFY2(pdf.status == 0, qPrintable(pdf.err));
    QVERIFY(pdf.raw.startsWith("%PDF"));
    QVERIFY(writeFileBytes(dir_->filePath("report.pdf"), pdf.raw));
    QVERIFY(writeFileBytes(dir_->filePath("report.html"), html.raw));
    if (QStandardPaths::findExecutable("pdftoppm").isEmpty())
        QSKIP("pdftoppm (poppler-utils) is not installed");
    QString text;
    QCOMPARE(runTool("pdftotext", {"-layout", dir_->filePath("report.pdf"), "-"}, &text), 0);
    QVERIFY2(text.contains("Shift report") && text.contains(host + " P2") && text.contains("62.5"),
             qPrintable(text));
    QCOMPARE(runTool("pdftoppm",
                     {"-r", "60", "-png", dir_->filePath("report.pdf"), dir_->filePath("page")}),
             0);
    int station = 0, port = 0;
    const QStringList pages = QDir(dir_->path()).entryList({"page*.png"}, QDir::Files, QDir::Name);
    QVERIFY(!pages.isEmpty());
    for (const QString &page : pages) {
        station += pixelsOf(dir_->filePath(page), stationColour);
        port += pixelsOf(dir_->filePath(page), portColour);
    }
    QVERIFY2(station > 50 && port > 50, qPrintable(QStringLiteral("chart pixels: %1 of the "
                                                                  "stations' colour, %2 of the "
                                                                  "ports'")
                                                       .arg(station)
                                                       .arg(port)));
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
        QSKIP("chromium is not installed");
    QStringList flags{"--headless",
                      "--disable-gpu",
                      "--disable-quic",
                      "--no-first-run",
                      "--disable-background-networking",
                      "--disable-component-update",
                      "--disable-sync",
                      "--hide-scrollbars",
                      "--user-data-dir=" + dir_->filePath("chromium"),
                      "--window-size=1000,2600",
                      "--screenshot=" + dir_->filePath("report.png")};
#ifdef Q_OS_UNIX
    if (geteuid() == 0)
        flags << "--no-sandbox";  // Chromium's sandbox does not start as root
#endif
    QCOMPARE(
        runTool(chromium, flags << QUrl::fromLocalFile(dir_->filePath("report.html")).toString()),
        0);
    QVERIFY2(pixelsOf(dir_->filePath("report.png"), stationColour) > 200,
             "the stations' chart is not on the rendered page");
    QVERIFY2(pixelsOf(dir_->filePath("report.png"), portColour) > 200,
             "the ports' chart is not on the rendered page");
}

}  // namespace

QTEST_GUILESS_MAIN(TestCliAdmin)
#include "tst_cliadmin.moc"
