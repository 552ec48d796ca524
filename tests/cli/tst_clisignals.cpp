// velquist-cli stopped from outside at random moments: standard output closed
// by its reader (`| head -1`) or SIGHUP (the terminal or the ssh session
// closed), for single commands and the station. The report in flight is
// finished and the run stops: every device a write reached has its record
// line, the status is 130 ("interrupted" on stderr) or 0 when the run had
// already finished, and no lock is left behind.
#include "common/testfiles.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace {

constexpr int kRunMs = 60000;

// Splits one CSV line (no line breaks inside fields).
QStringList csvFields(const QString &line) {
    QStringList out;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out << field;
            field.clear();
        } else {
            field += c;
        }
    }
    out << field;
    return out;
}

// "path operation" of every device whose write answer said written.
QSet<QString> writtenInTranscript(const QString &path) {
    QSet<QString> written;
    for (const QByteArray &line : readFileBytes(path).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || parts[1] != "IN")
            continue;
        const QByteArray r = QByteArray::fromHex(parts[2]);
        if (r.size() < 14 || quint8(r[3]) != 0x20 || quint8(r[4]) != 0x31 || r[13] != 0)
            continue;
        const bool mac = quint8(r[7]) == 0xB1 && quint8(r[10]) == 0x81;
        written << QString::fromUtf8(parts[0]) + (mac ? " bt-mac" : " sn");
    }
    return written;
}

// "path operation" of every line of the record.
QSet<QString> recorded(const QString &path) {
    QSet<QString> lines;
    const QStringList all = QString::fromUtf8(readFileBytes(path)).split("\r\n");
    for (const QString &line : all.mid(1)) {
        const QStringList f = csvFields(line);
        if (f.size() == 10)
            lines << f[4] + QLatin1Char(' ') + f[6];
    }
    return lines;
}

}  // namespace

class TestCliSignals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void stoppedRunKeepsItsRecord_data();
    void stoppedRunKeepsItsRecord();
};

void TestCliSignals::initTestCase() {
    QVERIFY(QFile::exists(QStringLiteral(VELQUIST_CLI)));
}

void TestCliSignals::stoppedRunKeepsItsRecord_data() {
    QTest::addColumn<QString>("command");  // bt-mac, sn, station
    QTest::addColumn<bool>("hangup");      // else standard output closed
    for (const char *command : {"bt-mac", "sn", "station"}) {
        QTest::addRow("%s, output closed", command) << command << false;
        QTest::addRow("%s, SIGHUP", command) << command << true;
    }
}

void TestCliSignals::stoppedRunKeepsItsRecord() {
    QFETCH(QString, command);
    QFETCH(bool, hangup);
    const int runs = qEnvironmentVariableIntValue("VELQUIST_RUNS") > 0
                         ? qEnvironmentVariableIntValue("VELQUIST_RUNS")
                         : 6;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The station's ledger: this case's own.
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    QByteArray serials;
    for (int i = 0; i < 8 * runs + 8; ++i)
        serials += QByteArray::number(100000000000LL + i) + '\n';
    QVERIFY(writeFileBytes(dir.filePath("serials.txt"), serials));
    QVERIFY(writeFileBytes(dir.filePath("bench.json"), R"({"interfaces": [{}, {}, {}, {}]})"));
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));

    int interrupted = 0;
    QStringList sent;  // serials that went out, over all runs
    for (int run = 0; run < runs; ++run) {
        const QString transcript = dir.filePath(QStringLiteral("t%1.txt").arg(run));
        const QString record = dir.filePath(QStringLiteral("record%1.csv").arg(run));
        QStringList args{"--simulate=bench.json", "--transcript", transcript};
        if (command == QLatin1String("station")) {
            const QString job = QStringLiteral("job%1.ini").arg(run);
            QVERIFY(writeFileBytes(dir.filePath(job),
                                   QStringLiteral("[job]\nsteps=bt-mac,sn\nrecord=%1\n"
                                                  "state=station.state\n"
                                                  "[bt-mac]\nstart=11-22-33-44-55-66\n"
                                                  "[sn]\nlist=serials.txt\n")
                                       .arg(record)
                                       .toUtf8()));
            args << "station" << job << "--exit-after"
                 << "4";
        } else if (command == QLatin1String("sn")) {
            args << "--record" << record << "sn"
                 << "--list"
                 << "serials.txt";
        } else {
            // Counted from a block of each run's own: the ledger gives no
            // address twice.
            args << "--record" << record << "bt-mac"
                 << QStringLiteral("11-22-33-44-%1-00").arg(run, 2, 16, QLatin1Char('0'))
                 << "--increment";
        }
        QProcess p;
        p.setWorkingDirectory(dir.path());
        // The reader takes a first line, then goes away a little later.
        QProcess reader;
        if (!hangup) {
            p.setStandardOutputProcess(&reader);
            reader.start(QStringLiteral("/bin/sh"),
                         {"-c", QStringLiteral("head -n 1 >/dev/null; sleep 0.%1")
                                    .arg(random.bounded(1000), 3, 10, QLatin1Char('0'))});
        }
        p.start(QStringLiteral(VELQUIST_CLI), args);
        QVERIFY(p.waitForStarted());
        if (hangup) {
            // From once the program is set up (it opens the transcript then).
            for (int i = 0; i < 5000 && !QFileInfo::exists(transcript); ++i)
                QThread::msleep(1);
            QThread::msleep(random.bounded(700));
            ::kill(pid_t(p.processId()), SIGHUP);
        }
        if (!p.waitForFinished(kRunMs)) {
            p.kill();
            p.waitForFinished();
            QFAIL(qPrintable(QStringLiteral("run %1 did not end").arg(run)));
        }
        if (!hangup)
            QVERIFY(reader.waitForFinished(kRunMs));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 130 || p.exitCode() == 0,
                 qPrintable(
                     QStringLiteral("run %1: status %2: %3").arg(run).arg(p.exitCode()).arg(err)));
        if (p.exitCode() == 130) {
            ++interrupted;
            QVERIFY2(err.contains(QStringLiteral("interrupted")), qPrintable(err));
        }
        const QSet<QString> written = writtenInTranscript(transcript);
        const QSet<QString> lines = recorded(record);
        for (const QString &w : written)
            QVERIFY2(
                lines.contains(w),
                qPrintable(QStringLiteral("run %1: %2 not recorded: %3").arg(run).arg(w, err)));
        if (p.exitCode() == 0)
            QVERIFY(!written.isEmpty());
        QVERIFY2(!QFileInfo::exists(dir.filePath("serials.txt.lock")), qPrintable(err));
        for (const QByteArray &line : readFileBytes(transcript).split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || parts[1] != "OUT")
                continue;
            const QByteArray r = QByteArray::fromHex(parts[2]);
            if (r.size() > 24 && quint8(r[3]) == 0x20 && quint8(r[4]) == 0x30 &&
                quint8(r[7]) != 0xB1)
                sent << QString::fromLatin1(r.mid(13, 12));
        }
    }
    // No serial that went out is still in the list (sn --list; the station
    // keeps its list whole and settles the serials in its ledger), and none
    // went out twice.
    const QByteArray left = readFileBytes(dir.filePath("serials.txt"));
    for (const QString &s : sent)
        QVERIFY2(command == QLatin1String("station") || !left.contains(s.toLatin1()),
                 qPrintable(s));
    QCOMPARE(QSet<QString>(sent.cbegin(), sent.cend()).size(), sent.size());
    qInfo("%d runs, %d stopped with status 130, %d serials sent", runs, interrupted,
          int(sent.size()));
}

QTEST_GUILESS_MAIN(TestCliSignals)
#include "tst_clisignals.moc"
