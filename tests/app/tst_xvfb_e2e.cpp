// The real programs end to end on the simulated device: the window under Xvfb
// driven by its self-test script, and velquist-cli, both writing a transcript.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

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

}  // namespace

class TestXvfbEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void windowConnectsAndSendsRawReport();
    void cliSendsRawReport();
};

void TestXvfbEndToEnd::windowConnectsAndSendsRawReport() {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty())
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

    const Run run = runProgram(xvfbRun,
                               {QStringLiteral("-a"), QStringLiteral(VELQUIST_BINARY),
                                QStringLiteral("-platform"), QStringLiteral("xcb")},
                               env, dir.path());
    const QString context = run.out + QStringLiteral(" / ") + run.err;
    QVERIFY2(run.exitCode == 0, qPrintable(context));
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QStringLiteral("lights=red,red,red,none"));
    QVERIFY2(lines.contains(QStringLiteral("lights=green,green,green,green")), qPrintable(context));
    QVERIFY(lines.contains(QStringLiteral("label_15=USB Is Connect")));
    QVERIFY2(lines.contains(QStringLiteral("textEdit_4=ABC")), qPrintable(context));
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("connected after")))
            qInfo("%s", qPrintable(line));
    }

    const QList<QByteArray> out = outLines(transcript);
    QVERIFY2(hasAbcReport(out), out.isEmpty() ? "empty transcript" : out.last().constData());
    // Every report in the transcript is a whole one.
    for (const QByteArray &line : out)
        QCOMPARE(line.size() - line.indexOf(" OUT ") - 5, 514);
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
