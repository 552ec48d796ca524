// Writing the program's own files: a link, a FIFO, a device or a folder at the
// name is refused without following or waiting on it, a file a person named is
// reached through a link only when the running user (or root) owns the link,
// and a rewrite keeps the file's mode and owner.
#include "settings/safewrite.h"

#include "common/testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velquist;

namespace {

constexpr uid_t kNobody = 65534;

gid_t nogroup() {
    const group *g = ::getgrnam("nogroup");
    return g ? g->gr_gid : 65534;
}

struct stat statOf(const QString &path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Puts `kind` at `path`: "link" (to `target`), "fifo", "device" (a link to
// /dev/null), "folder".
bool plant(const QString &kind, const QString &path, const QString &target) {
    const QByteArray p = QFile::encodeName(path);
    if (kind == QLatin1String("link"))
        return ::symlink(QFile::encodeName(target).constData(), p.constData()) == 0;
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(p.constData(), 0666) == 0;
    if (kind == QLatin1String("device"))
        return ::symlink("/dev/null", p.constData()) == 0;
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path);
    return false;
}

}  // namespace

class TestSafeWrite : public QObject {
    Q_OBJECT

private slots:
    void somethingAtTheNameIsRefused_data();
    void somethingAtTheNameIsRefused();
    void rewriteKeepsModeAndOwner_data();
    void rewriteKeepsModeAndOwner();
    void rewriteThroughAnOwnedLinkChangesTheRealFile();
    void linkOfAnotherUserIsNotFollowed();
    void leftoverTemporaryIsReplacedOnlyWhenOurs();
};

void TestSafeWrite::somethingAtTheNameIsRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("reason");
    const QList<QPair<QString, QString>> kinds{{"link", "symbolic link"},
                                               {"fifo", "FIFO"},
                                               {"device", "symbolic link"},
                                               {"folder", "folder"}};
    const QList<QPair<WriteMode, const char *>> modes{{WriteMode::Append, "append"},
                                                      {WriteMode::Replace, "replace"},
                                                      {WriteMode::CreateNew, "create"}};
    for (const auto &k : kinds) {
        for (const auto &m : modes) {
            QTest::addRow("%s, %s", qPrintable(k.first), m.second)
                << k.first << int(m.first) << k.second;
        }
    }
}

// Each returns at once (a FIFO once blocked the open for good) and leaves the
// file a link points to as it was.
void TestSafeWrite::somethingAtTheNameIsRefused() {
    QFETCH(QString, kind);
    QFETCH(int, how);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString secret = dir.filePath("secret");
    QVERIFY(writeFileBytes(secret, "keep me\n"));
    const QString path = dir.filePath("side.taken");
    QVERIFY(plant(kind, path, secret));

    QString why;
    const int fd = openForWriting(path, WriteMode(how), &why);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
    QVERIFY2(why.contains(reason), qPrintable(why));
    QCOMPARE(readFileBytes(secret), QByteArray("keep me\n"));

    QFile file;
    QVERIFY(!openFileForWriting(file, path, WriteMode(how)));
    // The rewrite of a file whose temporary name is taken changes nothing either.
    QVERIFY(writeFileBytes(dir.filePath("list"), "A\n"));
    QVERIFY(plant(kind, temporaryPathFor(dir.filePath("list")), secret));
    QString error;
    QVERIFY(!replaceFileSafely(dir.filePath("list"), "B\n", &error));
    QVERIFY2(error.contains(temporaryPathFor(dir.filePath("list"))), qPrintable(error));
    QCOMPARE(readFileBytes(dir.filePath("list")), QByteArray("A\n"));
    QCOMPARE(readFileBytes(secret), QByteArray("keep me\n"));
}

void TestSafeWrite::rewriteKeepsModeAndOwner_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("nobodyOwns");
    QTest::addColumn<bool>("nogroupGroup");
    QTest::newRow("0600") << 0600 << false << false;
    QTest::newRow("0640 root:nogroup") << 0640 << false << true;
    QTest::newRow("0660 nobody:nogroup") << 0660 << true << true;
    QTest::newRow("0400") << 0400 << false << false;
    QTest::newRow("0644") << 0644 << false << false;
}

void TestSafeWrite::rewriteKeepsModeAndOwner() {
    QFETCH(int, mode);
    QFETCH(bool, nobodyOwns);
    QFETCH(bool, nogroupGroup);
    if ((nobodyOwns || nogroupGroup) && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    QTemporaryDir dir;
    const QString path = dir.filePath("serials.txt");
    QVERIFY(writeFileBytes(path, "A1\nB2\n"));
    const uid_t uid = nobodyOwns ? kNobody : ::geteuid();
    const gid_t gid = nogroupGroup ? nogroup() : ::getegid();
    QCOMPARE(::chown(QFile::encodeName(path).constData(), uid, gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    QString error;
    QVERIFY2(replaceFileSafely(path, "B2\n", &error), qPrintable(error));
    QCOMPARE(readFileBytes(path), QByteArray("B2\n"));
    const struct stat st = statOf(path);
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(st.st_uid, uid);
    QCOMPARE(st.st_gid, gid);
    QVERIFY(!QFileInfo::exists(temporaryPathFor(path)));
}

// The link stays a link and the file it names is the one that changes; the
// temporary copy is made beside the real file.
void TestSafeWrite::rewriteThroughAnOwnedLinkChangesTheRealFile() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("real"));
    const QString real = dir.filePath("real/serials.txt");
    const QString link = dir.filePath("serials.txt");
    QVERIFY(writeFileBytes(real, "A1\nB2\n"));
    QVERIFY(QFile::link(real, link));

    QString error;
    QVERIFY2(replaceFileSafely(link, "B2\n", &error), qPrintable(error));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readFileBytes(real), QByteArray("B2\n"));
    QCOMPARE(readFileBytes(link), QByteArray("B2\n"));
    QString resolved;
    QVERIFY(resolveOwnedLink(link, &resolved));
    QCOMPARE(resolved, QFileInfo(real).canonicalFilePath());
}

void TestSafeWrite::linkOfAnotherUserIsNotFollowed() {
    if (::geteuid() != 0)
        QSKIP("a link owned by another user needs root to make");
    QTemporaryDir dir;
    const QString secret = dir.filePath("secret");
    QVERIFY(writeFileBytes(secret, "keep me\n"));
    const QString link = dir.filePath("record.csv");
    QVERIFY(QFile::link(secret, link));
    QCOMPARE(::lchown(QFile::encodeName(link).constData(), kNobody, nogroup()), 0);

    QString resolved, why;
    QVERIFY(!resolveOwnedLink(link, &resolved, &why));
    QVERIFY2(why.contains("owned by another user"), qPrintable(why));
    QVERIFY(!replaceFileSafely(link, "x", &why));
    QVERIFY(!writeNamedFile(link, "x", &why));
    QVERIFY(!namedFileUsable(link, &why));
    QCOMPARE(readFileBytes(secret), QByteArray("keep me\n"));
    QVERIFY(QFileInfo(link).isSymLink());
}

// A temporary copy a killed run left is ours to replace; another user's file
// there is not.
void TestSafeWrite::leftoverTemporaryIsReplacedOnlyWhenOurs() {
    QTemporaryDir dir;
    const QString path = dir.filePath("job.ini.state");
    QVERIFY(writeFileBytes(path, "old\n"));
    QVERIFY(writeFileBytes(temporaryPathFor(path), "half"));
    QString error;
    QVERIFY2(replaceFileSafely(path, "new\n", &error), qPrintable(error));
    QCOMPARE(readFileBytes(path), QByteArray("new\n"));

    if (::geteuid() != 0)
        return;
    QVERIFY(writeFileBytes(temporaryPathFor(path), "theirs"));
    QCOMPARE(::chown(QFile::encodeName(temporaryPathFor(path)).constData(), kNobody, nogroup()), 0);
    QVERIFY(!replaceFileSafely(path, "newer\n", &error));
    QVERIFY2(error.contains("another user"), qPrintable(error));
    QCOMPARE(readFileBytes(path), QByteArray("new\n"));
    QCOMPARE(readFileBytes(temporaryPathFor(path)), QByteArray("theirs"));
}

QTEST_GUILESS_MAIN(TestSafeWrite)
#include "tst_safewrite.moc"
