// One owner per device: an interface another program has (the scenario's
// heldBy stands for its lock) gets nothing from velquist-cli. A single
// command names the owner, records the interface as not reached and ends
// with status 75 when nothing else went wrong; a station leaves that port
// waiting, with the owner as its reason, and programs the others.
#include "common/testfiles.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char kOwner[] = "velquist (process 4242)";

// The interfaces that were sent a report, by their place on the bench
// (the simulated paths end in &0000#…, &0001#…).
QSet<int> reached(const QByteArray &transcript) {
    QSet<int> out;
    for (const QByteArray &line : transcript.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || parts[1] != "OUT")
            continue;
        const int at = parts[0].indexOf("&0&000");
        if (at >= 0)
            out << parts[0].mid(at + 6, 1).toInt();
    }
    return out;
}

}  // namespace

class TestCliOwner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void heldInterfaceGetsNothing_data();
    void heldInterfaceGetsNothing();
};

void TestCliOwner::initTestCase() {
    QVERIFY(QFile::exists(QStringLiteral(VELQUIST_CLI)));
}

void TestCliOwner::heldInterfaceGetsNothing_data() {
    QTest::addColumn<QByteArray>("bench");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("status");
    QTest::addColumn<QSet<int>>("sentTo");
    const QByteArray secondHeld =
        QByteArray(R"({"interfaces": [{}, {"heldBy": ")") + kOwner + "\"}]}";
    const QByteArray onlyHeld = QByteArray(R"({"interfaces": [{"heldBy": ")") + kOwner + "\"}]}";
    QTest::newRow("bt-mac, one of two held")
        << secondHeld << QStringList{"bt-mac", "11-22-33-44-55-66", "--increment"} << 75
        << QSet<int>{0};
    QTest::newRow("sn, one of two held")
        << secondHeld << QStringList{"sn", "A1B2C3D4E5F6", "--increment"} << 75 << QSet<int>{0};
    QTest::newRow("bt-mac, the only device held")
        << onlyHeld << QStringList{"bt-mac", "11-22-33-44-55-66"} << 75 << QSet<int>{};
    QTest::newRow("station, one of two held")
        << secondHeld << QStringList{"station", "job.ini", "--exit-after", "1"} << 0
        << QSet<int>{0};
}

void TestCliOwner::heldInterfaceGetsNothing() {
    QFETCH(QByteArray, bench);
    QFETCH(QStringList, command);
    QFETCH(int, status);
    QFETCH(QSet<int>, sentTo);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFileBytes(dir.filePath("bench.json"), bench));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps=bt-mac\n[bt-mac]\nstart=11-22-33-44-55-00\n"));
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral(VELQUIST_CLI),
            QStringList{"--no-ledger", "--simulate=bench.json", "--transcript", "t.txt", "--json"}
                << command);
    QVERIFY(p.waitForFinished(60000));
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == status, err.constData());
    QCOMPARE(reached(readFileBytes(dir.filePath("t.txt"))), sentTo);

    bool named = false;
    for (const QByteArray &line : out.split('\n') + err.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (command.first() == "station") {
            // The held port waits, its owner named; it is never programmed.
            if (o.value("type") == "event" && o.value("state") == "waiting")
                named = o.value("reason").toString() ==
                        QStringLiteral("in use by %1; the unit starts when it lets go").arg(kOwner);
            QVERIFY2(!(o.value("label") == "P2" && o.value("state") == "programming"),
                     line.constData());
        } else if (o.value("type") == "device" && o.value("outcome") == "not-reached") {
            QCOMPARE(o.value("detail").toString(),
                     QStringLiteral("in use by %1; nothing was sent to it").arg(kOwner));
            named = true;
        } else if (o.value("type") == "error" && o.contains("message")) {
            QVERIFY2(o.value("message").toString().endsWith(
                         QStringLiteral(" is in use by %1; nothing was sent to it").arg(kOwner)),
                     line.constData());
        }
    }
    QVERIFY2(named, out.constData());
}

QTEST_GUILESS_MAIN(TestCliOwner)
#include "tst_cliowner.moc"
