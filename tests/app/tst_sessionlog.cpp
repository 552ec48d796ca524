// The window's session logs in the account's data folder are pruned by age
// and by their total size, oldest first; the log just opened and files that
// are not session logs stay.
#include "app/sessionlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using velquist::SessionLog;

// Each data row gives an age limit, a byte limit and the names that must survive. The test body
// builds the same five files in a fresh temporary folder for every row, so no row sees another's
// deletions, then prunes once and compares what is left.
class TestSessionLog : public QObject {
    Q_OBJECT

private slots:
    void pruneKeepsTheNewest_data();
    void pruneKeepsTheNewest();
};

namespace {

// A file of `bytes` bytes last written `daysAgo` days ago.
bool makeLog(const QDir &dir, const QString &name, qint64 bytes, int daysAgo) {
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(int(bytes), 'x')) != bytes)
        return false;
    f.close();
    // Reopened because setFileTime() needs an open file, and after the close so that no buffered
    // write can renew the time. ReadWrite keeps the bytes; WriteOnly alone would truncate them.
    if (!f.open(QIODevice::ReadWrite))
        return false;
    return f.setFileTime(QDateTime::currentDateTime().addDays(-daysAgo).addSecs(-60),
                         QFileDevice::FileModificationTime);
}

}  // namespace

void TestSessionLog::pruneKeepsTheNewest_data() {
    QTest::addColumn<int>("maxAgeDays");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QStringList>("left");
    const QStringList all{"velquist-session-a.log", "velquist-session-b.log",
                          "velquist-session-c.log", "velquist-session-now.log", "notes.log"};
    QTest::newRow("nothing too old or too big") << 1000 << qint64(1 << 20) << all;
    // Only a, 100 days old, is past 50 days; notes.log is 400 days old but not a session log.
    QTest::newRow("by age") << 50 << qint64(1 << 20)
                            << QStringList{"velquist-session-b.log", "velquist-session-c.log",
                                           "velquist-session-now.log", "notes.log"};
    // The four logs total 3500 bytes: without a 2500, without b 1500, which fits in 2000. The open
    // log's 500 count, the 5000 of notes.log do not.
    QTest::newRow("by size, oldest first")
        << 1000 << qint64(2000)
        << QStringList{"velquist-session-c.log", "velquist-session-now.log", "notes.log"};
    QTest::newRow("the open log stays, even when it alone is too big")
        << 1 << qint64(10) << QStringList{"velquist-session-now.log", "notes.log"};
}

void TestSessionLog::pruneKeepsTheNewest() {
    QFETCH(int, maxAgeDays);
    QFETCH(qint64, maxBytes);
    QFETCH(QStringList, left);
    QTemporaryDir tmp;
    const QDir dir(tmp.path());
    QVERIFY(makeLog(dir, "velquist-session-a.log", 1000, 100));
    QVERIFY(makeLog(dir, "velquist-session-b.log", 1000, 20));
    QVERIFY(makeLog(dir, "velquist-session-c.log", 1000, 5));
    QVERIFY(makeLog(dir, "velquist-session-now.log", 500, 0));
    QVERIFY(makeLog(dir, "notes.log", 5000, 400));
    SessionLog::prune(tmp.path(), maxAgeDays, maxBytes, dir.filePath("velquist-session-now.log"));
    QStringList found = dir.entryList(QDir::Files);
    // Both lists are sorted, so a row may name its files in any order.
    found.sort();
    left.sort();
    QCOMPARE(found, left);
}

QTEST_GUILESS_MAIN(TestSessionLog)
#include "tst_sessionlog.moc"
