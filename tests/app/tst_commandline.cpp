// velquist --help and --version answer on stdout and leave, with no display
// to open a window on: a window would fail to start without one.
#include <QProcess>
#include <QtTest>

// Qt Test runs each test once per row of the function that shares its name plus _data. A new case
// is therefore a new row, and a row label can select that one case on the command line.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void answersWithoutAWindow_data();
    void answersWithoutAWindow();
    void refusesWhatItDoesNotTake_data();
    void refusesWhatItDoesNotTake();
};

namespace {

// The copy starts from the whole system environment, so that the program still finds its
// libraries, and then loses the variables that could lead Qt to a display or a platform plugin.
QProcessEnvironment noDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("VELQUIST_SIMULATE"), QStringLiteral("1"));
    return env;
}

}  // namespace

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
    // The test splits this string at each space into five arguments: -platform, offscreen,
    // -style=fusion, --reverse and -v. An argument that itself holds a space cannot be written in
    // a row.
    QTest::newRow("after Qt's options") << "-platform offscreen -style=fusion --reverse -v"
                                        << "velquist " VELQUIST_VERSION;
}

void TestCommandLine::answersWithoutAWindow() {
    QFETCH(QString, option);
    QFETCH(QString, firstLine);
    QProcess p;
    p.setProcessEnvironment(noDisplay());
    p.start(QStringLiteral(VELQUIST_BINARY), option.split(QLatin1Char(' ')));
    // This is false when the program cannot start or is still running after 60 seconds, as it
    // would be if a window had opened and entered its event loop.
    QVERIFY(p.waitForFinished(60000));
    // The exit code means something only after a normal exit, so the status is compared first.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    // Just the first line is compared, which leaves the rest of the help text free to change.
    // Without output, value(0) is an empty string and the comparison fails instead of reading past
    // the list.
    QCOMPARE(out.value(0), firstLine);
    QCOMPARE(p.readAllStandardError(), QByteArray());
}

// What the window does not take ends it at once with 64 and the usage line,
// before it needs a display: an option mistyped in a launcher is seen.
void TestCommandLine::refusesWhatItDoesNotTake_data() {
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("said");
    QTest::newRow("unknown option") << "--frob"
                                    << "velquist: unknown option '--frob'";
    QTest::newRow("after Qt's options") << "-platform offscreen --frob"
                                        << "velquist: unknown option '--frob'";
    QTest::newRow("stray argument") << "job.ini"
                                    << "velquist: unexpected argument 'job.ini'";
    QTest::newRow("station without its job") << "--station"
                                             << "velquist: --station needs a job file: '--station'";
    // Here -platform is the last argument, so nothing follows that could serve as its value.
    QTest::newRow("Qt option without its value") << "-platform"
                                                 << "velquist: missing the value of '-platform'";
}

void TestCommandLine::refusesWhatItDoesNotTake() {
    QFETCH(QString, arguments);
    QFETCH(QString, said);
    QProcess p;
    p.setProcessEnvironment(noDisplay());
    p.start(QStringLiteral(VELQUIST_BINARY), arguments.split(QLatin1Char(' ')));
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // 64 is EX_USAGE in sysexits.h, the customary code for a command used wrongly.
    QCOMPARE(p.exitCode(), 64);
    const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n');
    QCOMPARE(err.value(0), said);
    QVERIFY2(err.value(1).startsWith("Usage: velquist [--station JOB]"),
             qPrintable(err.join('\n')));
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
}

// The test runs on a QCoreApplication and so needs no display itself.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
