// A station's port labels come from where the units are plugged in: the
// job's [ports] map, or P1, P2, … in the order of the USB tree (numbers as
// numbers), never from the order of the device nodes or of the first event.
#include "common/testfiles.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestCliPorts : public QObject {
    Q_OBJECT

private slots:
    void labelsFollowTheFixture_data();
    void labelsFollowTheFixture();
};

void TestCliPorts::labelsFollowTheFixture_data() {
    QTest::addColumn<QStringList>("locations");  // of the bench's interfaces, in listed order
    QTest::addColumn<QByteArray>("ports");       // the job's [ports] section; empty: none
    QTest::addColumn<QStringList>("labels");     // expected, in the same order
    const QStringList scrambled{"1-2.10", "1-2.2", "1-2.9", "1-1"};
    QTest::newRow("the USB tree's order")
        << scrambled << QByteArray() << QStringList{"P4", "P2", "P3", "P1"};
    QTest::newRow("the fixture's map")
        << scrambled << QByteArray("[ports]\nA = 1-2.9\nB = 1-2.2\nC = 1-2.10\nD = 1-1\n")
        << QStringList{"C", "B", "A", "D"};
    QTest::newRow("a port the map does not name")
        << scrambled << QByteArray("[ports]\nA = 1-2.9\nB = 1-2.2\nC = 1-2.10\n")
        << QStringList{"C", "B", "A", "?1-1"};
}

void TestCliPorts::labelsFollowTheFixture() {
    QFETCH(QStringList, locations);
    QFETCH(QByteArray, ports);
    QFETCH(QStringList, labels);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList interfaces;
    for (const QString &l : locations)
        interfaces << QStringLiteral("{\"location\": \"%1\"}").arg(l);
    QVERIFY(writeFileBytes(dir.filePath("bench.json"),
                           "{\"interfaces\": [" + interfaces.join(", ").toUtf8() + "]}"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps=bt-mac\n[bt-mac]\nstart=11-22-33-44-55-00\n" + ports));
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral(VELQUIST_CLI),
            {"--no-ledger", "--simulate=bench.json", "--json", "station", "job.ini", "--exit-after",
             QString::number(locations.size())});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    // The simulated paths end in &0&0000#…, &0&0001#…: the place on the bench.
    QMap<int, QString> labelOf;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("type") != "device")
            continue;
        const QString device = o.value("device").toString();
        const int at = device.indexOf("&0&000");
        QVERIFY(at >= 0);
        labelOf.insert(device.mid(at + 6, 1).toInt(), o.value("label").toString());
    }
    QCOMPARE(labelOf.values(), labels);
}

QTEST_GUILESS_MAIN(TestCliPorts)
#include "tst_cliports.moc"
