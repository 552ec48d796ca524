// Starts the real program, as an operator would, and reads back what it showed.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void programShowsWindow_data();
    void programShowsWindow();
};

void TestStartup::programShowsWindow_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("scale");  // QT_SCALE_FACTOR; empty: none
    QTest::addColumn<QString>("size");
    // The form and, below it, the status bar that names the ledger.
    QTest::newRow("offscreen") << "offscreen" << QString() << "497x690";
    QTest::newRow("xcb under Xvfb") << "xcb" << QString() << "497x690";
    // The offscreen screen is 800 x 600 pixels: 533 x 400 at 1.5, 400 x 300
    // at 2. The pages scroll in a window that fits, frame room left.
    QTest::newRow("offscreen at 1.5") << "offscreen"
                                      << "1.5"
                                      << "511x360";
    QTest::newRow("offscreen at 2") << "offscreen"
                                    << "2"
                                    << "390x260";
}

void TestStartup::programShowsWindow() {
    QFETCH(QString, platform);
    QFETCH(QString, scale);
    QFETCH(QString, size);

    QString program = QStringLiteral(VELQUIST_BINARY);
    QStringList arguments = {QStringLiteral("-platform"), platform};
    if (platform == QLatin1String("xcb")) {
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfbRun.isEmpty())
            QSKIP("xvfb-run is not installed");
        arguments.prepend(program);
        arguments.prepend(QStringLiteral("-a"));
        program = xvfbRun;
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("VELQUIST_SELFTEST_QUIT_MS"), QStringLiteral("1500"));
    // Started from a folder without settings files, as from the desktop menu.
    env.remove(QStringLiteral("VELQUIST_CONFIG_DIR"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    // The window's session log goes to this run's folder.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    if (!scale.isEmpty())
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    process.start(program, arguments);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    // A guard against a hung display server, not a speed requirement.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        QFAIL("the program did not quit");
    }
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, qPrintable(err));
    QVERIFY2(process.exitCode() == 0, qPrintable(err));

    const QStringList lines =
        QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.contains(QStringLiteral("title=Velquist_V1.1.9 Released:2025-05-27")),
             qPrintable(lines.join('|') + " / " + err));
    QVERIFY2(lines.contains(QStringLiteral("size=") + size), qPrintable(lines.join('|')));
    QVERIFY(lines.contains(QStringLiteral("platform=") + platform));

    // The settings go to the user's configuration folder, not the start folder.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("ZK_SN.ini"))));
    QFile settings(dir.filePath(QStringLiteral("config/velquist/ZK_SN.ini")));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QCOMPARE(settings.readAll(),
             QByteArray("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12"));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
