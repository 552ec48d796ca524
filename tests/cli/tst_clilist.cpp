// velquist-cli sn --list on a list that cannot be rewritten: refused before
// any device is contacted, with a message that names the list, a failing exit
// status, and the list exactly as it was.
#include "common/testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The user a root test run hands the CLI to, so that file modes apply.
constexpr uid_t kNobody = 65534;

enum class Case { ReadOnlyFile, ReadOnlyFolder, ImmutableFile, FullFileSystem, NoRoomForACopy };

QByteArray listContent() {
    // 600 lines: 7,800 bytes, two pages of a small tmpfs.
    QByteArray out;
    for (int i = 0; i < 600; ++i)
        out += QByteArray::number(100000000000LL + i) + '\n';
    return out;
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool setImmutable(const QString &path, bool on) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Fills the file system of `folder` up to the last page, then frees `spare` bytes.
bool fill(const QString &folder, qint64 spare) {
    QFile f(folder + QStringLiteral("/filler"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray page(4096, '\0');
    while (f.write(page) == page.size()) {
    }
    return f.resize(qMax<qint64>(0, f.size() - spare));
}

}  // namespace

class TestCliList : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void unwritableListIsRefused_data();
    void unwritableListIsRefused();
    void rewriteKeepsTheListsAcl();
    void listWithTwoNamesIsRefused();
};

void TestCliList::initTestCase() {
    QVERIFY(QFile::exists(QStringLiteral(VELQUIST_CLI)));
}

void TestCliList::unwritableListIsRefused_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");  // part of the message

    QTest::newRow("read-only file") << int(Case::ReadOnlyFile) << "Permission denied";
    // The rewrite goes through a new file beside the list.
    QTest::newRow("read-only folder") << int(Case::ReadOnlyFolder) << "folder";
    QTest::newRow("immutable file") << int(Case::ImmutableFile) << "Operation not permitted";
    QTest::newRow("full file system") << int(Case::FullFileSystem) << "";
    QTest::newRow("room for the lock, not for a copy")
        << int(Case::NoRoomForACopy) << "No space left on device";
}

void TestCliList::unwritableListIsRefused() {
    QFETCH(int, kind);
    QFETCH(QString, reason);
    const Case c = Case(kind);
    const bool asRoot = ::geteuid() == 0;
    const bool permissions = c == Case::ReadOnlyFile || c == Case::ReadOnlyFolder;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (permissions && asRoot && setpriv.isEmpty())
        QSKIP("file modes do not bind root, and setpriv (util-linux) is missing");

    // base/work: the CLI's folder (ZK_SN.ini, transcript); base/lists: the list.
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString work = base.filePath(QStringLiteral("work"));
    const QString lists = base.filePath(QStringLiteral("lists"));
    QVERIFY(QDir().mkdir(work) && QDir().mkdir(lists));
    QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(work).constData(), 0777) == 0);
    const QString list = lists + QStringLiteral("/sn.txt");
    const QString transcript = work + QStringLiteral("/transcript.txt");

    bool mounted = false;
    const auto undo = qScopeGuard([&] {
        setImmutable(list, false);
        ::chmod(QFile::encodeName(lists).constData(), 0755);
        if (mounted)
            ::umount2(QFile::encodeName(lists).constData(), MNT_DETACH);
    });
    if (c == Case::FullFileSystem || c == Case::NoRoomForACopy) {
        if (::mount("tmpfs", QFile::encodeName(lists).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=64k,mode=0755") != 0) {
            const int e = errno;
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1")
                                 .arg(QString::fromLocal8Bit(strerror(e)))));
        }
        mounted = true;
    }
    const QByteArray content = listContent();
    QVERIFY(writeFileBytes(list, content));
    switch (c) {
        case Case::ReadOnlyFile:
            QVERIFY(::chmod(QFile::encodeName(list).constData(), 0444) == 0);
            QVERIFY(::chmod(QFile::encodeName(lists).constData(), 0777) == 0);
            break;
        case Case::ReadOnlyFolder:
            // The list is the runner's own (nobody's, when root runs the test),
            // writable by it alone; only the folder is not.
            if (asRoot)
                QVERIFY(::chown(QFile::encodeName(list).constData(), 65534, 65534) == 0);
            QVERIFY(::chmod(QFile::encodeName(list).constData(), 0644) == 0);
            QVERIFY(::chmod(QFile::encodeName(lists).constData(), 0555) == 0);
            break;
        case Case::ImmutableFile:
            if (!setImmutable(list, true)) {
                const int e = errno;
                QSKIP(qPrintable(QStringLiteral("cannot make a file immutable here: %1")
                                     .arg(QString::fromLocal8Bit(strerror(e)))));
            }
            break;
        case Case::FullFileSystem:
            QVERIFY(fill(lists, 0));
            break;
        case Case::NoRoomForACopy:
            QVERIFY(fill(lists, 4096));
            break;
    }
    const QStringList before = QDir(lists).entryList(QDir::Files | QDir::Hidden);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    env.remove(QStringLiteral("VELQUIST_TRANSCRIPT"));
    // ZK_SN.ini goes beside the transcript, where the user of the run may create it.
    env.insert(QStringLiteral("VELQUIST_CONFIG_DIR"), work);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(work);
    QStringList args{QStringLiteral("--simulate"), QStringLiteral("--transcript"), transcript,
                     QStringLiteral("sn"),         QStringLiteral("--list"),       list};
    if (permissions && asRoot) {
        args.prepend(QStringLiteral(VELQUIST_CLI));
        args = QStringList{QStringLiteral("--reuid=%1").arg(kNobody),
                           QStringLiteral("--regid=%1").arg(kNobody),
                           QStringLiteral("--clear-groups")} +
               args;
        p.start(setpriv, args);
    } else {
        p.start(QStringLiteral(VELQUIST_CLI), args);
    }
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());

    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.startsWith(QStringLiteral("velquist-cli: ")), qPrintable(err));
    QVERIFY2(err.contains(list), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("nothing was written")), qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    // Refused before the first handshake: no report at all went out.
    QVERIFY2(!readAll(transcript).contains(" OUT "), readAll(transcript).left(600).constData());
    QCOMPARE(readAll(list), content);
    QCOMPARE(QDir(lists).entryList(QDir::Files | QDir::Hidden), before);
}

namespace {

// sn --list on `list` (one simulated device) in `work`; its exit status and stderr.
int runList(const QString &work, const QString &list, QString *err) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    env.insert(QStringLiteral("VELQUIST_CONFIG_DIR"), work);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(work);
    p.start(QStringLiteral(VELQUIST_CLI),
            {"--simulate", "--transcript", work + "/t.txt", "sn", "--list", list});
    if (!p.waitForFinished(60000))
        return -1;
    *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// An access control list in the kernel's form: the owner rw, user 1 rw, the
// group r, mask rw, others nothing.
QByteArray aclGivingUserOne() {
    QByteArray acl;
    const auto put32 = [&acl](quint32 v) {
        for (int i = 0; i < 4; ++i)
            acl += char((v >> (8 * i)) & 0xFF);
    };
    const auto entry = [&](quint16 tag, quint16 perm, quint32 id) {
        acl += char(tag & 0xFF);
        acl += char(tag >> 8);
        acl += char(perm & 0xFF);
        acl += char(perm >> 8);
        put32(id);
    };
    put32(2);                     // version
    entry(0x01, 6, quint32(-1));  // the owner
    entry(0x02, 6, 1);            // user 1
    entry(0x04, 4, quint32(-1));  // the group
    entry(0x10, 6, quint32(-1));  // mask
    entry(0x20, 0, quint32(-1));  // others
    return acl;
}

QByteArray aclOf(const QString &path) {
    QByteArray value(256, '\0');
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), "system.posix_acl_access",
                                 value.data(), size_t(value.size()));
    return n < 0 ? QByteArray() : value.left(int(n));
}

}  // namespace

// Rewriting the list (a serial taken from it) keeps its access control list:
// the user it names keeps access, the group keeps its own entry (not the mask).
void TestCliList::rewriteKeepsTheListsAcl() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString list = dir.filePath("serials.txt");
    QVERIFY(writeFileBytes(list, "SN0000000001\nSN0000000002\n"));
    QVERIFY(::chmod(QFile::encodeName(list).constData(), 0640) == 0);
    const QByteArray acl = aclGivingUserOne();
    if (::setxattr(QFile::encodeName(list).constData(), "system.posix_acl_access", acl.constData(),
                   size_t(acl.size()), 0) != 0)
        QSKIP("this file system keeps no access control lists");
    const QByteArray before = aclOf(list);
    QVERIFY(!before.isEmpty());
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(list).constData(), &st) == 0);
    const mode_t modeBefore = st.st_mode & 07777;
    QString err;
    QCOMPARE(runList(dir.path(), list, &err), 0);
    QCOMPARE(readAll(list), QByteArray("SN0000000002\n"));
    QCOMPARE(aclOf(list), before);
    QVERIFY(::stat(QFile::encodeName(list).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, modeBefore);
}

// A list with a second name (a hard link) would keep the taken serials under
// that name after a rewrite: refused before any device.
void TestCliList::listWithTwoNamesIsRefused() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString list = dir.filePath("serials.txt");
    const QByteArray content = "SN0000000001\nSN0000000002\n";
    QVERIFY(writeFileBytes(list, content));
    QVERIFY(::link(QFile::encodeName(list).constData(),
                   QFile::encodeName(dir.filePath("backup.txt")).constData()) == 0);
    QString err;
    QCOMPARE(runList(dir.path(), list, &err), 1);
    QVERIFY2(err.contains("has 2 names (hard links)") && err.contains("nothing was written"),
             qPrintable(err));
    QCOMPARE(readAll(list), content);
    QVERIFY(!readAll(dir.filePath("t.txt")).contains(" OUT "));
}

QTEST_GUILESS_MAIN(TestCliList)
#include "tst_clilist.moc"
