// velquist --help and --version answer on stdout and leave, with no display
// to open a window on: a window would fail to start without one.
#include <QProcess>
#include <QtTest>

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void answersWithoutAWindow_data();
    void answersWithoutAWindow();
};

void TestCommandLine::answersWithoutAWindow_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("--version") << "--version"
                               << "velquist " VELQUIST_VERSION;
    QTest::newRow("-v") << "-v"
                        << "velquist " VELQUIST_VERSION;
    QTest::newRow("--help") << "--help"
                            << "Usage: velquist [options]";
    QTest::newRow("-h") << "-h"
                        << "Usage: velquist [options]";
}

void TestCommandLine::answersWithoutAWindow() {
    QFETCH(QString, option);
    QFETCH(QString, firstLine);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("VELQUIST_SIMULATE"), QStringLiteral("1"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(VELQUIST_BINARY), {option});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    QCOMPARE(out.value(0), firstLine);
    QCOMPARE(p.readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
