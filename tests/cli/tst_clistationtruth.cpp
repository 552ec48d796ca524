// velquist-cli station as a factory engineer meets it: a bad job is refused
// before anything is sent or created, no unit is produced without its record
// line, and what the summary says of every unit is what the transcript and
// the record show, however the run is stopped.
#include "common/testfiles.h"
#include "common/transcript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>
#include <csignal>

namespace {

struct Run {
    int status = -1;
    QList<QJsonObject> out;
    QString err;
};

QProcessEnvironment cleanEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD"})
        env.remove(QString::fromLatin1(v));
    return env;
}

QList<QJsonObject> jsonLines(const QByteArray &bytes) {
    QList<QJsonObject> out;
    for (const QByteArray &line : bytes.split('\n')) {
        if (!line.isEmpty())
            out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

Run runCli(const QString &folder, const QStringList &args) {
    QProcess p;
    p.setProcessEnvironment(cleanEnvironment());
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral(VELQUIST_CLI), args);
    Run r;
    if (!p.waitForFinished(60000))
        return r;
    r.status = p.exitCode();
    r.out = jsonLines(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The serial or address each write frame of the transcript carried, by interface.
QMap<QString, QStringList> valuesSent(const QByteArray &transcript) {
    const SentValues sent = valuesSentIn(transcript);
    QMap<QString, QStringList> all = sent.serials;
    for (auto it = sent.macs.cbegin(); it != sent.macs.cend(); ++it)
        all[it.key()] << it.value();
    return all;
}

// The record's lines as (interface, operation, value, outcome).
QList<QStringList> recordLines(const QByteArray &record) {
    QList<QStringList> lines;
    for (const QByteArray &line : record.split('\n').mid(1)) {
        if (line.trimmed().isEmpty())
            continue;
        // No field of these runs holds a comma or a quote.
        const QStringList f = QString::fromUtf8(line.trimmed()).split(QLatin1Char(','));
        if (f.size() == 10)
            lines << QStringList{f[4], f[6], f[7], f[9]};
    }
    return lines;
}

}  // namespace

class TestCliStationTruth : public QObject {
    Q_OBJECT

private slots:
    void init();
    void badJobIsRefusedBeforeAnyDevice_data();
    void badJobIsRefusedBeforeAnyDevice();
    void stateFileMattersOnlyWithoutALedger();
    void unwritableRecordStopsEveryCommand_data();
    void unwritableRecordStopsEveryCommand();
    void recordFailingMidRunHaltsTheStation();
    void usedUpListHaltsIntake_data();
    void usedUpListHaltsIntake();
    void interruptedStationTellsTheTruth();

private:
    QString path(const QString &name) const { return dir_->filePath(name); }
    void writeBench(int devices);

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestCliStationTruth::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Each case its own ledger.
    qputenv("XDG_DATA_HOME", dir_->filePath("data").toUtf8());
    QVERIFY(writeFileBytes(path("serials.txt"), "SN0000000001\nSN0000000002\nSN0000000003\n"));
    QVERIFY(writeFileBytes(path("short.txt"), "SN0000000001\nSN000002\nSN0000000003\n"));
    QVERIFY(writeFileBytes(path("wide.txt"), "SN0000000001\nSN00000000€2\n"));
    QVERIFY(writeFileBytes(path("nul.txt"),
                           QByteArray("SN0000000001\n") + QByteArray(12, '\0') + "\n"));
    QVERIFY(writeFileBytes(path("notes.csv"), "my notes\nmore notes\n"));
    QVERIFY(writeFileBytes(path("control.txt"),
                           "SN\x01\x02"
                           "00000001\n"));
    QVERIFY(writeFileBytes(path("fw.ZKA"), "not a package"));
    writeBench(2);
}

void TestCliStationTruth::writeBench(int devices) {
    QByteArray interfaces;
    for (int i = 0; i < devices; ++i)
        interfaces += i == 0 ? "{}" : ", {}";
    QVERIFY(writeFileBytes(path("bench.json"), "{\"interfaces\": [" + interfaces + "]}"));
}

void TestCliStationTruth::badJobIsRefusedBeforeAnyDevice_data() {
    QTest::addColumn<QByteArray>("job");
    QTest::addColumn<QString>("named");  // what the message must name

    const QByteArray mac = "[bt-mac]\nstart = 11-22-33-44-55-66\n";
    QTest::newRow("comment swallows a step")
        << QByteArray("[job]\nsteps = bt-mac; sn\n" + mac + "[sn]\nlist = serials.txt\n")
        << "[job] steps: the value holds ';'";
    QTest::newRow("step list names nothing valid")
        << QByteArray("[job]\nsteps = , \n") << "[job] steps: '' is not a step";
    QTest::newRow("unknown step") << QByteArray("[job]\nsteps = bt-mac, flash\n" + mac)
                                  << "'flash' is not a step";
    QTest::newRow("unknown section")
        << QByteArray("[job]\nsteps = bt-mac\n" + mac + "[colour]\nred = 1\n")
        << "unknown section [colour]";
    QTest::newRow("unknown key") << QByteArray("[job]\nsteps = bt-mac\nverfy = false\n" + mac)
                                 << "[job] verfy: unknown key";
    QTest::newRow("duplicate section")
        << QByteArray("[job]\nsteps = bt-mac\n" + mac + "[bt-mac]\nstart = 11-22-33-44-55-00\n")
        << "section [bt-mac] is given twice";
    QTest::newRow("section of a step not listed")
        << QByteArray("[job]\nsteps = bt-mac\n" + mac + "[sn]\nlist = serials.txt\n")
        << "section [sn] is given, but [job] steps does not name sn";
    QTest::newRow("verify not a boolean")
        << QByteArray("[job]\nsteps = bt-mac\nverify = maybe\n" + mac) << "[job] verify";
    // A NUL would end the text (the count after it lost); a Latin-1 byte
    // would reach the device as U+FFFD.
    QTest::newRow("a NUL before count")
        << QByteArray("[job]\nsteps = bt-name\n[bt-name]\nname = Speaker00001\n") + '\0' +
               "\ncount = true\n"
        << "line 5 holds a NUL byte";
    QTest::newRow("a Latin-1 name")
        << QByteArray("[job]\nsteps = bt-name\n[bt-name]\nname = Caf\xe9\n")
        << "line 4 is not UTF-8 text";
    QTest::newRow("a NUL in an SN list") << QByteArray("[job]\nsteps = sn\n[sn]\nlist = nul.txt\n")
                                         << "nul.txt: line 2 holds a NUL byte";
    QTest::newRow("a serial of control characters")
        << QByteArray("[job]\nsteps = sn\n[sn]\nlist = control.txt\n")
        << "control.txt line 1: the serial 'SN\\x01\\x02";
    // The job's fault (65), found before any ledger is made.
    QTest::newRow("a record that is someone's notes")
        << QByteArray("[job]\nsteps = bt-mac\nrecord = notes.csv\n" + mac)
        << "cannot use the production record";
    QTest::newRow("count not a boolean")
        << QByteArray("[job]\nsteps = bt-name\n[bt-name]\nname = Dev\ncount = maybe\n")
        << "[bt-name] count: 'maybe' is not true or false";
    QTest::newRow("bad address") << QByteArray("[job]\nsteps = ble-mac\n[ble-mac]\nstart = 11-22\n")
                                 << "[ble-mac] start";
    QTest::newRow("name too long")
        << QByteArray("[job]\nsteps = bt-name\n[bt-name]\nname = " + QByteArray(47, 'N') + "\n")
        << "[bt-name] name: the name has 47 characters; at most 40 fit";
    QTest::newRow("counter cut off by the field's width")
        << QByteArray("[job]\nsteps = ble-name\n[ble-name]\nname = " + QByteArray(22, 'N') +
                      "\ncount = true\n")
        << "[ble-name] name: counting";
    QTest::newRow("serial counter start not hexadecimal")
        << QByteArray("[job]\nsteps = sn\n[sn]\nstart = ABCDEFGHIJKLMNOP\n") << "[sn] start";
    QTest::newRow("serial counter start of the wrong length")
        << QByteArray("[job]\nsteps = sn\n[sn]\nstart = A1B2C3D4\n") << "[sn] start";
    QTest::newRow("list line of the wrong length")
        << QByteArray("[job]\nsteps = sn\n[sn]\nlist = short.txt\n") << "short.txt line 2";
    QTest::newRow("list line a device cannot store")
        << QByteArray("[job]\nsteps = sn\n[sn]\nlist = wide.txt\n") << "wide.txt line 2";
    QTest::newRow("list missing") << QByteArray("[job]\nsteps = sn\n[sn]\nlist = none.txt\n")
                                  << "none.txt";
    QTest::newRow("identity offset with a letter O")
        << QByteArray("[job]\nsteps = usb-identity\n[usb-identity]\noffset = 1FEOOO\n")
        << "[usb-identity] offset";
    QTest::newRow("identity pid too long")
        << QByteArray("[job]\nsteps = usb-identity\n[usb-identity]\npid = 123456\n")
        << "[usb-identity] pid";
    QTest::newRow("identity product a device cannot store")
        << QByteArray("[job]\nsteps = usb-identity\n[usb-identity]\nproduct = 产品\n")
        << "[usb-identity] product";
    QTest::newRow("identity over the serial")
        << QByteArray("[job]\nsteps = usb-identity, sn\n[sn]\nlist = serials.txt\n")
        << "usb-identity writes flash 1FE000-";
    QTest::newRow("record in a missing folder")
        << QByteArray("[job]\nsteps = bt-mac\nrecord = nodir/rec.csv\n" + mac) << "nodir/rec.csv";
    QTest::newRow("package with a bad CRC")
        << QByteArray("[job]\nsteps = upgrade\n[upgrade]\npackage = fw.ZKA\n") << "fw.ZKA";
    QTest::newRow("upgrade without its package")
        << QByteArray("[job]\nsteps = upgrade\n") << "[upgrade] package: missing";
}

// The state file is written only by a station without a ledger; one on a
// ledger only reads it (what a run before the ledger handed out), so a state
// file that could not be written is no reason to refuse it.
void TestCliStationTruth::stateFileMattersOnlyWithoutALedger() {
    QVERIFY(writeFileBytes(path("job.ini"),
                           "[job]\nsteps = bt-mac\nstate = nodir/job.state\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-66\n"));
    const Run without = runCli(dir_->path(), {"--simulate=bench.json", "--no-ledger", "station",
                                              "job.ini", "--exit-after", "2"});
    QCOMPARE(without.status, 65);
    QVERIFY2(without.err.contains("the state file") && without.err.contains("nodir/job.state"),
             qPrintable(without.err));
    const Run on =
        runCli(dir_->path(), {"--simulate=bench.json", "station", "job.ini", "--exit-after", "2"});
    QVERIFY2(on.status == 0, qPrintable(on.err));
    QVERIFY(!QFileInfo::exists(path("nodir")));
}

void TestCliStationTruth::badJobIsRefusedBeforeAnyDevice() {
    QFETCH(QByteArray, job);
    QFETCH(QString, named);
    QVERIFY(writeFileBytes(path("job.ini"), job));
    const QByteArray list = readFileBytes(path("serials.txt"));
    const Run r = runCli(dir_->path(), {"--simulate=bench.json", "--transcript", "t.txt", "station",
                                        "job.ini", "--exit-after", "2"});
    QCOMPARE(r.status, 65);
    QVERIFY2(r.err.contains(named), qPrintable(r.err));
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);      // one clear line
    QVERIFY(readFileBytes(path("t.txt")).isEmpty());  // not one report
    for (const char *created : {"cli.csv", "rec.csv", "job.ini.state", "job.state",
                                "serials.txt.taken", "serials.txt.lock"})
        QVERIFY2(!QFileInfo::exists(path(created)), created);
    QCOMPARE(readFileBytes(path("serials.txt")), list);
    QVERIFY(!QFileInfo::exists(path("data/velquist/ledger.db")));  // no ledger made
    QCOMPARE(readFileBytes(path("notes.csv")), QByteArray("my notes\nmore notes\n"));
}

void TestCliStationTruth::unwritableRecordStopsEveryCommand_data() {
    QTest::addColumn<QStringList>("command");
    QTest::newRow("bt-mac") << QStringList{"bt-mac", "11-22-33-44-55-66"};
    QTest::newRow("sn") << QStringList{"sn", "SN0000000001"};
    QTest::newRow("station") << QStringList{"station", "job.ini", "--exit-after", "2"};
}

// Given on the command line (or in VELQUIST_RECORD), the record is checked
// before any device is contacted, for the station as for single commands.
void TestCliStationTruth::unwritableRecordStopsEveryCommand() {
    QFETCH(QStringList, command);
    QVERIFY(writeFileBytes(path("job.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-55-66\n"));
    const Run r = runCli(dir_->path(), QStringList{"--simulate=bench.json", "--transcript", "t.txt",
                                                   "--record", "nodir/r.csv"} +
                                           command);
    QCOMPARE(r.status, 65);
    QVERIFY2(r.err.contains("nodir/r.csv"), qPrintable(r.err));
    QVERIFY(readFileBytes(path("t.txt")).isEmpty());

    // And a writable one given so is the station's record.
    if (command.first() == QLatin1String("station")) {
        const Run ok = runCli(
            dir_->path(), QStringList{"--simulate=bench.json", "--record", "cli.csv"} + command);
        QCOMPARE(ok.status, 0);
        QCOMPARE(recordLines(readFileBytes(path("cli.csv"))).size(), 2);
    }
}

// The record's file system fills up while eight units are programmed: no
// value is written after the failing line without its own line, the station
// says why and exits 1.
void TestCliStationTruth::recordFailingMidRunHaltsTheStation() {
    if (geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    const QString mnt = path("full");
    QVERIFY(QDir().mkpath(mnt));
    if (::mount("tmpfs", QFile::encodeName(mnt).constData(), "tmpfs", 0, "size=8k") != 0)
        QSKIP("tmpfs cannot be mounted here");
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(mnt)};
    // Leave room for the header and a few lines only.
    QVERIFY(writeFileBytes(mnt + "/filler", QByteArray(8192 - 1500, 'x')));
    writeBench(8);
    QVERIFY(writeFileBytes(path("job.ini"),
                           "[job]\nsteps = bt-mac, bt-name\nrecord = full/rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-66\n"
                           "[bt-name]\nname = Unit00001\ncount = true\n"));
    const Run r = runCli(dir_->path(), {"--simulate=bench.json", "--json", "--transcript", "t.txt",
                                        "station", "job.ini", "--exit-after", "8"});
    QCOMPARE(r.status, 1);
    QVERIFY2(r.err.contains("the production record") && r.err.contains("no new units"),
             qPrintable(r.err));
    QJsonObject summary;
    for (const QJsonObject &o : r.out) {
        if (o.value("type") == "summary")
            summary = o;
    }
    QVERIFY2(summary.value("halted").toString().contains("rec.csv"),
             qPrintable(QJsonDocument(summary).toJson()));

    const QList<QStringList> recorded = recordLines(readFileBytes(mnt + "/rec.csv"));
    QVERIFY(recorded.size() < 16);
    // Every value that went out has its line, except at most the one per
    // worker whose line was the one that failed.
    int unrecorded = 0;
    const QMap<QString, QStringList> sent = valuesSent(readFileBytes(path("t.txt")));
    for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
        for (const QString &value : it.value()) {
            const bool found = std::any_of(
                recorded.cbegin(), recorded.cend(),
                [&](const QStringList &l) { return l[0] == it.key() && l[2] == value; });
            unrecorded += found ? 0 : 1;
        }
    }
    QVERIFY2(unrecorded <= 8, qPrintable(QString::number(unrecorded)));
    // Far fewer than the 16 writes of a whole run went out.
    int frames = 0;
    for (const QStringList &v : sent)
        frames += v.size();
    QVERIFY2(frames < 16, qPrintable(QString::number(frames)));
}

void TestCliStationTruth::usedUpListHaltsIntake_data() {
    QTest::addColumn<bool>("ledger");
    QTest::newRow("the ledger") << true;
    QTest::newRow("no ledger (state file)") << false;
}

// A list that runs out mid-run stops intake with one message, not a FAIL per
// unit: the units that got a serial pass, the others are left unprogrammed
// (not started, nothing sent to them) for when a new list is loaded.
void TestCliStationTruth::usedUpListHaltsIntake() {
    QFETCH(bool, ledger);
    writeBench(6);
    QVERIFY(writeFileBytes(path("serials.txt"), "SN0000000001\nSN0000000002\nSN0000000003\n"));
    QVERIFY(writeFileBytes(path("job.ini"),
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-66\n"
                           "[sn]\nlist = serials.txt\n"));
    QStringList args{"--simulate=bench.json", "--json", "--transcript", "t.txt"};
    if (ledger)
        args << "--database" << path("ledger.db");
    else
        args << "--no-ledger";
    const Run r =
        runCli(dir_->path(), args + QStringList{"station", "job.ini", "--exit-after", "6"});
    QCOMPARE(r.status, 1);
    QJsonObject summary;
    int failedLines = 0;
    for (const QJsonObject &o : r.out) {
        if (o.value("type") == "summary")
            summary = o;
        if (o.value("type") == "event" && o.value("state") == "failed")
            ++failedLines;
    }
    const QByteArray shown = QJsonDocument(summary).toJson();
    QCOMPARE(summary.value("halted").toString(),
             QStringLiteral("serial list exhausted: load a new list"));
    QCOMPARE(summary.value("passed").toInt(), 3);
    QVERIFY2(summary.value("failed").toInt() == 0 && failedLines == 0, shown.constData());
    QVERIFY2(summary.value("units").toInt() ==
                 summary.value("passed").toInt() + summary.value("notStarted").toInt(),
             shown.constData());
    QVERIFY2(r.err.count("serial list exhausted") == 1, qPrintable(r.err));
    // Only the three units that passed were sent anything: three addresses, three serials.
    const SentValues sent = valuesSentIn(readFileBytes(path("t.txt")));
    int macs = 0, serials = 0;
    for (const QStringList &v : sent.macs)
        macs += v.size();
    for (const QStringList &v : sent.serials)
        serials += v.size();
    QCOMPARE(macs, 3);
    QCOMPARE(serials, 3);
}

// Ctrl-C at random moments of an eight-unit station: every unit's verdict
// and step outcomes in the summary agree with the frames the transcript shows
// and the record's lines.
void TestCliStationTruth::interruptedStationTellsTheTruth() {
    const int runs = qEnvironmentVariableIntValue("VELQUIST_KILLS") > 0
                         ? qEnvironmentVariableIntValue("VELQUIST_KILLS")
                         : 20;
    writeBench(8);
    QByteArray serials;
    for (int i = 1; i <= 8 * runs; ++i)
        serials += QStringLiteral("SN%1\n").arg(i, 10, 10, QLatin1Char('0')).toLatin1();
    QVERIFY(writeFileBytes(path("serials.txt"), serials));
    QVERIFY(writeFileBytes(path("job.ini"),
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-66\n"
                           "[sn]\nlist = serials.txt\n"));
    QRandomGenerator random(2026);
    QMap<QString, int> verdicts;
    for (int run = 0; run < runs; ++run) {
        QFile::remove(path("t.txt"));
        QFile::remove(path("rec.csv"));
        QProcess p;
        p.setProcessEnvironment(cleanEnvironment());
        p.setWorkingDirectory(dir_->path());
        p.start(QStringLiteral(VELQUIST_CLI), {"--simulate=bench.json", "--json", "--transcript",
                                               "t.txt", "station", "job.ini", "--exit-after", "8"});
        QVERIFY(p.waitForStarted());
        // From the station's first line on (its handlers are in place then,
        // however slowly the program starts, under a sanitizer say).
        QVERIFY(p.waitForReadyRead(60000));
        QThread::msleep(random.bounded(0, 700));
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(60000));
        QVERIFY2(p.exitCode() == 130 || p.exitCode() == 0,
                 qPrintable(QString::number(p.exitCode())));
        const QMap<QString, QStringList> sent = valuesSent(readFileBytes(path("t.txt")));
        const QList<QStringList> recorded = recordLines(readFileBytes(path("rec.csv")));
        int units = 0;
        for (const QJsonObject &o : jsonLines(p.readAllStandardOutput())) {
            if (o.value("type") != "device")
                continue;
            ++units;
            const QString device = o.value("device").toString();
            const QString verdict = o.value("outcome").toString();
            verdicts[verdict]++;
            bool allWritten = true, anyWritten = false;
            QStringList written;
            for (const QJsonValue &v : o.value("steps").toArray()) {
                const QJsonObject step = v.toObject();
                const QString outcome = step.value("outcome").toString();
                const QString value = step.value("value").toString();
                allWritten = allWritten && outcome == "written";
                if (outcome == "written") {
                    anyWritten = true;
                    written << value;
                    // Written: the frame went out, and the record says so.
                    QVERIFY2(sent.value(device).contains(value), qPrintable(value));
                    QVERIFY2(recorded.contains(QStringList{device, step.value("step").toString(),
                                                           value, "written"}),
                             qPrintable(value));
                } else if (outcome == "skipped" || outcome == "not-reached") {
                    QVERIFY2(value.isEmpty() || !sent.value(device).contains(value),
                             qPrintable(value));
                }
            }
            // Nothing went to the unit that the summary does not name.
            for (const QString &value : sent.value(device))
                QVERIFY2(written.contains(value) || verdict == "failed", qPrintable(value));
            if (allWritten)
                QCOMPARE(verdict, QStringLiteral("passed"));
            else if (verdict != "failed")
                QCOMPARE(verdict,
                         anyWritten ? QStringLiteral("stopped") : QStringLiteral("not-started"));
        }
        // Every unit the transcript shows programmed is in the summary.
        QVERIFY2(units >= sent.size(), qPrintable(QString::number(run)));
    }
    QVERIFY(verdicts.value("failed") == 0);
    qInfo("%d interrupted runs: %d passed, %d stopped, %d not started", runs,
          verdicts.value("passed"), verdicts.value("stopped"), verdicts.value("not-started"));
}

QTEST_GUILESS_MAIN(TestCliStationTruth)
#include "tst_clistationtruth.moc"
