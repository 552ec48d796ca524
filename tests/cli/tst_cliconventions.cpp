// velquist-cli as scripts and terminals expect it: results on stdout, live
// progress on stderr and only where escape codes are welcome, --quiet leaving
// the results alone, and devices that are there but may not be opened named
// with their own exit status.
#include "common/ledgerlines.h"
#include "common/testfiles.h"
#include "package/packagefixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace {

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

QString cliProgram() {
    return qEnvironmentVariable("VELQUIST_CLI", QStringLiteral(VELQUIST_CLI));
}

// The master side of a pseudo-terminal whose slave becomes the program's stderr.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        slave_ = QString::fromLocal8Bit(::ptsname(master_));
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal() {
        if (master_ >= 0)
            ::close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    QString slave() const { return slave_; }
    // Everything written so far; the terminal's buffer must not fill up.
    void drain() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                seen.append(buffer, int(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;  // EAGAIN: nothing more now; EIO: the slave side is closed
        }
    }
    QByteArray seen;

private:
    int master_ = -1;
    QString slave_;
};

}  // namespace

class TestCliConventions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void progressStaysOffStdout_data();
    void progressStaysOffStdout();
    void stationTableOnStderr_data();
    void stationTableOnStderr();
    void quietLeavesTheResults_data();
    void quietLeavesTheResults();
    void verboseShowsTheTrace_data();
    void verboseShowsTheTrace();
    void deviceWithoutAccess_data();
    void deviceWithoutAccess();
    void settingsFolder_data();
    void settingsFolder();
    void firstStartsTogether();

private:
    Run run(const QStringList &args, const QMap<QString, QString> &env = {},
            Terminal *terminal = nullptr);
    QTemporaryDir dir_;
};

void TestCliConventions::initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(writeFileBytes(dir_.filePath("fw.ZKA"), velquist::makePackage(1000)));
    QVERIFY(writeFileBytes(dir_.filePath("denied.json"),
                           R"({"interfaces": [{"noAccess": true}, {"kind": "keyboard"}]})"));
    QVERIFY(
        writeFileBytes(dir_.filePath("mixed.json"), R"({"interfaces": [{"noAccess": true}, {}]})"));
    QVERIFY(writeFileBytes(dir_.filePath("flashboot.json"),
                           R"({"interfaces": [{"noAccess": true}, {"kind": "FlashBoot"}]})"));
    QVERIFY(writeFileBytes(dir_.filePath("job.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-55-66\n"));
}

Run TestCliConventions::run(const QStringList &args, const QMap<QString, QString> &env,
                            Terminal *terminal) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD",
                             "VELQUIST_DEBUG", "NO_COLOR"})
        e.remove(QString::fromLatin1(name));
    e.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    // A machine ledger of each run's own: runs write the same values again.
    static int runs = 0;
    const QString machine = dir_.filePath(QStringLiteral("machine-%1").arg(++runs));
    QDir().mkpath(machine);
    e.insert(QStringLiteral("VELQUIST_MACHINE_LEDGER"), machine);
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(dir_.path());
    if (terminal)
        p.setStandardErrorFile(terminal->slave());
    p.start(cliProgram(), args);
    Run r;
    while (!p.waitForFinished(20)) {
        if (p.state() == QProcess::NotRunning)
            return r;
        if (terminal)
            terminal->drain();
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // The ledger's line (--json) is not what these tests look at.
    r.out = velquist::test::withoutLedgerLines(p.readAllStandardOutput());
    if (terminal) {
        terminal->drain();
        r.err = terminal->seen;
    } else {
        r.err = p.readAllStandardError();
    }
    return r;
}

void TestCliConventions::progressStaysOffStdout_data() {
    QTest::addColumn<bool>("terminal");  // stderr a terminal, else a pipe
    QTest::addColumn<QString>("term");
    QTest::addColumn<bool>("noColor");
    QTest::addColumn<bool>("bar");

    QTest::newRow("stderr a pipe") << false << "xterm" << false << false;
    QTest::newRow("stderr a terminal") << true << "xterm" << false << true;
    QTest::newRow("TERM=dumb") << true << "dumb" << false << false;
    QTest::newRow("NO_COLOR") << true << "xterm" << true << false;
}

void TestCliConventions::progressStaysOffStdout() {
    QFETCH(bool, terminal);
    QFETCH(QString, term);
    QFETCH(bool, noColor);
    QFETCH(bool, bar);

    Terminal tty;
    if (terminal && tty.slave().isEmpty())
        QSKIP("no pseudo-terminal here");
    QMap<QString, QString> env{{"TERM", term}};
    if (noColor)
        env.insert("NO_COLOR", "1");
    const Run r = run({"--simulate", "upgrade", "fw.ZKA"}, env, terminal ? &tty : nullptr);
    QCOMPARE(r.status, 0);
    // stdout: the log lines, never the bar or an escape code.
    QVERIFY2(!r.out.contains('\x1b') && !r.out.contains('%') && !r.out.contains('\r'),
             r.out.constData());
    QVERIFY(r.out.contains("烧写成功！！！"));
    QCOMPARE(r.err.contains('\x1b'), bar);
    QCOMPARE(r.err.contains("100%"), bar);
    // The success box starts a line of its own, not the bar's.
    const QList<QByteArray> lines = r.err.split('\n');
    const auto box = std::find_if(lines.cbegin(), lines.cend(),
                                  [](const QByteArray &l) { return l.contains("About: "); });
    QVERIFY2(box != lines.cend(), r.err.constData());
    QByteArray line = *box;
    if (line.endsWith('\r'))  // a terminal ends its lines with CR LF
        line.chop(1);
    QByteArray shown = line.mid(line.lastIndexOf('\r') + 1);
    shown.replace("\x1b[K", "");
    QVERIFY2(shown.startsWith("About: "), box->constData());
}

void TestCliConventions::stationTableOnStderr_data() {
    QTest::addColumn<QString>("term");
    QTest::addColumn<bool>("table");
    QTest::newRow("terminal") << "xterm" << true;
    QTest::newRow("TERM=dumb") << "dumb" << false;
}

void TestCliConventions::stationTableOnStderr() {
    QFETCH(QString, term);
    QFETCH(bool, table);

    Terminal tty;
    if (tty.slave().isEmpty())
        QSKIP("no pseudo-terminal here");
    const Run r =
        run({"--simulate", "station", "job.ini", "--exit-after", "1"}, {{"TERM", term}}, &tty);
    QCOMPARE(r.status, 0);
    QCOMPARE(r.err.contains("PORT") && r.err.contains("\x1b["), table);
    QVERIFY(!r.err.contains('\x1b') || table);
    // stdout: the unit's result and the summary, with or without the table.
    QVERIFY2(!r.out.contains('\x1b') && !r.out.contains("PORT"), r.out.constData());
    QVERIFY2(r.out.contains("passed") && r.out.contains("station stopped"), r.out.constData());
}

void TestCliConventions::quietLeavesTheResults_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("address, next one") << QStringList{"bt-mac", "11-22-33-44-55-66", "--increment"}
                                       << QByteArray("next: 11-22-33-44-55-67\n");
    QTest::newRow("upgrade: nothing but the status")
        << QStringList{"upgrade", "fw.ZKA"} << QByteArray();
    QTest::newRow("check: the verdict")
        << QStringList{"check", "fw.ZKA"} << QByteArray("fw.ZKA: 1000 bytes, CRC ");
    QTest::newRow("station: the units' results")
        << QStringList{"station", "job.ini", "--exit-after", "1"} << QByteArray("P1 ");
    QTest::newRow("JSON: no log lines")
        << QStringList{"--json", "bt-name", "Dev"} << QByteArray(R"({"device":)");
}

void TestCliConventions::quietLeavesTheResults() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, out);

    for (const QString &quiet : {QStringLiteral("-q"), QStringLiteral("--quiet")}) {
        Terminal tty;
        const Run r = run(QStringList{"--simulate", quiet} + args, {},
                          tty.slave().isEmpty() ? nullptr : &tty);
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.startsWith(out), r.out.constData());
        if (out.isEmpty())
            QCOMPARE(r.out, QByteArray());
        QVERIFY2(!r.out.contains("烧写成功") && !r.out.contains("\"log\"") &&
                     !r.out.contains("programming"),
                 r.out.constData());
        // No progress, no success box: a quiet run that went well says nothing on stderr.
        QCOMPARE(r.err, QByteArray());
    }
}

void TestCliConventions::verboseShowsTheTrace_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("debug");  // VELQUIST_DEBUG, empty for unset
    QTest::addColumn<bool>("trace");

    QTest::newRow("neither") << QStringList{} << "" << false;
    QTest::newRow("--verbose") << QStringList{"--verbose"} << "" << true;
    QTest::newRow("VELQUIST_DEBUG") << QStringList{} << "1" << true;
}

void TestCliConventions::verboseShowsTheTrace() {
    QFETCH(QStringList, options);
    QFETCH(QString, debug);
    QFETCH(bool, trace);

    QMap<QString, QString> env;
    if (!debug.isEmpty())
        env.insert("VELQUIST_DEBUG", debug);
    const Run r = run(QStringList{"--simulate"} + options + QStringList{"upgrade", "fw.ZKA"}, env);
    QCOMPARE(r.status, 0);
    // The package's size and CRC as the upgrade traces them, on stderr only.
    QCOMPARE(r.err.contains("file size = 1000 Bytes"), trace);
    QVERIFY(!r.out.contains("file size"));
}

void TestCliConventions::deviceWithoutAccess_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");  // a part of stdout
    QTest::addColumn<QByteArray>("err");  // a part of stderr

    const QByteArray fix = "plugdev";
    QTest::newRow("list names it")
        << "denied.json" << QStringList{"list"} << 0
        << QByteArray("SDK_USB\tno access (Permission denied)\n") << QByteArray();
    QTest::newRow("list in JSON") << "denied.json" << QStringList{"--json", "list"} << 0
                                  << QByteArray(R"("accessError":"Permission denied")")
                                  << QByteArray();
    QTest::newRow("status") << "denied.json" << QStringList{"status"} << 77
                            << QByteArray(" (Permission denied).") << fix;
    QTest::newRow("a write") << "denied.json" << QStringList{"bt-mac", "11-22-33-44-55-66"} << 77
                             << QByteArray("No access to ") << fix;
    QTest::newRow("raw") << "denied.json" << QStringList{"raw", "ABC"} << 77 << QByteArray()
                         << QByteArray("No access to ");
    QTest::newRow("upgrade") << "denied.json" << QStringList{"upgrade", "fw.ZKA"} << 77
                             << QByteArray("No access to ") << fix;
    // A FlashBoot form that may be opened sets a presence flag, so the write
    // runs, finds nothing to write, and names the one it could not open.
    QTest::newRow("beside a FlashBoot form")
        << "flashboot.json" << QStringList{"bt-name", "abc"} << 77 << QByteArray()
        << QByteArray("(Permission denied). It was left out.");
    // The device beside it is written; the one left out is named.
    QTest::newRow("one of two") << "mixed.json" << QStringList{"bt-mac", "11-22-33-44-55-66"} << 0
                                << QByteArray("烧写成功！！！") << QByteArray("It was left out.");
}

void TestCliConventions::deviceWithoutAccess() {
    QFETCH(QString, scenario);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    const QString transcript = dir_.filePath("access.tx");
    QFile::remove(transcript);
    const Run r = run(QStringList{"--simulate=" + scenario, "--transcript", transcript} + args);
    QCOMPARE(r.status, status);
    QVERIFY2(r.out.contains(out), r.out.constData());
    QVERIFY2(r.err.contains(err), r.err.constData());
    // Nothing is sent to a device that cannot be opened.
    const QByteArray sent = readFileBytes(transcript);
    QCOMPARE(sent.count(" OUT "), status == 0 && args.first() == "bt-mac" ? 2 : 0);
}

void TestCliConventions::settingsFolder_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("environment");  // VELQUIST_CONFIG_DIR
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("err");  // a part of stderr

    // settings/ZK_SN.ini takes 4-character serials; the defaults take 12.
    QTest::newRow("--config-dir") << QStringList{"--config-dir", "settings", "sn", "AB12"} << ""
                                  << 0 << QByteArray();
    QTest::newRow("VELQUIST_CONFIG_DIR")
        << QStringList{"sn", "AB12"} << "settings" << 0 << QByteArray();
    QTest::newRow("option over the environment")
        << QStringList{"--config-dir", "settings", "sn", "AB12"} << "nowhere" << 0 << QByteArray();
    // A folder that is not there: the path is named, nothing is sent.
    QTest::newRow("missing folder") << QStringList{"--config-dir", "nowhere", "sn", "AB12"} << ""
                                    << 65 << QByteArray("nowhere/ZK_SN.ini: the folder ");
}

void TestCliConventions::settingsFolder() {
    QFETCH(QStringList, args);
    QFETCH(QString, environment);
    QFETCH(int, status);
    QFETCH(QByteArray, err);

    QVERIFY(QDir(dir_.path()).mkpath("settings"));
    QVERIFY(writeFileBytes(dir_.filePath("settings/ZK_SN.ini"),
                           "[SN1]\nname = SN\noffset = 0x1FE000\nlength=4\n"));
    QMap<QString, QString> env;
    if (!environment.isEmpty())
        env.insert("VELQUIST_CONFIG_DIR", dir_.filePath(environment));
    const QString transcript = dir_.filePath("settings.tx");
    QFile::remove(transcript);
    const Run r = run(QStringList{"--simulate", "--transcript", transcript} + args, env);
    QCOMPARE(r.status, status);
    QVERIFY2(r.err.contains(err), r.err.constData());
    QCOMPARE(readFileBytes(transcript).isEmpty(), status != 0);
}

// Stations started together on a folder without ZK_SN.ini all create it at once: each must find
// the whole default file (none may find it missing or half written), and no temporary is left.
void TestCliConventions::firstStartsTogether() {
    constexpr int kPrograms = 8;
    for (int round = 0; round < 5; ++round) {
        QTemporaryDir settings;
        QList<QProcess *> programs;
        for (int i = 0; i < kPrograms; ++i) {
            auto *p = new QProcess(this);
            p->setWorkingDirectory(dir_.path());
            // A serial of each program's own: the ledger takes one once.
            p->start(cliProgram(), {"--simulate", "--config-dir", settings.path(), "sn",
                                    QStringLiteral("AB12CD34%1")
                                        .arg(round * kPrograms + i, 4, 16, QLatin1Char('0'))
                                        .toUpper()});
            programs << p;
        }
        for (QProcess *p : programs) {
            QVERIFY(p->waitForFinished(60000));
            QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
            delete p;
        }
        QCOMPARE(QDir(settings.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{"ZK_SN.ini"});
        QCOMPARE(readFileBytes(settings.filePath("ZK_SN.ini")),
                 QByteArray("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12"));
    }
}

QTEST_GUILESS_MAIN(TestCliConventions)
#include "tst_cliconventions.moc"
