// velquist-cli run by root in a folder another user can write to (sticky 1777
// like /tmp, or group-writable 2775): whatever that user plants at the name of
// a file the program writes (a link to a root file outside the folder, or a
// FIFO) is refused with its name before any device is contacted, or ignored;
// it is never followed or waited on, and no run hangs.
#include "common/testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRunMs = 30000;  // a run that takes longer hangs

struct Folder {
    const char *name;
    mode_t mode;
    bool groupNogroup;
};

const Folder kFolders[] = {{"sticky 1777", 01777, false}, {"group-writable 2775", 02775, true}};

// base (root, 0755): secret (root, 0600, holding `secretBytes`), work (the
// run's folder) and shared, the folder another user may write as `folder` says.
struct Folders {
    QTemporaryDir base;
    QString secret, work, shared;
    bool make(const Folder &folder, const QByteArray &secretBytes) {
        secret = base.filePath("secret");
        work = base.filePath("work");
        shared = base.filePath("shared");
        if (!base.isValid() || ::chmod(QFile::encodeName(base.path()).constData(), 0755) != 0 ||
            !writeFileBytes(secret, secretBytes) ||
            ::chmod(QFile::encodeName(secret).constData(), 0600) != 0 || !QDir().mkdir(work) ||
            !QDir().mkdir(shared))
            return false;
        if (folder.groupNogroup) {
            const group *g = ::getgrnam("nogroup");
            if (!g || ::chown(QFile::encodeName(shared).constData(), 0, g->gr_gid) != 0)
                return false;
        }
        return ::chmod(QFile::encodeName(shared).constData(), folder.mode) == 0;
    }
};

struct Side {
    const char *name;     // the row's name
    const char *planted;  // the planted name, in the shared folder
    bool refused;         // else ignored: the run goes on and succeeds
};

// Each side file, and the command that writes it.
const Side kSides[] = {
    {"list journal", "serials.txt.taken", true},
    {"list lock", "serials.txt.lock", true},
    {"list temporary copy", "serials.txt.velquist-new", false},
    {"record", "record.csv", true},
    {"transcript", "t.txt", true},
    {"QR picture", "q.png", true},
    // The station keeps its counters in the ledger: it reads an old state
    // file once, never one another user put there, and writes none.
    {"station state", "job.ini.state", true},
    {"station state temporary", "job.ini.state.velquist-new", false},
};

QStringList commandFor(const QString &planted, const QString &shared, const QString &transcript) {
    const QString sh = shared + QLatin1Char('/');
    const QStringList base{"--simulate", "--transcript",
                           planted == "t.txt" ? sh + "t.txt" : transcript};
    if (planted.startsWith("serials.txt"))
        return base + QStringList{"sn", "--list", sh + "serials.txt"};
    if (planted == "record.csv")
        return base + QStringList{"--record", sh + "record.csv", "bt-mac", "11-22-33-44-55-66"};
    if (planted == "t.txt")
        return base + QStringList{"status"};
    if (planted == "q.png")
        return base + QStringList{"read", "--png", sh + "q.png"};
    return base + QStringList{"station", sh + "job.ini", "--exit-after", "1"};
}

struct stat statOf(const QString &path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

}  // namespace

class TestCliHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void plantedSideFile_data();
    void plantedSideFile();
    void staleLockOfAnotherUser_data();
    void staleLockOfAnotherUser();
    void plantedInputFile_data();
    void plantedInputFile();

private:
    bool asNobody(const QStringList &command);
    QString setpriv_;
};

void TestCliHostile::initTestCase() {
    QVERIFY(QFile::exists(QStringLiteral(VELQUIST_CLI)));
    if (::geteuid() != 0)
        QSKIP("needs root: the run is root's, the planting another user's");
    setpriv_ = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv_.isEmpty())
        QSKIP("setpriv (util-linux) is missing");
}

// Runs `command` as nobody:nogroup, bounded.
bool TestCliHostile::asNobody(const QStringList &command) {
    QProcess p;
    p.start(setpriv_, QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command);
    return p.waitForFinished(kRunMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void TestCliHostile::plantedSideFile_data() {
    QTest::addColumn<int>("folder");
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<bool>("refused");
    for (int f = 0; f < 2; ++f) {
        for (const Side &s : kSides) {
            for (const bool fifo : {false, true}) {
                const bool refused = s.refused;
                QTest::addRow("%s, %s, %s", kFolders[f].name, s.name, fifo ? "FIFO" : "link")
                    << f << QString::fromLatin1(s.planted) << fifo << refused;
            }
        }
    }
}

void TestCliHostile::plantedSideFile() {
    QFETCH(int, folder);
    QFETCH(QString, planted);
    QFETCH(bool, fifo);
    QFETCH(bool, refused);

    const QByteArray secretBytes = "root's private file\n";
    Folders f;
    QVERIFY(f.make(kFolders[folder], secretBytes));
    const QString &secret = f.secret;
    const QString &work = f.work;
    const QString &shared = f.shared;
    const struct stat secretBefore = statOf(secret);

    // What root keeps in the shared folder.
    QByteArray serials;
    for (int i = 0; i < 4; ++i)
        serials += QByteArray::number(100000000000LL + i) + '\n';
    QVERIFY(writeFileBytes(shared + "/serials.txt", serials));
    QVERIFY(writeFileBytes(shared + "/job.ini",
                           "[job]\nsteps=bt-mac\n"
                           "[bt-mac]\nstart=11-22-33-44-55-66\n"));

    // The other user's plant.
    const QString target = shared + QLatin1Char('/') + planted;
    QVERIFY(
        asNobody(fifo ? QStringList{"mkfifo", target} : QStringList{"ln", "-s", secret, target}));
    QCOMPARE(statOf(target).st_uid, uid_t(65534));

    const QString transcript = work + "/transcript.txt";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD"})
        env.remove(QLatin1String(v));
    env.insert(QStringLiteral("XDG_DATA_HOME"), work + "/data");
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(work);
    p.start(QStringLiteral(VELQUIST_CLI), commandFor(planted, shared, transcript));
    QVERIFY(p.waitForStarted());
    if (!p.waitForFinished(kRunMs)) {
        p.kill();
        p.waitForFinished();
        QFAIL("the run hung");
    }
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);

    // Nothing outside the folder changed.
    const struct stat secretAfter = statOf(secret);
    QCOMPARE(readFileBytes(secret), secretBytes);
    QCOMPARE(secretAfter.st_mode, secretBefore.st_mode);
    QCOMPARE(secretAfter.st_mtim.tv_nsec, secretBefore.st_mtim.tv_nsec);
    QCOMPARE(secretAfter.st_mtim.tv_sec, secretBefore.st_mtim.tv_sec);

    if (refused) {
        QVERIFY2(p.exitCode() != 0, qPrintable(err));
        QVERIFY2(err.contains(target), qPrintable(err));
        // Refused before the first report went out.
        QVERIFY2(!readFileBytes(transcript).contains(" OUT "), qPrintable(err));
        // The plant is still what it was: refused, not replaced.
        QCOMPARE(bool(S_ISFIFO(statOf(target).st_mode)), fifo);
        QCOMPARE(bool(S_ISLNK(statOf(target).st_mode)), !fifo);
    } else {
        QVERIFY2(p.exitCode() == 0, qPrintable(err));
    }
    // The list is whole, and exactly one serial shorter when one went out.
    const QByteArray left = readFileBytes(shared + "/serials.txt");
    QVERIFY(left == serials || (!refused && left == serials.mid(13)));
}

void TestCliHostile::staleLockOfAnotherUser_data() {
    QTest::addColumn<int>("folder");
    QTest::addColumn<bool>("taken");  // else refused: the folder keeps root's file
    QTest::newRow("group-writable: removed and taken") << 1 << true;
    QTest::newRow("sticky: refused, no endless retry") << 0 << false;
}

// A lock file root's killed run left (0644, nobody may not write it) is unheld:
// the station account removes it where the folder lets it, and says why where
// it does not; it never waits on it for ever.
void TestCliHostile::staleLockOfAnotherUser() {
    QFETCH(int, folder);
    QFETCH(bool, taken);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0755) == 0);
    const QString work = base.filePath("work");
    const QString shared = base.filePath("shared");
    QVERIFY(QDir().mkdir(work) && QDir().mkdir(shared));
    QVERIFY(::chmod(QFile::encodeName(work).constData(), 0777) == 0);
    const group *g = ::getgrnam("nogroup");
    QVERIFY(g);
    QVERIFY(::chown(QFile::encodeName(shared).constData(), 0,
                    kFolders[folder].groupNogroup ? g->gr_gid : 0) == 0);
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), kFolders[folder].mode) == 0);
    const QString list = shared + "/serials.txt";
    const QByteArray serials = "100000000000\n100000000001\n";
    QVERIFY(writeFileBytes(list, serials));
    QVERIFY(::chown(QFile::encodeName(list).constData(), 65534, g->gr_gid) == 0);
    QVERIFY(writeFileBytes(list + ".lock", "1073741823\nvelquist-cli\nhost\n"));
    QVERIFY(::chmod(QFile::encodeName(list + ".lock").constData(), 0644) == 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD"})
        env.remove(QLatin1String(v));
    // Nobody's own ledger, where nobody may write, and settings folder (not
    // the one of the account running the test, which nobody cannot reach).
    env.insert(QStringLiteral("XDG_DATA_HOME"), work + "/data");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), work + "/config");
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(work);
    p.start(setpriv_, {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       QStringLiteral(VELQUIST_CLI), "--simulate", "sn", "--list", list});
    if (!p.waitForFinished(kRunMs)) {
        p.kill();
        p.waitForFinished();
        QFAIL("the run hung");
    }
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (taken) {
        QVERIFY2(p.exitCode() == 0, qPrintable(err));
        QCOMPARE(readFileBytes(list), serials.mid(13));
        // The rewrite kept the list nobody's.
        QCOMPARE(statOf(list).st_uid, uid_t(65534));
        QVERIFY(!QFileInfo::exists(list + ".lock"));
    } else {
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains("Cannot lock the SN list " + list), qPrintable(err));
        QCOMPARE(readFileBytes(list), serials);
    }
}

// The files that tell a run what to do, as another user leaves them where
// root runs the programs.
struct Input {
    const char *name;
    const char *planted;  // at this name in the shared folder
    const char *content;  // what the other user puts there (first line: a marker)
    bool ignored;         // else refused: the run goes on with root's own
};

const Input kInputs[] = {
    {"job", "job.ini", "[job]\nsteps=bt-mac\n[bt-mac]\nstart=DE-AD-BE-EF-00-01\n", false},
    {"station's SN list", "serials.txt", "PLANTEDMARK1\n", false},
    {"sn --list", "serials.txt", "PLANTEDMARK1\n", false},
    {"db import-list", "serials.txt", "PLANTEDMARK1\n", false},
    {"station state", "job.ini.state", "bt-mac.next=DE-AD-BE-EF-00-01\n", false},
    {"ZK_SN.ini in the current folder", "ZK_SN.ini", "[SN1]\nname=PLANTED\noffset=0x0\nlength=12\n",
     true},
};

void TestCliHostile::plantedInputFile_data() {
    QTest::addColumn<int>("folder");
    QTest::addColumn<int>("input");
    QTest::addColumn<QString>(
        "kind");  // link (to root's secret), file (nobody's), writable (root's, 0666)
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < int(sizeof kInputs / sizeof kInputs[0]); ++i) {
            for (const char *kind : {"link", "file", "writable"}) {
                QTest::addRow("%s, %s, %s", kFolders[f].name, kInputs[i].name, kind)
                    << f << i << QString::fromLatin1(kind);
            }
        }
    }
}

// A job, SN list, state file or settings file that another user linked,
// planted or may change is refused with its name and owner (or, for the
// current folder's settings, passed over for root's own), and nothing of
// its content, nor of the file a link points to, is printed.
void TestCliHostile::plantedInputFile() {
    QFETCH(int, folder);
    QFETCH(int, input);
    QFETCH(QString, kind);
    const Input &in = kInputs[input];
    Folders f;
    QVERIFY(f.make(kFolders[folder], "SECRETLINE01\n[job]\nsteps=bt-mac\n"));
    const QString &secret = f.secret;
    const QString &work = f.work;
    const QString &shared = f.shared;

    // Root's own files, in its own folder, unless they are the planted one.
    const QString planted = shared + QLatin1Char('/') + QLatin1String(in.planted);
    const bool listPlanted = qstrcmp(in.planted, "serials.txt") == 0;
    const QString list = listPlanted ? planted : work + "/serials.txt";
    if (!listPlanted)
        QVERIFY(writeFileBytes(list, "100000000000\n100000000001\n"));
    const QString job =
        (qstrcmp(in.planted, "job.ini") == 0 || qstrcmp(in.planted, "job.ini.state") == 0)
            ? shared + "/job.ini"
            : work + "/job.ini";
    if (job != planted)
        QVERIFY(writeFileBytes(job, QStringLiteral("[job]\nsteps=bt-mac,sn\n"
                                                   "[bt-mac]\nstart=11-22-33-44-55-66\n"
                                                   "[sn]\nlist=%1\n")
                                        .arg(list)
                                        .toUtf8()));
    if (kind == "link") {
        QVERIFY(asNobody({"ln", "-s", secret, planted}));
    } else if (kind == "file") {
        QVERIFY(asNobody({"sh", "-c",
                          QStringLiteral("umask 022; printf '%s' '%1' > '%2'")
                              .arg(QString::fromLatin1(in.content), planted)}));
    } else {
        QVERIFY(writeFileBytes(planted, in.content));
        QVERIFY(::chmod(QFile::encodeName(planted).constData(), 0666) == 0);
    }

    QStringList args{"--simulate", "--transcript", work + "/t.txt"};
    const QString name = QString::fromLatin1(in.name);
    if (name == "sn --list")
        args << "sn"
             << "--list" << list;
    else if (name == "db import-list")
        args << "--database" << work + "/l.db"
             << "db"
             << "import-list"
             << "p" << list;
    else if (name.startsWith("ZK_SN.ini"))
        args << "sn"
             << "100000000000";
    else
        args << "station" << job << "--exit-after"
             << "1";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *v :
         {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD", "VELQUIST_CONFIG_DIR"})
        env.remove(QLatin1String(v));
    env.insert(QStringLiteral("XDG_DATA_HOME"), work + "/data");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), work + "/config");
    QProcess p;
    p.setProcessEnvironment(env);
    // Root works in the shared folder, where the settings may be planted.
    p.setWorkingDirectory(shared);
    p.start(QStringLiteral(VELQUIST_CLI), args);
    QVERIFY(p.waitForStarted());
    if (!p.waitForFinished(kRunMs)) {
        p.kill();
        p.waitForFinished();
        QFAIL("the run hung");
    }
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    for (const char *never : {"SECRETLINE01", "PLANTED", "DE-AD-BE-EF"}) {
        QVERIFY2(!err.contains(QLatin1String(never)), qPrintable(err));
        QVERIFY2(!out.contains(QLatin1String(never)), qPrintable(out));
    }
    QVERIFY2(err.contains(planted), qPrintable(err));
    // (sn --list takes no link of another user's anywhere.)
    QVERIFY2(kind == "link" ? err.contains("through the link") ||
                                  err.contains("a symbolic link owned by another user")
             : kind == "file" ? err.contains("belongs to nobody")
                              : err.contains("other users may change it (mode 0666"),
             qPrintable(err));
    if (in.ignored) {
        // Root's own settings were used (made where they belong), not the plant.
        QVERIFY2(p.exitCode() == 0, qPrintable(err));
        QVERIFY(QFileInfo::exists(work + "/config/velquist/ZK_SN.ini"));
    } else {
        QVERIFY2(p.exitCode() == 65 || p.exitCode() == 1, qPrintable(err));
        QVERIFY2(!readFileBytes(work + "/t.txt").contains(" OUT "), qPrintable(err));
    }
}

QTEST_GUILESS_MAIN(TestCliHostile)
#include "tst_clihostile.moc"
