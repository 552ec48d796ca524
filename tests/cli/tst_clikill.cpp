// velquist-cli sn --list killed at random moments, run after run on one list
// against the simulated device: no serial ever reaches two devices, the list
// is always whole lines, every serial that left the list is in a device or
// was reported skipped by the next run, and no temporary file outlives the
// next run. VELQUIST_KILLS sets the number of kills (30 by default).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>

namespace {

constexpr int kSerialLength = 12;  // ZK_SN.ini's default
constexpr int kDefaultKills = 30;

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The serials of the data writes that went out in `transcript`.
QStringList writtenSerials(const QString &transcript) {
    QStringList serials;
    for (const QByteArray &line : readAll(transcript).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 3 || parts[parts.size() - 2] != "OUT")
            continue;
        const QByteArray &hex = parts.last();
        // Report ID, A5 5A, channel 20, command 30; the serial at bytes 13-24.
        if (hex.startsWith("00a55a2030") && hex.size() >= 2 * (13 + kSerialLength))
            serials << QString::fromLatin1(QByteArray::fromHex(hex.mid(26, 2 * kSerialLength)));
    }
    return serials;
}

int lineCount(const QString &path) {
    return readAll(path).count('\n');
}

QString firstLine(const QByteArray &list) {
    return QString::fromLatin1(list.left(list.indexOf('\n')));
}

// When a run is killed.
enum class Strike {
    Never,
    Anywhere,     // a random time after the start
    AtTheTake,    // within a few ms of the handshake answer: the serial leaves the list
    AtTheRename,  // within a ms of the journal naming the serial: the list's rewrite
};

// Where a kill left the list, seen before the next run.
enum class Left {
    NothingPending,     // before the take, or after the serial was settled
    BeforeRecovery,     // an earlier run's serial still unsettled
    TakenNotRewritten,  // the journal names the serial, which is still first in the list
    RewrittenNotSent,   // the serial left the list and went to no device
    SentNotSettled,     // the serial went to the device, the answer not yet in
    Count
};

const char *const kLeftNames[] = {"nothing pending", "before recovery", "taken, list not rewritten",
                                  "list rewritten, serial not sent", "sent, not settled"};

}  // namespace

class TestCliKill : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killedRunsNeverReuseASerial();

private:
    QTemporaryDir dir_;
};

void TestCliKill::initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(QFile::exists(QStringLiteral(VELQUIST_CLI)));
}

void TestCliKill::killedRunsNeverReuseASerial() {
    const int kills = qEnvironmentVariableIsSet("VELQUIST_KILLS")
                          ? qEnvironmentVariableIntValue("VELQUIST_KILLS")
                          : kDefaultKills;
    QVERIFY(kills > 0);
    // Each run takes at most one serial; every fifth run is undisturbed.
    const int serialCount = 2 * kills + 20;
    QByteArray original;
    for (int i = 0; i < serialCount; ++i)
        original += QByteArray::number(200000000000LL + i) + '\n';
    const int lineBytes = kSerialLength + 1;

    const QString list = dir_.filePath(QStringLiteral("sn.txt"));
    const QString journal = list + QStringLiteral(".taken");
    const QString temp = list + QStringLiteral(".velquist-new");
    {
        QFile f(list);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(original), qint64(original.size()));
    }

    const quint32 seed = 20250611;
    QRandomGenerator random(seed);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    env.remove(QStringLiteral("VELQUIST_TRANSCRIPT"));
    const QRegularExpression skippedReport(QStringLiteral(
        "^velquist-cli: the serial (\\S+) was taken from the list by a run that did not finish"));

    QHash<QString, int> writtenIn;  // serial -> run whose transcript has it
    QSet<QString> skipped;          // reported by the run after a kill
    QSet<QString> unreported;       // settled by a run killed before it could report them
    int left[int(Left::Count)] = {};
    int tempsLeft = 0;
    int killed = 0;

    bool settled = false;
    for (int run = 0; !settled; ++run) {
        // The last run is undisturbed and settles what the last kill left.
        settled = killed >= kills;
        Strike strike = Strike::Never;
        if (run > 0 && run % 5 != 4 && !settled) {
            const quint32 r = random.bounded(4u);
            strike = r < 2 ? Strike::Anywhere : r == 2 ? Strike::AtTheTake : Strike::AtTheRename;
        }
        const QByteArray listBefore = readAll(list);
        QString pendingBefore = QString::fromUtf8(readAll(journal));
        pendingBefore.chop(pendingBefore.endsWith('\n') ? 1 : 0);
        const bool pendingSkipped =
            !pendingBefore.isEmpty() && pendingBefore != firstLine(listBefore);
        const QString transcript = dir_.filePath(QStringLiteral("t-%1.txt").arg(run));
        const QString where = QStringLiteral("run %1").arg(run);

        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir_.path());
        p.start(QStringLiteral(VELQUIST_CLI),
                {"--simulate", "--transcript", transcript, "sn", "--list", list});
        QVERIFY2(p.waitForStarted(), qPrintable(where));

        // Waits, polling, until `ready` holds or the run ends; true when it holds.
        const auto awaitState = [&](const std::function<bool()> &ready) {
            QElapsedTimer t;
            t.start();
            while (p.state() == QProcess::Running && t.elapsed() < 30000) {
                if (ready())
                    return true;
                QThread::usleep(150);
                p.waitForFinished(0);
            }
            return false;
        };
        const auto pause = [&](qint64 ns) {
            QElapsedTimer t;
            t.start();
            while (t.nsecsElapsed() < ns)
                QThread::usleep(50);
        };
        bool strikeNow = false;
        switch (strike) {
            case Strike::Never:
                break;
            case Strike::Anywhere:
                strikeNow = !p.waitForFinished(random.bounded(300));
                break;
            case Strike::AtTheTake:
                // Handshake out and answered: the serial is taken next.
                strikeNow = awaitState([&] { return lineCount(transcript) >= 2; });
                if (strikeNow)
                    pause(random.bounded(3000000));
                break;
            case Strike::AtTheRename:
                strikeNow = awaitState(
                    [&] { return lineCount(transcript) >= 1 && QFileInfo(journal).size() > 0; });
                if (strikeNow)
                    pause(random.bounded(1000000));
                break;
        }
        bool wasKilled = false;
        if (strikeNow && p.state() == QProcess::Running) {
            p.kill();  // SIGKILL
            wasKilled = true;
        }
        QVERIFY2(p.state() == QProcess::NotRunning || p.waitForFinished(60000), qPrintable(where));
        wasKilled = wasKilled && p.exitStatus() == QProcess::CrashExit;
        killed += wasKilled ? 1 : 0;

        const QByteArray listAfter = readAll(list);
        QString pendingAfter = QString::fromUtf8(readAll(journal));
        pendingAfter.chop(pendingAfter.endsWith('\n') ? 1 : 0);
        const QStringList written = writtenSerials(transcript);
        const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n');

        // Always whole lines: the original minus some lines from the front.
        QVERIFY2(original.endsWith(listAfter) && listAfter.size() % lineBytes == 0,
                 qPrintable(where + QStringLiteral(": list of %1 bytes").arg(listAfter.size())));
        QVERIFY2(listAfter.size() <= listBefore.size(), qPrintable(where));

        QStringList reported;
        for (const QString &line : err) {
            const QRegularExpressionMatch m = skippedReport.match(line);
            if (m.hasMatch())
                reported << m.captured(1);
        }
        // The serial a killed run left taken is reported by the next run, and
        // only that one; a kill may strike before the report is out.
        if (!wasKilled || !reported.isEmpty())
            QCOMPARE(reported, pendingSkipped ? QStringList{pendingBefore} : QStringList());
        for (const QString &s : reported) {
            QVERIFY2(!listBefore.contains(s.toLatin1()), qPrintable(where + ": " + s));
            skipped << s;
        }
        if (wasKilled && reported.isEmpty() && pendingSkipped && pendingAfter != pendingBefore)
            unreported << pendingBefore;

        QVERIFY2(written.size() <= 1, qPrintable(where + ": " + written.join(' ')));
        for (const QString &s : written) {
            QVERIFY2(!writtenIn.contains(s),
                     qPrintable(QStringLiteral("%1: %2 already went out in run %3")
                                    .arg(where, s)
                                    .arg(writtenIn.value(s))));
            QVERIFY2(!skipped.contains(s) && !unreported.contains(s),
                     qPrintable(where + ": skipped serial written: " + s));
            QVERIFY2(!listAfter.contains(s.toLatin1()),
                     qPrintable(where + ": written serial still in the list: " + s));
            writtenIn.insert(s, run);
        }

        if (!wasKilled) {
            // An undisturbed run writes the first serial and settles it, and
            // leaves nothing behind, whatever the run before it left.
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                     qPrintable(where + ": " + err.join('\n')));
            QCOMPARE(written, QStringList{firstLine(listBefore)});
            QCOMPARE(listAfter, listBefore.mid(lineBytes));
            QVERIFY2(pendingAfter.isEmpty(), qPrintable(where));
            QVERIFY2(!QFileInfo::exists(temp), qPrintable(where + ": temporary file left"));
            QVERIFY2(!QFileInfo::exists(list + QStringLiteral(".lock")), qPrintable(where));
            continue;
        }

        tempsLeft += QFileInfo::exists(temp) ? 1 : 0;
        Left state = Left::NothingPending;
        if (!pendingAfter.isEmpty()) {
            if (pendingAfter == pendingBefore && listAfter == listBefore && written.isEmpty())
                state = Left::BeforeRecovery;
            else if (pendingAfter == firstLine(listAfter))
                state = Left::TakenNotRewritten;
            else if (written.contains(pendingAfter))
                state = Left::SentNotSettled;
            else
                state = Left::RewrittenNotSent;
        }
        ++left[int(state)];
    }

    // Every serial of the list is still in it, or in exactly one device, or
    // was skipped.
    const QByteArray finalList = readAll(list);
    QStringList lost;
    for (const QByteArray &line : original.split('\n')) {
        const QString s = QString::fromLatin1(line);
        if (s.isEmpty())
            continue;
        const bool inList = finalList.contains(line);
        const bool gone = writtenIn.contains(s) || skipped.contains(s) || unreported.contains(s);
        if (inList == gone)
            lost << s;
    }
    QVERIFY2(
        lost.isEmpty(),
        qPrintable(QStringLiteral("neither in the list nor settled, or both: ") + lost.join(' ')));

    QString tally = QStringLiteral("%1 kills (seed %2), %3 serials written, %4 skipped:")
                        .arg(killed)
                        .arg(seed)
                        .arg(writtenIn.size())
                        .arg(skipped.size() + unreported.size());
    for (int i = 0; i < int(Left::Count); ++i)
        tally += QStringLiteral(" %1 %2;").arg(left[i]).arg(QLatin1String(kLeftNames[i]));
    tally += QStringLiteral(" %1 with a temporary file; %2 skip reports lost to a kill")
                 .arg(tempsLeft)
                 .arg(unreported.size());
    qInfo().noquote() << tally;
    // Otherwise no kill struck while a serial was out of the list and unsettled.
    QVERIFY(left[int(Left::SentNotSettled)] + left[int(Left::RewrittenNotSent)] > 0);
}

QTEST_GUILESS_MAIN(TestCliKill)
#include "tst_clikill.moc"
