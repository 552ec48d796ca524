// The list file survives its writer being killed at any moment: afterwards it
// holds the original lines minus some whole lines from the front, never a
// truncated or emptied list.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

constexpr int kLines = 400;
constexpr int kLineBytes = 13;
constexpr int kKills = 200;

QByteArray listContent() {
    QByteArray out;
    for (int i = 0; i < kLines; ++i)
        out += QByteArray::number(100000000000LL + i).rightJustified(12, '0') + '\n';
    return out;
}

}  // namespace

class TestSnFileCrash : public QObject {
    Q_OBJECT

private slots:
    void killedWhileAdvancing();
};

void TestSnFileCrash::killedWhileAdvancing() {
    const QByteArray original = listContent();
    QRandomGenerator random(20250527);
    int advancedBeforeKill = 0;
    int killedMidway = 0;

    for (int run = 0; run < kKills; ++run) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("sn.txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(original), qint64(original.size()));
        f.close();

        QProcess helper;
        helper.start(QStringLiteral(VELQUIST_SNADVANCE_HELPER), {path});
        QVERIFY(helper.waitForStarted());
        // Wait for its first advance (a slow or sanitized build takes a while
        // to start), then strike somewhere in a later one.
        QVERIFY(helper.waitForReadyRead(30000));
        QThread::usleep(random.bounded(40000));
        helper.kill();  // SIGKILL
        QVERIFY(helper.waitForFinished());

        QFile after(path);
        QVERIFY2(after.open(QIODevice::ReadOnly), qPrintable(QStringLiteral("run %1").arg(run)));
        const QByteArray content = after.readAll();
        const int removed = original.size() - content.size();
        QVERIFY2(original.endsWith(content) && removed % kLineBytes == 0,
                 qPrintable(QStringLiteral("run %1: %2 bytes left").arg(run).arg(content.size())));
        const bool finished = helper.exitStatus() == QProcess::NormalExit;
        QVERIFY2(!content.isEmpty() || finished,
                 qPrintable(QStringLiteral("run %1: list emptied by a kill").arg(run)));
        if (removed > 0)
            ++advancedBeforeKill;
        if (!finished && removed > 0)
            ++killedMidway;
    }
    // Otherwise every kill struck before the first advance and proved nothing.
    QVERIFY(advancedBeforeKill > 0);
    QVERIFY(killedMidway > 0);
}

QTEST_GUILESS_MAIN(TestSnFileCrash)
#include "tst_snfilecrash.moc"
