// The real programs end to end on the simulated device: the window under Xvfb,
// started as velquist starts it and driven by the self-test script runner of
// the test program velquist_selftest_window, and velquist-cli, both writing a
// transcript.
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "qrdecode.h"

namespace {

// What "ABC" from the assistant puts on the wire: report ID, 41 42 43, zeros.
const QByteArray kAbcReport = "00414243" + QByteArray((257 - 4) * 2, '0');

QList<QByteArray> outLines(const QString &transcriptPath) {
    QFile file(transcriptPath);
    QList<QByteArray> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.contains(" OUT "))
            lines.append(line);
    }
    return lines;
}

bool hasAbcReport(const QList<QByteArray> &lines) {
    for (const QByteArray &line : lines) {
        if (line.endsWith(" OUT " + kAbcReport))
            return true;
    }
    return false;
}

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// A guard against a hung display server, not a speed requirement.
constexpr int kHangGuardMs = 120000;

Run runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
               const QString &dir) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir);
    process.start(program, arguments);
    Run run;
    if (!process.waitForStarted()) {
        run.err = process.errorString();
        return run;
    }
    if (!process.waitForFinished(kHangGuardMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("did not finish");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

QProcessEnvironment simulatedBench(const QString &transcriptPath) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("VELQUIST_SELFTEST_QUIT_MS"));
    env.insert(QStringLiteral("VELQUIST_SIMULATE"), QStringLiteral("1"));
    env.insert(QStringLiteral("VELQUIST_TRANSCRIPT"), transcriptPath);
    return env;
}

// simulatedBench with the scenario `json` (bench.json in `dir`) in place of the
// one default device.
QProcessEnvironment scenarioBench(const QTemporaryDir &dir, const QByteArray &json) {
    const QString scenario = dir.filePath(QStringLiteral("bench.json"));
    QFile file(scenario);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size())
        qFatal("cannot write %s", qPrintable(scenario));
    QProcessEnvironment env = simulatedBench(dir.filePath(QStringLiteral("transcript.txt")));
    env.insert(QStringLiteral("VELQUIST_SIMULATE"), scenario);
    return env;
}

// The window's test program under a fresh X server; exit code -1 and the reason
// in err when it could not run or did not finish.
Run runWindow(QProcessEnvironment env, const QString &dir) {
    // The window's session log goes to this run's folder, and its settings
    // (language, the line's fields) start fresh there, as on a new desktop:
    // no run inherits the language another one chose.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    return runProgram(xvfbRun,
                      {QStringLiteral("-a"), QStringLiteral(VELQUIST_SELFTEST_WINDOW),
                       QStringLiteral("-platform"), QStringLiteral("xcb")},
                      env, dir);
}

// What "print NAME" wrote: everything after "NAME=" up to the step's own
// "step N print: ok" line, so a multi-line text edit comes back whole.
QString printed(const QString &out, const QString &name) {
    const QString key = QLatin1Char('\n') + name + QLatin1Char('=');
    const int at = (QLatin1Char('\n') + out).indexOf(key);
    if (at < 0)
        return QStringLiteral("<not printed>");
    const int from = at + key.size() - 1;
    const int end = out.indexOf(QRegularExpression(QStringLiteral("\n+step \\d+ print: ")), from);
    return out.mid(from, end < 0 ? -1 : end - from);
}

// One field of the "sim btMac=… bleMac=… …" line.
QString simField(const QString &out, const QString &field) {
    const QRegularExpression re(
        QStringLiteral("^sim .*\\b") + field + QStringLiteral("=([0-9a-f]*)"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(out);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<no sim line>");
}

void reportElapsed(const QString &out) {
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("connected after")) ||
            line.startsWith(QLatin1String("elapsed=")))
            qInfo("%s", qPrintable(line));
    }
}

}  // namespace

class TestXvfbEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void windowConnectsAndSendsRawReport();
    void windowWritesBtMac_data();
    void windowWritesBtMac();
    void windowShowsSerialFromFlash_data();
    void windowShowsSerialFromFlash();
    void windowDropsInputDuringAWrite();
    void benchOfThreeWithAHeldKey();
    void keyHeldOnTheXServer();
    void englishTabBarShowsEveryTab();
    void cliSendsRawReport();
};

void TestXvfbEndToEnd::windowConnectsAndSendsRawReport() {
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    QProcessEnvironment env = simulatedBench(transcript);
    // The first monitor tick comes 500 ms after the start; the wait is only
    // a bound for a loaded machine.
    env.insert(QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
               QStringLiteral("print lights; wait-connected 60000; print lights; print label_15;"
                              "assistant-send ABC; print textEdit_4; quit"));

    const Run run = runWindow(env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QStringLiteral("lights=red,red,red,none"));
    QVERIFY2(lines.contains(QStringLiteral("lights=green,green,green,green")), qPrintable(context));
    QVERIFY(lines.contains(QStringLiteral("label_15=USB Is Connect")));
    QVERIFY2(lines.contains(QStringLiteral("textEdit_4=ABC")), qPrintable(context));
    reportElapsed(run.out);

    const QList<QByteArray> out = outLines(transcript);
    QVERIFY2(hasAbcReport(out), out.isEmpty() ? "empty transcript" : out.last().constData());
    // Every report in the transcript is a whole one.
    for (const QByteArray &line : out)
        QCOMPARE(line.size() - line.indexOf(" OUT ") - 5, 514);
}

void TestXvfbEndToEnd::windowWritesBtMac_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("afterWrite");
    // The mask ">HH-HH-HH-HH-HH-HH" puts the dashes in and upper-cases; typed
    // dashes land on the separators.
    QTest::newRow("typed digits") << "type lineEdit 112233445566"
                                  << "11-22-33-44-55-66";
    QTest::newRow("typed with dashes") << "type lineEdit 11-22-33-44-55-66"
                                       << "11-22-33-44-55-66";
    QTest::newRow("set as text") << "set lineEdit 11-22-33-44-55-66"
                                 << "11-22-33-44-55-66";
    QTest::newRow("typed, auto-increment on") << "click checkBox; type lineEdit 112233445566"
                                              << "11-22-33-44-55-67";
}

void TestXvfbEndToEnd::windowWritesBtMac() {
    QFETCH(QString, entry);
    QFETCH(QString, afterWrite);
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    QProcessEnvironment env = simulatedBench(transcript);
    // The connection starts a readout; the write waits until it is over, as
    // the button would be off until then.
    env.insert(QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
               QStringLiteral("wait-connected 60000; wait-idle 60000; print textEdit;") + entry +
                   QStringLiteral("; print lineEdit; click pushButton; wait-idle 60000;"
                                  "print lineEdit; print textEdit; print sim; quit"));
    const Run run = runWindow(env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));

    // What went out: the BT MAC frame of the worked example, then zeros.
    const QByteArray frame = "00a55a2030000db1b5b6810006112233445566c8";
    const QByteArray report = frame + QByteArray(514 - frame.size(), '0');
    const QList<QByteArray> out = outLines(transcript);
    bool sent = false;
    for (const QByteArray &line : out)
        sent = sent || line.endsWith(" OUT " + report);
    QVERIFY2(sent, out.isEmpty() ? "empty transcript" : out.last().constData());

    // The write adds exactly its line and the verdict to what the connection
    // had logged.
    const QString before = printed(run.out, QStringLiteral("textEdit"));
    const QString after = printed(run.out.mid(run.out.lastIndexOf(QLatin1String("click:"))),
                                  QStringLiteral("textEdit"));
    QVERIFY2(!before.contains(QStringLiteral("烧写成功！！！")), qPrintable(before));
    const QStringList written = after.mid(before.size()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(written,
             QStringList({QStringLiteral("写BT MAC->: 0x11-22-33-44-55-66-C8-00-00-00-00-00"),
                          QStringLiteral("烧写成功！！！")}));

    QCOMPARE(simField(run.out, QStringLiteral("btMac")), QStringLiteral("112233445566"));
    QCOMPARE(simField(run.out, QStringLiteral("bleMac")), QString());
    QCOMPARE(printed(run.out, QStringLiteral("lineEdit")), QStringLiteral("11-22-33-44-55-66"));
    QCOMPARE(printed(run.out.mid(run.out.lastIndexOf(QLatin1String("click:"))),
                     QStringLiteral("lineEdit")),
             afterWrite);
}

void TestXvfbEndToEnd::windowShowsSerialFromFlash_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("serial");
    QTest::newRow("hex block") << QByteArray(R"("hex": "413142324333443445354636")")
                               << "A1B2C3D4E5F6";
    QTest::newRow("lower case text") << QByteArray(R"("text": "abcdef123456")") << "abcdef123456";
}

void TestXvfbEndToEnd::windowShowsSerialFromFlash() {
    QFETCH(QByteArray, block);
    QFETCH(QString, serial);
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = scenarioBench(
        dir, R"({"interfaces": [{"flash": [{"offset": "0x1FE000", )" + block + "}]}]}");
    // No click: the readout is the one the connection starts by itself.
    env.insert(
        QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
        QStringLiteral("wait-connected 60000; wait-idle 60000; print elapsed;"
                       "print lineEdit_7; save-picture label_QRPic qr.png; print sim; quit"));
    const Run run = runWindow(env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));
    reportElapsed(run.out);

    QCOMPARE(simField(run.out, QStringLiteral("sn")),
             QString::fromLatin1(serial.toLatin1().toHex()));
    QCOMPARE(printed(run.out, QStringLiteral("lineEdit_7")), serial);
    const QImage picture(dir.filePath(QStringLiteral("qr.png")));
    QVERIFY(!picture.isNull());
    QCOMPARE(QString::fromUtf8(velquist::decodeQrPicture(picture)), serial);
}

void TestXvfbEndToEnd::windowDropsInputDuringAWrite() {
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    QProcessEnvironment env = simulatedBench(transcript);
    // A BT name write from its button, then a digit typed: Qt moves the focus
    // off a disabled button, here to the BT MAC field. Then a double click on
    // the BT MAC button: its second click arrives while the first write runs.
    env.insert(QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
               QStringLiteral("wait-connected 60000; wait-idle 60000;"
                              "set lineEdit 11-22-33-44-55-69; set lineEdit_2 Speaker;"
                              "mouse-click pushButton_2; wait-idle 60000; print-fields; keys 7;"
                              "print-focus; print-fields;"
                              "type lineEdit 112233445566; click checkBox;"
                              "mouse-click pushButton 2; wait-idle 60000;"
                              "print lineEdit; quit"));
    const Run run = runWindow(env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));

    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    const QStringList fields = lines.filter(QRegularExpression(QStringLiteral("^fields=")));
    QCOMPARE(fields.size(), 2);
    QVERIFY2(fields[0].contains(QStringLiteral(";lineEdit:11-22-33-44-55-69;")),
             qPrintable(fields[0]));
    QCOMPARE(fields[1], fields[0]);
    QVERIFY2(lines.contains(QStringLiteral("focus=pushButton_2")), qPrintable(context));

    // One BT MAC data frame, and the address advanced once.
    int frames = 0;
    for (const QByteArray &line : outLines(transcript))
        frames += line.contains(" OUT 00a55a2030000db1b5b681");
    QCOMPARE(frames, 1);
    QCOMPARE(printed(run.out.mid(run.out.lastIndexOf(QLatin1String("mouse-click:"))),
                     QStringLiteral("lineEdit")),
             QStringLiteral("11-22-33-44-55-67"));
}

// Three units, the second refusing writes. A click writes all three and the
// log ends on one line per unit and a total, the refused one counted failed;
// then Enter held on the focused button writes once more, its repeats never.
void TestXvfbEndToEnd::benchOfThreeWithAHeldKey() {
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = scenarioBench(
        dir, R"({"interfaces": [{}, {"faults": [{"on": "write", "answer": {"13": 1}}]}, {}]})");
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    env.insert(QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
               QStringLiteral("wait-connected 60000; wait-idle 60000;"
                              "type lineEdit 112233445566; click checkBox;"
                              "mouse-click pushButton; wait-idle 60000; print textEdit;"
                              "key-press enter; wait-idle 60000; key-repeat enter 6; wait 200;"
                              "wait-idle 60000; print lineEdit; quit"));
    const Run run = runWindow(env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));

    const QStringList log = printed(run.out, QStringLiteral("textEdit")).split('\n');
    QVERIFY2(log.size() >= 4, qPrintable(context));
    const QStringList tail = log.mid(log.size() - 4);
    QVERIFY2(tail[0].startsWith(QStringLiteral("设备1 (")) &&
                 tail[0].endsWith(QStringLiteral("：11-22-33-44-55-66 成功")),
             qPrintable(tail[0]));
    QVERIFY2(tail[1].endsWith(QStringLiteral("：11-22-33-44-55-67 被拒绝")), qPrintable(tail[1]));
    QVERIFY2(tail[2].endsWith(QStringLiteral("：11-22-33-44-55-67 成功")), qPrintable(tail[2]));
    QCOMPARE(tail[3], QStringLiteral("共 3 台设备：成功 2 台，失败 1 台"));

    // Two operations of three frames each: the click and the held key's first press.
    int frames = 0;
    for (const QByteArray &line : outLines(transcript))
        frames += line.contains(" OUT 00a55a2030000db1b5b681");
    QCOMPARE(frames, 6);
    QCOMPARE(printed(run.out.mid(run.out.lastIndexOf(QLatin1String("key-repeat:"))),
                     QStringLiteral("lineEdit")),
             QStringLiteral("11-22-33-44-55-6A"));
}

// Enter held down on the X server itself for 2.5 s in the address field, with
// the server's own auto-repeat, over a bench of eight: one operation; a tap
// after it lets go is the next one.
void TestXvfbEndToEnd::keyHeldOnTheXServer() {
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xvfb-run or xdotool is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env =
        scenarioBench(dir, R"({"interfaces": [{}, {}, {}, {}, {}, {}, {}, {}]})");
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    env.insert(QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
               QStringLiteral("wait-connected 60000; wait-idle 60000;"
                              "type lineEdit 112233445566; click checkBox; x-focus lineEdit;"
                              "x-key keydown Return; wait 2500; x-key keyup Return; wait 300;"
                              "wait-idle 60000; print lineEdit;"
                              "x-key keydown Return; x-key keyup Return; wait 300;"
                              "wait-idle 60000; print lineEdit; quit"));
    const Run run = runWindow(env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));
    int frames = 0;
    for (const QByteArray &line : outLines(transcript))
        frames += line.contains(" OUT 00a55a2030000db1b5b681");
    QCOMPARE(frames, 16);
    const int between = run.out.indexOf(QLatin1String("lineEdit="));
    QCOMPARE(printed(run.out, QStringLiteral("lineEdit")), QStringLiteral("11-22-33-44-55-6E"));
    QCOMPARE(printed(run.out.mid(between + 1), QStringLiteral("lineEdit")),
             QStringLiteral("11-22-33-44-55-76"));
}

void TestXvfbEndToEnd::englishTabBarShowsEveryTab() {
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = simulatedBench(dir.filePath(QStringLiteral("transcript.txt")));
    env.insert(QStringLiteral("VELQUIST_SELFTEST_SCRIPT"),
               QStringLiteral("click pushButton_11; wait 100; print-tabbar; quit"));
    const Run run = runWindow(env, dir.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + QStringLiteral(" / ") + run.err));
    QVERIFY2(run.out.contains(QStringLiteral("tabbar=5 tabs, all shown, arrows hidden\n")),
             qPrintable(run.out));
}

void TestXvfbEndToEnd::cliSendsRawReport() {
#ifndef VELQUIST_CLI_BINARY
    QSKIP("velquist-cli is not built");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString transcript = dir.filePath(QStringLiteral("transcript.txt"));
    QProcessEnvironment env = simulatedBench(transcript);
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    const Run run =
        runProgram(QStringLiteral(VELQUIST_CLI_BINARY),
                   {QStringLiteral("--simulate"), QStringLiteral("raw"), QStringLiteral("ABC")},
                   env, dir.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + QStringLiteral(" / ") + run.err));
    const QList<QByteArray> out = outLines(transcript);
    QVERIFY2(hasAbcReport(out), out.isEmpty() ? "empty transcript" : out.last().constData());
#endif
}

QTEST_GUILESS_MAIN(TestXvfbEndToEnd)
#include "tst_xvfb_e2e.moc"
