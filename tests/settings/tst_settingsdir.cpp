// Which folder the settings files are read from: the chosen one, the
// environment's, the start folder when it holds them, else the user's
// configuration folder.
#include "common/testfiles.h"
#include "settings/settingsdir.h"
#include "settings/settingsfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquist;

// The current folder and the environment belong to the whole process, not to a row, so
// folderChosen sets both afresh for each row and puts the folder back before it checks anything.
class TestSettingsDir : public QObject {
    Q_OBJECT

private slots:
    void folderChosen_data();
    void folderChosen();
    void problemNamesThePath();
};

// Each row adds one source to those before it, so together they fix the order: chosen, then
// environment, then a start folder holding a settings file, then the user's folder.
void TestSettingsDir::folderChosen_data() {
    QTest::addColumn<QString>("chosen");       // --config-dir, relative to the base
    QTest::addColumn<QString>("environment");  // VELQUIST_CONFIG_DIR; "-" unset
    QTest::addColumn<QString>("inStart");      // a settings file in the start folder
    QTest::addColumn<QString>("expected");     // relative to the base

    QTest::newRow("start folder empty: the user's folder") << ""
                                                           << "-"
                                                           << ""
                                                           << "config/velquist";
    QTest::newRow("start folder with ZK_SN.ini") << ""
                                                 << "-"
                                                 << "ZK_SN.ini"
                                                 << "start";
    QTest::newRow("start folder with ZKAssistant.ini") << ""
                                                       << "-"
                                                       << "ZKAssistant.ini"
                                                       << "start";
    // A backup differs from ZK_SN.ini in case and ending; a looser match on the name would give
    // "start" here.
    QTest::newRow("another file does not count") << ""
                                                 << "-"
                                                 << "zk_sn.ini.bak"
                                                 << "config/velquist";
    QTest::newRow("environment over the start folder") << ""
                                                       << "env"
                                                       << "ZK_SN.ini"
                                                       << "env";
    // A variable that is set but empty counts as unset, so the search goes on to the start folder.
    QTest::newRow("empty environment is not given") << ""
                                                    << ""
                                                    << "ZK_SN.ini"
                                                    << "start";
    QTest::newRow("chosen over the environment") << "chosen"
                                                 << "env"
                                                 << "ZK_SN.ini"
                                                 << "chosen";
}

void TestSettingsDir::folderChosen() {
    QFETCH(QString, chosen);
    QFETCH(QString, environment);
    QFETCH(QString, inStart);
    QFETCH(QString, expected);

    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QDir b(base.path());
    QVERIFY(b.mkpath("start"));
    if (!inStart.isEmpty())
        QVERIFY(writeFileBytes(b.filePath("start/" + inStart), "[SN1]\n"));
    const QString previous = QDir::currentPath();
    // The start folder is the process's current folder, so the test has to move there before it
    // calls settingsDir.
    QVERIFY(QDir::setCurrent(b.filePath("start")));
    // Keeps the fallback inside the temporary folder; without it the test would use the real
    // configuration folder of whoever runs it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(b.filePath("config")));
    if (environment == "-")
        qunsetenv("VELQUIST_CONFIG_DIR");
    else
        qputenv("VELQUIST_CONFIG_DIR",
                QFile::encodeName(environment.isEmpty() ? QString() : b.filePath(environment)));

    // The answer is kept and the process state put back before any check, because a failing
    // QCOMPARE leaves the function at once and later rows would start in a deleted folder.
    const QString dir = settingsDir(chosen.isEmpty() ? QString() : b.filePath(chosen));
    QDir::setCurrent(previous);
    qunsetenv("VELQUIST_CONFIG_DIR");
    // Nothing here creates "env" or "chosen", so a folder that was named is returned even when it
    // does not exist.
    QCOMPARE(dir, b.filePath(expected));
    // The user's folder is made ready for the file to be created in it.
    if (expected == "config/velquist")
        QVERIFY(QFileInfo(dir).isDir());
}

void TestSettingsDir::problemNamesThePath() {
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QDir b(base.path());
    // Makes a folder that bears the settings file's name, for the last check.
    QVERIFY(b.mkpath("folder/ZK_SN.ini"));
    const QString missing = b.filePath("missing");
    QVERIFY(settingsFileProblem(missing, kSnSettingsFileName)
                .contains(missing + QStringLiteral("/ZK_SN.ini")));
    QVERIFY(settingsFileProblem(missing, kSnSettingsFileName).contains("does not exist"));
    // Compared whole, unlike the two above, so any added wording fails here.
    QCOMPARE(settingsFileProblem(b.filePath("folder"), kSnSettingsFileName),
             b.filePath("folder/ZK_SN.ini") + QStringLiteral(" is not a regular file"));
}

QTEST_GUILESS_MAIN(TestSettingsDir)
#include "tst_settingsdir.moc"
