// velquist-cli station killed at random moments while devices are being
// programmed: no address or serial ever reaches two devices, the list keeps
// whole lines, and whatever a killed run reserved is spoiled in the ledger and
// skipped by the next.
#include "common/testfiles.h"
#include "common/transcript.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

class TestCliStation : public QObject {
    Q_OBJECT

private slots:
    void killedStationNeverReusesAValue();
};

void TestCliStation::killedStationNeverReusesAValue() {
    const int kills = qEnvironmentVariableIntValue("VELQUIST_KILLS") > 0
                          ? qEnvironmentVariableIntValue("VELQUIST_KILLS")
                          : 12;
    QTemporaryDir dir;
    // The stations' ledger: this test's own, shared by all its runs.
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    QByteArray serials;
    for (int i = 1; i <= 4 * kills + 8; ++i)
        serials += QStringLiteral("SN%1\n").arg(i, 10, 10, QLatin1Char('0')).toLatin1();
    QVERIFY(writeFileBytes(dir.filePath("serials.txt"), serials));
    QVERIFY(writeFileBytes(dir.filePath("bench.json"), R"({"interfaces": [{}, {}, {}, {}]})"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps=bt-mac,sn\nrecord=record.csv\n"
                           "[bt-mac]\nstart=11-22-33-44-55-66\n"
                           "[sn]\nlist=serials.txt\n"));
    QRandomGenerator random(1216);
    QStringList macs, sns;  // every value in a write frame, over all runs
    int skippedReported = 0;
    for (int run = 0; run < kills + 1; ++run) {
        const QString transcript = dir.filePath(QStringLiteral("t%1.txt").arg(run));
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral(VELQUIST_CLI), {"--simulate=bench.json", "--transcript", transcript,
                                               "station", "job.ini", "--exit-after", "4"});
        QVERIFY(p.waitForStarted());
        // The last run is left to finish.
        if (run < kills && !p.waitForFinished(int(random.bounded(700))))
            p.kill();
        // A killed process can only die once a pending fsync returns, which on a
        // busy disk may take a while; one already gone needs no waiting.
        if (p.state() != QProcess::NotRunning)
            QVERIFY2(p.waitForFinished(180000) || p.state() == QProcess::NotRunning,
                     qPrintable(QStringLiteral("run %1 did not end").arg(run)));
        skippedReported += QString::fromUtf8(p.readAllStandardError()).count("skipped ");
        const SentValues sent = valuesSentIn(readFileBytes(transcript));
        macs << sent.allMacs();
        sns << sent.allSerials();
        // The list is whole lines after every run.
        for (const QByteArray &line : readFileBytes(dir.filePath("serials.txt")).split('\n'))
            QVERIFY(line.isEmpty() || line.size() == 12);
    }
    QCOMPARE(QSet<QString>(macs.cbegin(), macs.cend()).size(), macs.size());
    QCOMPARE(QSet<QString>(sns.cbegin(), sns.cend()).size(), sns.size());
    // The last, undisturbed run programmed all four devices.
    QVERIFY(macs.size() >= 4);
    QVERIFY(sns.size() >= 4);
    // Every serial that went out is settled in the ledger: written (with its
    // record row), or spoiled when its run was killed before it knew.
    QSet<QString> settled;
    QProcess exported, spoiled;
    exported.start(QStringLiteral(VELQUIST_CLI), {"db", "export-record"});
    spoiled.start(QStringLiteral(VELQUIST_CLI), {"--json", "db", "spoiled"});
    QVERIFY(exported.waitForFinished(60000) && spoiled.waitForFinished(60000));
    for (const QByteArray &line : exported.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() == 10 && f[6] == "sn" && f[9] == "written")
            settled << QString::fromLatin1(f[7]);
    }
    int spoiledCount = 0;
    for (const QByteArray &line : spoiled.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("kind") == "sn") {
            settled << o.value("value").toString();
            ++spoiledCount;
        }
    }
    for (const QString &s : sns)
        QVERIFY2(settled.contains(s), qPrintable(s));
    qInfo(
        "%d kills: %d addresses and %d serials written, %d reservations skipped, %d serials "
        "spoiled",
        kills, int(macs.size()), int(sns.size()), skippedReported, spoiledCount);
}

QTEST_GUILESS_MAIN(TestCliStation)
#include "tst_clistation.moc"
