// Inputs velquist-cli refuses before any device is contacted: usage errors
// (64) and files it cannot use (65), each with a message naming what is wrong
// and no report sent.
#include "common/testfiles.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Runs the built velquist-cli as a child process, once per table row, and checks how it refuses
// the input. A row supplies the contents of two optional files, the arguments, and the expected
// exit status and message text. The test function lays these out in a fresh temporary folder, so
// no row sees another's files. After the exit it looks at stderr, then at the transcript, the
// record and the settings and data folders for anything a refused run should not have left.
class TestCliRefusals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedBeforeAnyDevice_data();
    void refusedBeforeAnyDevice();
};

// Qt Test calls this before any row and skips the rows if it fails, so a missing program is
// reported once and not as a failure of each row.
void TestCliRefusals::initTestCase() {
    QVERIFY(QFile::exists(QStringLiteral(VELQUIST_CLI)));
}

void TestCliRefusals::refusedBeforeAnyDevice_data() {
    QTest::addColumn<QByteArray>("ini");     // ZK_SN.ini; empty: the program's default
    QTest::addColumn<QByteArray>("record");  // r.csv beforehand; empty: none
    QTest::addColumn<QStringList>("args");   // DIR stands for the working folder
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");  // part of stderr

    // Empty means the file is not created at all, so a row cannot describe a file that exists but
    // has no bytes.
    const QByteArray none;
    const QString usage = QStringLiteral("velquist-cli: ");
    // QProcess passes the empty string as a real argument, with no shell to drop it. The next row
    // covers the same mistake in the "=" form.
    QTest::newRow("--record empty")
        << none << none << QStringList{"--record", "", "bt-mac", "112233445566"} << 64
        << "--record has no value";
    QTest::newRow("--record= empty")
        << none << none << QStringList{"--record=", "bt-mac", "112233445566"} << 64
        << "--record has no value";
    QTest::newRow("--transcript empty") << none << none << QStringList{"--transcript", "", "status"}
                                        << 64 << "--transcript has no value";
    QTest::newRow("list with an argument")
        << none << none << QStringList{"list", "extra"} << 64 << "list takes no arguments";
    QTest::newRow("status with an argument")
        << none << none << QStringList{"status", "extra"} << 64 << "status takes no arguments";
    // One byte per character, so 257 is the first length past the limit of 256.
    QTest::newRow("raw of 257 characters")
        << none << none << QStringList{"raw", QString(257, QLatin1Char('A'))} << 64
        << "longer than the 256 bytes";
    QTest::newRow("raw of 257 hex pairs' digits")
        << none << none << QStringList{"raw", "--hex", QString(258, QLatin1Char('1'))} << 64
        << "longer than the 256 bytes";
    QTest::newRow("sn empty") << none << none << QStringList{"sn", ""} << 64
                              << "the serial is empty";
    QTest::newRow("sn --list empty")
        << none << none << QStringList{"sn", "--list", ""} << 64 << "--list has no value";
    QTest::newRow("bt-name empty")
        << none << none << QStringList{"bt-name", ""} << 64 << "the name is empty";
    QTest::newRow("ble-name empty")
        << none << none << QStringList{"ble-name", ""} << 64 << "the name is empty";
    QTest::newRow("read --png empty")
        << none << none << QStringList{"read", "--png", ""} << 64 << "--png has no value";

    // Settings that would send the serial to flash address 0.
    QTest::newRow("offset zzzz") << QByteArray("[SN1]\noffset = zzzz\nlength=12\n") << none
                                 << QStringList{"sn", "A1B2C3D4E5F6"} << 65
                                 << "DIR/ZK_SN.ini: the offset \"zzzz\" is not a hex number";
    // The serial has 12 characters, which agrees with length=12 and leaves the offset as the only
    // fault.
    QTest::newRow("no offset") << QByteArray("[SN1]\nname = SN\nlength=12\n") << none
                               << QStringList{"sn", "A1B2C3D4E5F6"} << 65
                               << "DIR/ZK_SN.ini has no offset";
    QTest::newRow("no offset, read") << QByteArray("[SN1]\nlength=12\n") << none
                                     << QStringList{"read"} << 65 << "DIR/ZK_SN.ini has no offset";
    // Spelt so that the file's pair rule reads another number: the serial
    // would go to flash 0x1FE0, into the firmware.
    QTest::newRow("offset without 0x")
        << QByteArray("[SN1]\noffset = 1FE000\nlength=12\n") << none
        << QStringList{"sn", "A1B2C3D4E5F6"} << 65
        << "DIR/ZK_SN.ini: the offset \"1FE000\" says flash 0x1FE000, but this file's rule "
           "reads it as flash 0x1FE0; write it as 0x1FE000";
    QTest::newRow("offset twice, read")
        << QByteArray("[SN1]\noffset = 0x1FE000\noffset = 0x0\nlength=12\n") << none
        << QStringList{"read"} << 65 << "[SN1] gives offset more than once";
    // The offset is in the 0x form that the message above asks for, so only the length is left to
    // object to.
    QTest::newRow("length not a number")
        << QByteArray("[SN1]\noffset = 0x1FE000\nlength=twelve\n") << none
        << QStringList{"sn", "A1B2C3D4E5F6"} << 65 << "the length \"twelve\"";

    // A record that is not one is left alone.
    QTest::newRow("record that is a binary file")
        << none
        << QByteArray(
               "\x7F"
               "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
               16)
        << QStringList{"--record", "DIR/r.csv", "bt-mac", "112233445566"} << 65
        << "cannot use the production record DIR/r.csv: it does not begin with";
    // The text has no final line break, so even adding one would show in the byte comparison after
    // the run.
    QTest::newRow("record that is someone's notes")
        << none << QByteArray("notes\nmore notes")
        << QStringList{"--record", "DIR/r.csv", "bt-mac", "112233445566"} << 65
        << "it does not begin with the production record's header";

    QTest::newRow("scenario with interface misspelt")
        << none << none << QStringList{"--simulate=DIR/bad.json", "status"} << 65
        << "unknown key \"interface\" in the scenario";
    // This transcript replaces t.txt, so the later search of t.txt for sent reports proves nothing
    // here; the status and message carry this row.
    QTest::newRow("transcript that is a device")
        << none << none << QStringList{"--transcript", "/dev/null", "status"} << 65
        << "cannot open transcript /dev/null: it is a device";
}

void TestCliRefusals::refusedBeforeAnyDevice() {
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, record);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Writing an empty file would be a different input from having none, which is what lets the
    // program use its default.
    if (!ini.isEmpty())
        QVERIFY(writeFileBytes(dir.filePath("ZK_SN.ini"), ini));
    if (!record.isEmpty())
        QVERIFY(writeFileBytes(dir.filePath("r.csv"), record));
    QVERIFY(writeFileBytes(dir.filePath("bad.json"), R"({"interface": [{}]})"));
    // Replaces DIR inside longer strings too: with the folder /tmp/x, "--simulate=DIR/bad.json"
    // becomes "--simulate=/tmp/x/bad.json". The message needs the same change because the program
    // quotes the full path.
    args.replaceInStrings(QStringLiteral("DIR"), dir.path());
    message.replace(QStringLiteral("DIR"), dir.path());
    const QString transcript = dir.filePath("t.txt");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child inherits the environment of whoever runs the tests, and a value set there could
    // change a row's outcome.
    for (const char *v :
         {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD", "VELQUIST_CONFIG_DIR"})
        env.remove(QLatin1String(v));
    // The user's settings folder: a refusal creates nothing there either.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath("data"));
    QProcess p;
    p.setProcessEnvironment(env);
    // No row passes ZK_SN.ini as an argument; the program finds it through its working folder, so
    // this must be where it was written.
    p.setWorkingDirectory(dir.path());
    // The options of a row come last, so its own --transcript or --simulate wins.
    p.start(QStringLiteral(VELQUIST_CLI),
            QStringList{"--simulate", "--transcript", transcript} + args);
    // Also false if the program could not be started, so no separate check of the start is needed.
    QVERIFY(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // Comes before the status check because the exit code means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == status, qPrintable(QString::number(p.exitCode()) + ": " + err));
    QVERIFY2(err.contains(message), qPrintable(err));
    // In a transcript line the direction stands between spaces, after the device path, and OUT
    // marks a report sent to the device.
    QVERIFY2(!readFileBytes(transcript).contains(" OUT "), qPrintable(err));
    if (!record.isEmpty())
        QCOMPARE(readFileBytes(dir.filePath("r.csv")), record);
    QVERIFY2(!QFileInfo::exists(dir.filePath("config/velquist/ZK_SN.ini")), qPrintable(err));
    QVERIFY(!QFileInfo::exists(dir.filePath("data/velquist/ledger.db")));
}

// Creates no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCliRefusals)
#include "tst_clirefusals.moc"
