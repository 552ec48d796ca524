// Which ledger the programs use: the machine's one by default, for every
// account and every program (stations, single commands, sn --list), never a
// second one made by an account, a second name of the file or a copied job;
// and a job's old state file taken over whichever copy of the job starts
// first. The machine's ledger folder is this test's (VELQUIST_MACHINE_LEDGER).
#include "common/testfiles.h"
#include "common/transcript.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
    QStringList macs;  // what the transcript shows went out
    QStringList serials;
};

bool haveSetpriv() {
    return geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

mode_t modeOf(const QString &path, gid_t *group = nullptr) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    if (group)
        *group = st.st_gid;
    return st.st_mode & 07777;
}

}  // namespace

class TestCliMachineLedger : public QObject {
    Q_OBJECT

private slots:
    void init();
    void twoAccountsShareTheMachineLedger();
    void ledgerFileMountedOnItsOwnIsRefused();
    void stateFileIsTakenOverByEitherCopy_data();
    void stateFileIsTakenOverByEitherCopy();
    void stateFileGoesThroughTheJobsChecks();
    void snListAfterAStationRepeatsNoValue();

private:
    // velquist-cli in `folder` with `args`; `prefix` runs it through another
    // program (setpriv, unshare) first.
    Run run(const QStringList &args, const QStringList &prefix = {},
            const QMap<QString, QString> &env = {});
    std::unique_ptr<QTemporaryDir> dir_;
    QString machine_;
    int runs_ = 0;
};

void TestCliMachineLedger::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    machine_ = dir_->filePath(QStringLiteral("machine"));
    QVERIFY(QDir().mkpath(machine_));
    QVERIFY(writeFileBytes(dir_->filePath("two.json"), "{\"interfaces\": [{}, {}]}"));
    QVERIFY(writeFileBytes(dir_->filePath("three.json"), "{\"interfaces\": [{}, {}, {}]}"));
}

Run TestCliMachineLedger::run(const QStringList &args, const QStringList &prefix,
                              const QMap<QString, QString> &env) {
    const QString transcript = dir_->filePath(QStringLiteral("t%1.txt").arg(++runs_));
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char *v :
         {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD", "VELQUIST_DATABASE"})
        e.remove(QString::fromLatin1(v));
    e.insert(QStringLiteral("VELQUIST_MACHINE_LEDGER"), machine_);
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(dir_->path());
    const QStringList cli =
        QStringList{QStringLiteral(VELQUIST_CLI), "--transcript", transcript} + args;
    if (prefix.isEmpty())
        p.start(cli.first(), cli.mid(1));
    else
        p.start(prefix.first(), prefix.mid(1) + cli);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    const SentValues sent = valuesSentIn(readFileBytes(transcript));
    r.macs = sent.allMacs();
    r.serials = sent.allSerials();
    return r;
}

// Two accounts of the group that may program devices, each with umask 077:
// their single commands and stations share the machine's ledger, give no
// value twice (an address written as BT is held as BLE, a serial in either
// case), and neither locks the other out of the ledger's files.
void TestCliMachineLedger::twoAccountsShareTheMachineLedger() {
    if (!haveSetpriv())
        QSKIP("two accounts need root and setpriv");
    constexpr gid_t kGroup = 61000;
    QVERIFY(::chown(QFile::encodeName(machine_).constData(), 0, kGroup) == 0);
    QVERIFY(::chmod(QFile::encodeName(machine_).constData(), 02775) == 0);
    QVERIFY(::chmod(QFile::encodeName(dir_->path()).constData(), 0777) == 0);
    // Each account's own settings and data folders.
    QMap<QString, QMap<QString, QString>> homes;
    for (const uid_t uid : {61001u, 61002u}) {
        const QString home = dir_->filePath(QStringLiteral("home%1").arg(uid));
        QVERIFY(QDir().mkpath(home));
        QVERIFY(::chown(QFile::encodeName(home).constData(), uid, uid) == 0);
        homes[QString::number(uid)] = {{"HOME", home},
                                       {"XDG_CONFIG_HOME", home + "/.config"},
                                       {"XDG_DATA_HOME", home + "/.local/share"}};
    }
    QVERIFY(writeFileBytes(dir_->filePath("job.ini"),
                           "[job]\nsteps = bt-mac, sn\n[bt-mac]\nstart = 11-22-33-00-00-01\n"
                           "[sn]\nstart = A1B2C3000001\n"));
    const auto as = [&](uid_t uid, const QStringList &args) {
        const QStringList prefix{"setpriv",
                                 QStringLiteral("--reuid=%1").arg(uid),
                                 QStringLiteral("--regid=%1").arg(uid),
                                 QStringLiteral("--groups=%1").arg(kGroup),
                                 "sh",
                                 "-c",
                                 "umask 077 && exec \"$@\"",
                                 "sh"};
        return run(args, prefix, homes.value(QString::number(uid)));
    };
    QStringList macs, serials;
    const auto keep = [&](const Run &r) {
        macs << r.macs;
        serials << r.serials;
    };

    Run day = as(61001, {"--simulate=two.json", "bt-mac", "11-22-33-00-00-01", "--increment"});
    QVERIFY2(day.status == 0, day.err.constData());
    QVERIFY2(day.err.contains("ledger sqlite:" + QFile::encodeName(machine_) + "/ledger.db"),
             day.err.constData());
    QVERIFY2(!day.err.contains("not installed"), day.err.constData());
    keep(day);
    // The other account's station steps past the first account's addresses.
    Run night = as(61002, {"--simulate=three.json", "station", "job.ini", "--exit-after", "3"});
    QVERIFY2(night.status == 0, night.err.constData());
    QCOMPARE(night.macs.size(), 3);
    keep(night);
    // A serial the station wrote, typed in the other case; an address the
    // first account wrote as BT, as BLE.
    Run twin = as(61001, {"--simulate", "sn", "a1b2c3000001"});
    QCOMPARE(twin.status, 1);
    QVERIFY2(twin.out.contains("A1B2C3000001 was given out before") ||
                 twin.out.contains("a1b2c3000001 was given out before"),
             twin.out.constData());
    keep(twin);
    Run ble = as(61001, {"--simulate", "ble-mac", "11-22-33-00-00-02"});
    QCOMPARE(ble.status, 1);
    QVERIFY(ble.out.contains("was given out before"));
    QVERIFY(ble.serials.isEmpty());  // nothing went out (a BLE frame counts as a serial there)
    // Each may still write what nobody has.
    Run next = as(61001, {"--simulate", "sn", "A1B2C3000100"});
    QVERIFY2(next.status == 0, next.err.constData());
    keep(next);
    Run again = as(61002, {"--simulate=two.json", "station", "job.ini", "--exit-after", "2"});
    QVERIFY2(again.status == 0, again.err.constData());
    keep(again);

    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(serials.cbegin(), serials.cend()).size(), serials.size());
    QCOMPARE(macs.size(), 2 + 3 + 2);
    // One ledger, its files writable by the group whatever the umask.
    QCOMPARE(QDir(machine_).entryList({"*.db"}, QDir::Files), QStringList{"ledger.db"});
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QString file = machine_ + "/ledger.db" + QLatin1String(suffix);
        if (!QFileInfo::exists(file))
            continue;  // the log is folded back when the last program closes
        gid_t group = 0;
        const mode_t mode = modeOf(file, &group);
        QVERIFY2((mode & 0660) == 0660, qPrintable(file + QString::number(mode, 8)));
        QCOMPARE(group, kGroup);
    }
    // An account outside the group is told which group to join.
    const QStringList outsider{"setpriv", "--reuid=61003", "--regid=61003", "--clear-groups"};
    const QString home = dir_->filePath("home61003");
    QVERIFY(QDir().mkpath(home));
    QVERIFY(::chown(QFile::encodeName(home).constData(), 61003, 61003) == 0);
    Run refused = run({"--simulate", "bt-mac", "11-22-33-00-00-40"}, outsider,
                      {{"HOME", home}, {"XDG_CONFIG_HOME", home}, {"XDG_DATA_HOME", home}});
    QCOMPARE(refused.status, 69);
    QVERIFY2(refused.err.contains("add it to the group"), refused.err.constData());
}

// A ledger file bind-mounted onto another name (as into a container) keeps
// its write-ahead log beside each name: it is refused with the reason. Its
// folder mounted elsewhere is the same ledger.
void TestCliMachineLedger::ledgerFileMountedOnItsOwnIsRefused() {
    if (geteuid() != 0 || QProcess::execute("unshare", {"--mount", "true"}) != 0)
        QSKIP("mount namespaces need root");
    Run first = run({"--simulate", "bt-mac", "11-22-33-00-00-01"});
    QVERIFY2(first.status == 0, first.err.constData());
    const QString file = dir_->filePath("container/ledger.db");
    const QString folder = dir_->filePath("elsewhere");
    QVERIFY(QDir().mkpath(dir_->filePath("container")) && QDir().mkpath(folder));
    QVERIFY(writeFileBytes(file, QByteArray()));
    const QString machineDb = machine_ + "/ledger.db";
    const QStringList mounted{"unshare",
                              "--mount",
                              "sh",
                              "-c",
                              QStringLiteral("mount --make-rprivate / && mount --bind '%1' '%2' && "
                                             "mount --bind '%3' '%4' && exec \"$@\"")
                                  .arg(machineDb, file, machine_, folder),
                              "sh"};
    const QStringList before =
        QDir(dir_->filePath("container")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    Run bound = run({"--database", file, "--simulate", "bt-mac", "11-22-33-00-00-02"}, mounted);
    QCOMPARE(bound.status, 69);
    QVERIFY2(bound.err.contains("mounted on its own"), bound.err.constData());
    QVERIFY(bound.macs.isEmpty());
    QCOMPARE(QDir(dir_->filePath("container")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             before);
    // Through its folder mounted elsewhere: the same ledger.
    Run viaFolder =
        run({"--database", folder + "/ledger.db", "--simulate", "bt-mac", "11-22-33-00-00-01"},
            mounted);
    QCOMPARE(viaFolder.status, 1);
    QVERIFY2(viaFolder.out.contains("11-22-33-00-00-01 was given out before"),
             viaFolder.out.constData());
}

void TestCliMachineLedger::stateFileIsTakenOverByEitherCopy_data() {
    QTest::addColumn<QStringList>("order");  // which job starts, in turn
    QTest::addColumn<QList<QStringList>>("written");
    // The old state file shows 66, 68 and 69 handed out (67 given back);
    // the copied folder has it too, the copied job file alone has none.
    QTest::newRow("the copied folder first")
        << QStringList{"copy", "original", "copy"}
        << QList<QStringList>{{"11-22-33-44-55-6A", "11-22-33-44-55-6B"},
                              {"11-22-33-44-55-6C", "11-22-33-44-55-6D"},
                              {"11-22-33-44-55-6E", "11-22-33-44-55-6F"}};
    QTest::newRow("the original first")
        << QStringList{"original", "copy"}
        << QList<QStringList>{{"11-22-33-44-55-6A", "11-22-33-44-55-6B"},
                              {"11-22-33-44-55-6C", "11-22-33-44-55-6D"}};
    // A job file copied alone knows nothing of the state: what it hands out
    // before the original starts cannot be helped; from then on nothing the
    // state file shows goes out again.
    QTest::newRow("the job file alone first")
        << QStringList{"bare", "original", "bare"}
        << QList<QStringList>{{"11-22-33-44-55-66", "11-22-33-44-55-67"},
                              {"11-22-33-44-55-6A", "11-22-33-44-55-6B"},
                              {"11-22-33-44-55-6C", "11-22-33-44-55-6D"}};
}

// A job that ran on the state file before the ledger goes on where that file
// stopped, whichever copy of it starts first on the ledger.
void TestCliMachineLedger::stateFileIsTakenOverByEitherCopy() {
    QFETCH(QStringList, order);
    QFETCH(QList<QStringList>, written);
    const QByteArray job = "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-55-66\n";
    const QByteArray state =
        "bt-mac.next=11223344556A\nbt-mac.released=112233445567\nbt-mac.reserved=\n";
    for (const char *folder : {"original", "copy", "bare"}) {
        QVERIFY(QDir(dir_->path()).mkpath(QLatin1String(folder)));
        QVERIFY(writeFileBytes(dir_->filePath(QStringLiteral("%1/job.ini").arg(folder)), job));
        if (QLatin1String(folder) != QLatin1String("bare"))
            QVERIFY(writeFileBytes(dir_->filePath(QStringLiteral("%1/job.ini.state").arg(folder)),
                                   state));
    }
    for (int i = 0; i < order.size(); ++i) {
        const Run r = run({"--simulate=two.json", "station", order[i] + "/job.ini", "--exit-after",
                           "2", "--quiet"});
        QVERIFY2(r.status == 0, r.err.constData());
        QStringList macs = r.macs;
        macs.sort();
        QCOMPARE(macs, written[i]);
    }
}

// A state file's counter is checked as the job's own start is: a name of 60
// characters (the limit is 40) is refused, naming the file, before any device.
void TestCliMachineLedger::stateFileGoesThroughTheJobsChecks() {
    QVERIFY(writeFileBytes(dir_->filePath("job.ini"),
                           "[job]\nsteps = bt-name\n[bt-name]\nname = Dev00001\ncount = true\n"));
    QVERIFY(writeFileBytes(dir_->filePath("job.ini.state"),
                           "bt-name.next=" + QByteArray(55, 'N') + "00001\n"));
    for (const QString &ledger : {QString(), QStringLiteral("--no-ledger")}) {
        QStringList args{"--simulate=two.json", "station", "job.ini", "--exit-after", "2"};
        if (!ledger.isEmpty())
            args.prepend(ledger);
        const Run r = run(args);
        QCOMPARE(r.status, 65);
        QVERIFY2(r.err.contains("the state file ") &&
                     r.err.contains("job.ini.state: bt-name.next") &&
                     r.err.contains("at most 40 fit"),
                 r.err.constData());
        QVERIFY(r.macs.isEmpty() && r.serials.isEmpty());
    }
}

// The station leaves its SN list whole; sn --list on the same list after it,
// in the machine's ledger by default, steps past every serial the station
// wrote. Without a ledger (--no-ledger) that is not checked, and it says so.
void TestCliMachineLedger::snListAfterAStationRepeatsNoValue() {
    QByteArray serials;
    for (int i = 1; i <= 6; ++i)
        serials += QStringLiteral("SN%1\n").arg(i, 10, 10, QLatin1Char('0')).toLatin1();
    QVERIFY(writeFileBytes(dir_->filePath("serials.txt"), serials));
    QVERIFY(
        writeFileBytes(dir_->filePath("job.ini"), "[job]\nsteps = sn\n[sn]\nlist = serials.txt\n"));
    const Run station = run({"--simulate=three.json", "station", "job.ini", "--exit-after", "3"});
    QVERIFY2(station.status == 0, station.err.constData());
    QCOMPARE(readFileBytes(dir_->filePath("serials.txt")), serials);
    const Run list = run({"--simulate=two.json", "sn", "--list", "serials.txt"});
    QVERIFY2(list.status == 0, list.err.constData());
    QStringList all = station.serials + list.serials;
    QCOMPARE(list.serials.size(), 2);
    QCOMPARE(QSet<QString>(all.cbegin(), all.cend()).size(), 5);
    // Nothing checked, and said so.
    QVERIFY(writeFileBytes(dir_->filePath("serials.txt"), serials));
    const Run unchecked = run({"--no-ledger", "--simulate", "sn", "--list", "serials.txt"});
    QCOMPARE(unchecked.status, 0);
    QVERIFY2(unchecked.err.contains("no ledger (--no-ledger)"), unchecked.err.constData());
    QCOMPARE(unchecked.serials, QStringList{"SN0000000001"});
}

QTEST_GUILESS_MAIN(TestCliMachineLedger)
#include "tst_climachineledger.moc"
