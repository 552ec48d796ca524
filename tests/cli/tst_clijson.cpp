// The JSON lines as docs/json.md describes them: its examples are what the
// program prints, and every line of a varied set of runs has the fields the
// reference lists for its type, and no others.
#include "common/testfiles.h"
#include "package/packagefixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What the reference lists for one line type. allowed starts out as a copy of required, so a key
// is checked against allowed alone to see whether it may appear. The keys type and schema stand in
// neither list, because the check lets them through on every line.
struct Fields {
    QStringList required;
    QStringList allowed;
};

// The path is a macro set by the build and must expand to a string literal, as QStringLiteral
// takes nothing else.
QString reference() {
    return QString::fromUtf8(readFileBytes(QStringLiteral(VELQUIST_JSON_REFERENCE)));
}

// Runs the program in `folder` and returns its non-empty output lines, standard output first, then
// standard error, so the order says nothing about which stream wrote first. A run that does not
// finish in 60 seconds gives an empty list and leaves *status as it was; callers therefore start
// it at -1 and check that the list is not empty.
QList<QByteArray> runLines(const QString &folder, const QStringList &args, int *status = nullptr) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Values set in the shell that starts the test must not reach the run. Whatever a test sets
    // with qputenv does, as the environment is read afresh on each call.
    for (const char *v : {"VELQUIST_SIMULATE", "VELQUIST_TRANSCRIPT", "VELQUIST_RECORD"})
        env.remove(QString::fromLatin1(v));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral(VELQUIST_CLI), args);
    if (!p.waitForFinished(60000))
        return {};
    if (status)
        *status = p.exitCode();
    QList<QByteArray> lines;
    for (const QByteArray &bytes : {p.readAllStandardOutput(), p.readAllStandardError()}) {
        for (const QByteArray &line : bytes.split('\n')) {
            if (!line.isEmpty())
                lines << line;
        }
    }
    return lines;
}

}  // namespace

// Holds the program and docs/json.md to each other in two ways: the examples by value, the other
// runs by field names. The rows of failuresAreJsonToo check exit status and message as well.
class TestCliJson : public QObject {
    Q_OBJECT

private slots:
    void examplesAreWhatTheProgramPrints();
    void everyLineHasItsDocumentedFields();
    void failuresAreJsonToo_data();
    void failuresAreJsonToo();
};

void TestCliJson::examplesAreWhatTheProgramPrints() {
    QTemporaryDir dir;
    // A ledger of its own, so that the station's example starts from scratch.
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    const QString doc = reference();
    // Files first (`<!-- file: NAME` ... `-->`), then each run with its block.
    static const QRegularExpression file(QStringLiteral("<!-- file: (\\S+)\\n(.*?)-->"),
                                         QRegularExpression::DotMatchesEverythingOption);
    // All files are written before the first run, so an example may use a file that the document
    // shows further down.
    for (auto it = file.globalMatch(doc); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QVERIFY(writeFileBytes(dir.filePath(m.captured(1)), m.captured(2).toUtf8()));
    }
    // The json block has to follow on the line right after the run marker. Since the dot also
    // matches newlines, a marker without its block would match on to the next marker's block and
    // swallow it.
    static const QRegularExpression run(QStringLiteral("<!-- run: (.*?) -->\\n```json\\n(.*?)```"),
                                        QRegularExpression::DotMatchesEverythingOption);
    // Counts the runs and also names their ledger folders: machine-0 for the first, machine-1 for
    // the second.
    int examples = 0;
    for (auto it = run.globalMatch(doc); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Arguments are split at spaces with no quoting, so an example cannot hold an argument
        // with a space in it. Nothing is added either: an example has to name --json itself.
        const QStringList args = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QProcess p;
        p.setWorkingDirectory(dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("VELQUIST_SIMULATE"));
        // Each example on a machine ledger of its own, as on a fresh PC.
        const QString machine = dir.filePath(QStringLiteral("machine-%1").arg(examples));
        QVERIFY(QDir().mkpath(machine));
        env.insert(QStringLiteral("VELQUIST_MACHINE_LEDGER"), machine);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELQUIST_CLI), args);
        QVERIFY(p.waitForFinished(60000));
        // Only standard output is compared with the block. Trimming drops the last newline, which
        // would otherwise give an extra empty line.
        const QList<QByteArray> got = p.readAllStandardOutput().trimmed().split('\n');
        const QList<QByteArray> want = m.captured(2).toUtf8().trimmed().split('\n');
        QCOMPARE(got.size(), want.size());
        for (int i = 0; i < got.size(); ++i) {
            // Compared as parsed objects, so key order and spacing in the document are free, while
            // names and values must agree.
            const QJsonObject g = QJsonDocument::fromJson(got[i]).object();
            const QJsonObject w = QJsonDocument::fromJson(want[i]).object();
            // Where the ledger is, and its identity, are this machine's.
            if (w.value(QStringLiteral("type")) == QLatin1String("ledger"))
                QCOMPARE(g.keys(), w.keys());
            else
                QCOMPARE(g, w);
        }
        ++examples;
    }
    // Without this the test would pass with nothing compared if the markers in the document
    // changed their form.
    QVERIFY(examples > 0);
}

void TestCliJson::everyLineHasItsDocumentedFields() {
    QTemporaryDir data;
    // All runs below share this ledger folder, which lets the db commands at the end read what the
    // station runs left.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QMap<QString, Fields> types;
    const QString doc = reference();
    // The marker is 10 characters long, newline included, hence the 10 in the offsets below.
    const int start = doc.indexOf(QLatin1String("```fields\n"));
    QVERIFY(start >= 0);
    const QString block =
        doc.mid(start + 10, doc.indexOf(QLatin1String("```"), start + 10) - start - 10);
    // A line reads `type: required | optional`. For example `x: a b | c` gives required a, b and
    // allowed a, b, c. Without a bar the second section is empty and allowed equals required.
    for (const QString &line : block.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString type = line.section(QLatin1Char(':'), 0, 0).trimmed();
        const QString rest = line.section(QLatin1Char(':'), 1);
        Fields f;
        f.required =
            rest.section(QLatin1Char('|'), 0, 0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        f.allowed = f.required +
                    rest.section(QLatin1Char('|'), 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        types.insert(type, f);
    }
    // Has to be raised by hand when the reference gains a type, together with the count of seen
    // types at the end if a run prints it.
    QCOMPARE(types.size(), 10);

    QTemporaryDir dir;
    QVERIFY(writeFileBytes(dir.filePath("fw.ZKA"), velquist::makePackage(1000)));
    QVERIFY(writeFileBytes(dir.filePath("bad.ZKA"), "no package"));
    QVERIFY(writeFileBytes(dir.filePath("bench.json"),
                           R"({"interfaces": [{"faults": [{"on": "write", "answer": {"13": 1}}]},
                               {"faults": [{"on": "write", "fail": "receive"}]}, {}, {"kind": "FlashBoot"}]})"));
    QVERIFY(writeFileBytes(dir.filePath("none.json"), R"({"interfaces": []})"));
    QVERIFY(writeFileBytes(dir.filePath("denied.json"),
                           R"({"interfaces": [{"noAccess": true}, {"kind": "FlashBoot"}]})"));
    QVERIFY(writeFileBytes(dir.filePath("serials.txt"), "SN0000000001\nSN0000000002\n"));
    QVERIFY(writeFileBytes(dir.filePath("job.ini"),
                           "[job]\nsteps = upgrade, bt-mac, sn\n[upgrade]\npackage = fw.ZKA\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-66\n[sn]\nlist = serials.txt\n"));
    QVERIFY(writeFileBytes(dir.filePath("bad.ini"), "[job]\nsteps = flash\n"));
    // (job.ini's list is used up by the sn run before it: its station takes no unit.)
    QVERIFY(writeFileBytes(dir.filePath("macs.ini"),
                           "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-77-00\n"));
    // The order matters: the runs share one folder and one ledger, so a run moved or added here
    // can change what later ones find. --json is put in front of each in the loop.
    const QList<QStringList> runs{
        {"--simulate=bench.json", "bt-mac", "11-22-33-44-55-66", "--increment"},
        {"--simulate=bench.json", "sn", "--list", "serials.txt"},
        {"--simulate=bench.json", "read"},
        {"--simulate=bench.json", "upgrade", "fw.ZKA"},
        {"--simulate=bench.json", "usb-identity", "--pid", "1234"},
        {"--simulate=bench.json", "raw", "hello"},
        {"--simulate=bench.json", "list"},
        {"--simulate=bench.json", "status"},
        {"--simulate=bench.json", "station", "job.ini", "--exit-after", "3"},
        {"--simulate=bench.json", "station", "bad.ini"},
        {"--simulate=none.json", "ble-mac", "11-22-33-44-55-66"},
        {"--simulate=denied.json", "list"},
        {"--simulate=denied.json", "status"},
        {"--simulate", "check", "fw.ZKA"},
        {"--simulate", "check", "bad.ZKA"},
        {"--simulate", "--record", "nodir/r.csv", "bt-name", "Dev"},
        // A station's units, as the ledger keeps them.
        {"--simulate=bench.json", "station", "macs.ini", "--exit-after", "3"},
        {"db", "export-units"},
        {"db", "export-record"},
        {"db", "stations"},
    };
    QSet<QString> seen;
    for (const QStringList &args : runs) {
        int status = -1;
        const QList<QByteArray> lines = runLines(dir.path(), QStringList{"--json"} + args, &status);
        QVERIFY2(!lines.isEmpty(), qPrintable(args.join(' ')));
        for (const QByteArray &line : lines) {
            QJsonParseError e;
            const QJsonObject o = QJsonDocument::fromJson(line, &e).object();
            QVERIFY2(e.error == QJsonParseError::NoError, line.constData());
            const QString type = o.value("type").toString();
            QVERIFY2(types.contains(type), line.constData());
            // toInt() gives 0 for a missing key, so a line without schema fails here too.
            QCOMPARE(o.value("schema").toInt(), 1);
            seen << type;
            const Fields &f = types[type];
            for (const QString &key : f.required)
                QVERIFY2(o.contains(key), qPrintable(key + ": " + line));
            for (const QString &key : o.keys())
                QVERIFY2(key == "type" || key == "schema" || f.allowed.contains(key),
                         qPrintable(key + ": " + line));
        }
    }
    // Each type in seen was found in the reference, so 9 of the 10 documented types are printed by
    // these runs and exactly one is not.
    QCOMPARE(seen.size(), 9);
}

// In these rows 64 goes with a wrong command line and 65 with a file whose content cannot be used.
void TestCliJson::failuresAreJsonToo_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");  // in one of the error lines' message
    QTest::newRow("an empty --simulate=")
        << QStringList{"--simulate=", "status"} << 64 << "--simulate= has no value";
    QTest::newRow("an unknown command") << QStringList{"frobnicate"} << 64 << "frobnicate";
    QTest::newRow("an unknown option")
        << QStringList{"--frobnicate", "status"} << 64 << "frobnicate";
    QTest::newRow("a scenario that does not parse")
        << QStringList{"--simulate=bad.json", "status"} << 65 << "scenario";
    QTest::newRow("a record that is not one")
        << QStringList{"--simulate", "--record", "notes.csv", "bt-mac", "11-22-33-44-55-66"} << 65
        << "production record";
    // The test writes offset = 1FE000 to settings/ZK_SN.ini, and the message must give the address
    // the rule makes of it. The serial has 12 characters, matching length=12, so its length is not
    // what fails.
    QTest::newRow("an offset the pair rule misreads")
        << QStringList{"--simulate", "--config-dir", "settings", "sn", "A1B2C3D4E5F6"} << 65
        << "this file's rule reads it as flash 0x1FE0";
    QTest::newRow("--no-ledger with --database")
        << QStringList{"--no-ledger", "--database", "/tmp/x.db", "status"} << 64
        << "exclude each other";
}

// With --json, nothing on either stream is plain text: failures before any
// device (usage errors, unusable files) are lines of type "error" too.
void TestCliJson::failuresAreJsonToo() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(writeFileBytes(dir.filePath("bad.json"), "{\"interfaces\": [{"));
    QVERIFY(writeFileBytes(dir.filePath("notes.csv"), "my notes\n"));
    QVERIFY(QDir(dir.path()).mkpath("settings"));
    QVERIFY(writeFileBytes(dir.filePath("settings/ZK_SN.ini"),
                           "[SN1]\nname = SN\noffset = 1FE000\nlength=12\n"));
    // Stays -1 if the run times out, which matches no row's status.
    int got = -1;
    const QList<QByteArray> lines = runLines(dir.path(), QStringList{"--json"} + args, &got);
    QCOMPARE(got, status);
    QVERIFY(!lines.isEmpty());
    bool named = false;
    for (const QByteArray &line : lines) {
        QJsonParseError e{};
        const QJsonObject o = QJsonDocument::fromJson(line, &e).object();
        // An array such as [] parses without error but gives an empty object, so the second
        // condition is needed to demand an object.
        QVERIFY2(e.error == QJsonParseError::NoError && !o.isEmpty(), line.constData());
        QVERIFY2(o.contains("type") && o.value("schema").toInt() == 1, line.constData());
        // One line with the text is enough; a line without a message gives an empty string and
        // does not count.
        named = named || o.value("message").toString().contains(said);
    }
    QVERIFY2(named, lines.join('\n').constData());
}

// Needs no display, as it sets up a QCoreApplication. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCliJson)
#include "tst_clijson.moc"
