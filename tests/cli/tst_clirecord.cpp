// The production record and read-back verification through the built
// velquist-cli: a scripted batch, a device that stores something else than
// it was sent, and two programs appending to one record.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The status stays at -1 when the program timed out or crashed, and no table row expects that
// value, so such a run fails the first status check.
struct Run {
    int status = -1;
    QList<QJsonObject> records;
    QString err;
};

// Splits one record line in a single pass, where a comma separates fields only outside quotes. For
// example, a,"b ""c"", d" gives two fields: a and b "c", d. An unclosed quote swallows the commas
// after it, so the field count comes out short and the callers' size checks notice.
QStringList csvFields(const QString &line) {
    QStringList out;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        // This must be tested before the plain quote below: a doubled quote inside a quoted field
        // is one literal character and leaves the quoted state alone.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out << field;
            field.clear();
        } else {
            field += c;
        }
    }
    // No comma follows the last field, so it is added here; an empty line therefore yields one
    // empty field, not none.
    out << field;
    return out;
}

}  // namespace

class TestCliRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void batchLeavesOneLinePerDevice();
    void verification_data();
    void verification();
    void twoProgramsShareOneRecord();
    void killedRunsLeaveWholeLines();

private:
    Run run(const QStringList &args);
    QString write(const QString &name, const QByteArray &content);
    QList<QStringList> recordLines(const QString &path);

    // Shared by all the tests and used as the child's working directory, so each test picks its
    // own file names and removes its record before the first run.
    QTemporaryDir dir_;
};

// Qt Test runs this first and skips the other tests when it fails, so they can use dir_ without
// checking it.
void TestCliRecord::initTestCase() {
    QVERIFY(dir_.isValid());
}

// Returns the full path, or an empty string when the file could not be opened or written whole.
// The file is closed on return, before a child process reads it.
QString TestCliRecord::write(const QString &name, const QByteArray &content) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return QString();
    return path;
}

// Runs the CLI once and waits for it. The two variables are removed so that settings in the
// tester's own shell cannot reach the child and change what a test sees.
Run TestCliRecord::run(const QStringList &args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELQUIST_SIMULATE"));
    env.remove(QStringLiteral("VELQUIST_RECORD"));
    // A ledger of its own for each run: the tables write the same values again.
    static int runs = 0;
    env.insert(QStringLiteral("XDG_DATA_HOME"),
               dir_.filePath(QStringLiteral("data-%1").arg(++runs)));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(VELQUIST_CLI), QStringList{QStringLiteral("--json")} + args);
    Run r;
    if (!p.waitForFinished(60000))
        return r;
    // An exit code means nothing after a crash, so a crash is mapped to -1 as well.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // The newline at the end of the output leaves an empty last piece. Kept, it would become an
    // empty object and shift the lookups that count from the end of records.
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            r.records << QJsonDocument::fromJson(line).object();
    }
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Every line after the header, as fields; fails the test on a torn line.
QList<QStringList> TestCliRecord::recordLines(const QString &path) {
    // Trouble is reported as an empty list, which the callers' line counts then reject. Each line
    // must end in CRLF, so the last piece of the split has to be empty; anything left there is a
    // torn line.
    QList<QStringList> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    if (lines.isEmpty() || !lines.takeLast().isEmpty())
        return out;
    // The header is compared whole because the tests address columns by position: 2 is the
    // program, 6 the operation, 7 the value, 8 the verification and 9 the outcome.
    if (lines.takeFirst() != QStringLiteral("time,host,program,version,interface,instance_id,"
                                            "operation,value,verification,outcome"))
        return out;
    for (const QString &line : lines)
        out << csvFields(line);
    return out;
}

// Ten bt-mac runs, each starting from the previous run's next address, two
// of them on a bench whose device refuses.
void TestCliRecord::batchLeavesOneLinePerDevice() {
    const QString good = write("good.json", R"({"interfaces": [{}]})");
    const QString refusing = write(
        "refusing.json", R"({"interfaces": [{"faults": [{"on": "write", "answer": {"13": 1}}]}]})");
    const QString record = dir_.filePath("batch.csv");
    QFile::remove(record);
    QString address = QStringLiteral("11-22-33-44-55-66");
    QStringList expected;
    for (int i = 0; i < 10; ++i) {
        const bool refuses = i == 3 || i == 7;
        const Run r = run({"--simulate=" + (refuses ? refusing : good), "--record", record,
                           "bt-mac", address, "--increment"});
        // A run that timed out has status -1 and stops the test here, before last() is called on
        // an empty list.
        QCOMPARE(r.status, refuses ? 1 : 0);
        // Noted before address moves on. A refused run must hand back the same address as next, so
        // ten runs with two refusals go from 66 up by eight to 6E.
        expected << (address + (refuses ? " refused" : " written"));
        address = r.records.last().value("next").toString();
    }
    const QList<QStringList> lines = recordLines(record);
    QCOMPARE(lines.size(), 10);
    QStringList got;
    for (const QStringList &f : lines) {
        QCOMPARE(f.size(), 10);
        // The program, and the ledger that vouches for the value.
        QVERIFY2(f[2].startsWith(QLatin1String("velquist-cli ledger=")), qPrintable(f[2]));
        QCOMPARE(f[6], QStringLiteral("bt-mac"));
        // An address cannot be read back; the line says so instead of
        // claiming a verification.
        if (f[9] == QStringLiteral("written"))
            QVERIFY(f[8].startsWith(QStringLiteral("not possible")));
        got << f[7] + ' ' + f[9];
    }
    QCOMPARE(got, expected);
    // Eight devices written, with consecutive addresses.
    QCOMPARE(address, QStringLiteral("11-22-33-44-55-6E"));
}

void TestCliRecord::verification_data() {
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("verification");
    QTest::addColumn<QString>("outcome");

    const QByteArray corrupt = R"({"faults": [{"on": "write", "corrupt": true}]})";
    QTest::newRow("serial read back")
        << QByteArray("{}") << QStringList{"sn", "SN0000000001"} << 0 << "passed"
        << "written";
    // The simulated fault changes the first byte: S is 53 in hex and comes back as AC, every bit
    // flipped, while the other eleven bytes stay as sent.
    QTest::newRow("serial stored wrong")
        << corrupt << QStringList{"sn", "SN0000000001"} << 1 << "failed"
        << QString::fromLatin1("verify failed: wrote SN0000000001, read 0x" +
                               QByteArray("SN0000000001").toHex().toUpper().replace(0, 2, "AC"));
    QTest::newRow("serial stored wrong, not verified")
        << corrupt << QStringList{"--no-verify", "sn", "SN0000000001"} << 0 << "off"
        << "written";
    // The text starts with P, 50 in hex, which reads back as AF. Only the start of the message is
    // listed, since outcomes are compared by prefix.
    QTest::newRow("identity record stored wrong")
        << corrupt << QStringList{"usb-identity", "--pid", "1234", "--vid", "8888"} << 1 << "failed"
        << "verify failed: wrote PID=1234;VID=8888;SERIAL=;PRODUCT=;MANUFACTURER=;, "
           "read 0xAF";
    QTest::newRow("identity record read back")
        << QByteArray("{}") << QStringList{"usb-identity", "--pid", "1234"} << 0 << "passed"
        << "written";
    // The device corrupts the write here too, but with nothing to read back the run still ends
    // with 0 and the record gives the reason.
    QTest::newRow("address cannot be read back")
        << corrupt << QStringList{"ble-mac", "11-22-33-44-55-66"} << 0
        << "not possible: this target cannot be read back"
        << "written";
}

void TestCliRecord::verification() {
    QFETCH(QByteArray, device);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, verification);
    QFETCH(QString, outcome);

    const QString scenario = write("verify.json", "{\"interfaces\": [" + device + "]}");
    const QString record = dir_.filePath("verify.csv");
    // Every table row uses the same file name, so a line left by the previous row would break the
    // count of one below.
    QFile::remove(record);
    const Run r = run(QStringList{"--simulate=" + scenario, "--record", record} + args);
    QVERIFY2(r.status == status, qPrintable(r.err));
    const QList<QStringList> lines = recordLines(record);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0][8], verification);
    QVERIFY2(lines[0][9].startsWith(outcome), qPrintable(lines[0][9]));
    // The device's JSON outcome says the same.
    const QJsonObject device0 = r.records.value(r.records.size() - 2);
    // The device's object is the last but one in the output. With too few objects, value() gives
    // an empty one and this comparison fails instead of crashing.
    QCOMPARE(device0.value("verification").toString(), verification);
}

void TestCliRecord::twoProgramsShareOneRecord() {
    const QString bench = write("three.json", R"({"interfaces": [{}, {}, {}]})");
    const QString record = dir_.filePath("shared.csv");
    QFile::remove(record);
    QList<QProcess *> batches;
    for (int b = 0; b < 2; ++b) {
        auto *p = new QProcess(this);
        p->setWorkingDirectory(dir_.path());
        // A shell loop: each batch runs the CLI eight times on its own bench.
        p->start(QStringLiteral("/bin/sh"),
                 {"-c", QStringLiteral("for i in 1 2 3 4 5 6 7 8; do '%1' --simulate='%2' "
                                       "--record '%3' bt-name \"Batch%4-$i\" || exit 1; done")
                            .arg(QStringLiteral(VELQUIST_CLI), bench, record)
                            .arg(b)});
        // Both loops are started before either is waited for, so their appends can overlap.
        batches << p;
    }
    for (QProcess *p : batches) {
        QVERIFY(p->waitForFinished(120000));
        // The loop's "exit 1" makes any failed run show up here; otherwise the shell would return
        // only the last run's status.
        QCOMPARE(p->exitCode(), 0);
    }
    const QList<QStringList> lines = recordLines(record);
    // Two batches of eight runs on three interfaces make 48 lines; a lost append would lower the
    // count, and mixed ones would spoil the fields checked below.
    QCOMPARE(lines.size(), 2 * 8 * 3);
    for (const QStringList &f : lines) {
        QCOMPARE(f.size(), 10);
        QVERIFY(f[7].startsWith(QStringLiteral("Batch")));
        QCOMPARE(f[9], QStringLiteral("written"));
    }
}

// Runs killed at random moments: every line but possibly the last is whole,
// and every device a run reported as written has its line.
void TestCliRecord::killedRunsLeaveWholeLines() {
    // Unset, non-numeric, zero or negative values all fall back to 20 runs.
    const int kills = qEnvironmentVariableIntValue("VELQUIST_KILLS") > 0
                          ? qEnvironmentVariableIntValue("VELQUIST_KILLS")
                          : 20;
    const QString bench = write("kill.json", R"({"interfaces": [{}, {}, {}]})");
    const QString record = dir_.filePath("killed.csv");
    QFile::remove(record);
    // The fixed seed repeats the same series of delays, though where each kill lands still depends
    // on the machine.
    QRandomGenerator random(20261216);
    QStringList reported;
    QString address = QStringLiteral("11-22-33-44-55-66");
    for (int i = 0; i < kills; ++i) {
        QProcess p;
        p.setWorkingDirectory(dir_.path());
        p.start(QStringLiteral(VELQUIST_CLI), {"--json", "--simulate=" + bench, "--record", record,
                                               "bt-mac", address, "--increment"});
        QVERIFY(p.waitForStarted());
        // A run takes about 300 ms with its waits; some are not disturbed.
        if (!p.waitForFinished(int(random.bounded(350))))
            p.kill();
        // One already gone needs no waiting (waitForFinished says false then).
        if (p.state() != QProcess::NotRunning)
            QVERIFY(p.waitForFinished(180000) || p.state() == QProcess::NotRunning);
        // A kill can cut the last output line short; it then parses to an empty object and is not
        // counted as reported.
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("outcome").toString() == QLatin1String("written"))
                reported << o.value("value").toString();
        }
        // The next run starts three addresses on, past anything that may have landed.
        for (int n = 0; n < 3; ++n) {
            QString digits = address;
            digits.remove('-');
            // The address is counted as one 48-bit number: 112233445566 becomes 112233445567,
            // padded to twelve digits so that leading zeros survive. Three steps match the bench's
            // three interfaces, and they are computed here because a killed run may never print
            // its next address.
            const quint64 next = digits.toULongLong(nullptr, 16) + 1;
            digits = QStringLiteral("%1").arg(next, 12, 16, QLatin1Char('0')).toUpper();
            QStringList pairs;
            for (int k = 0; k < 12; k += 2)
                pairs << digits.mid(k, 2);
            address = pairs.join('-');
        }
    }
    QFile f(record);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    const QString last = lines.takeLast();  // empty, or a line cut short by the last kill
    // Requires at least one line after the header, so the checks below cannot pass on an empty
    // record.
    QVERIFY(lines.size() > 1);
    QVERIFY(lines.takeFirst().startsWith(QStringLiteral("time,host,")));
    QStringList recorded;
    for (const QString &line : lines) {
        const QStringList fields = csvFields(line);
        // A line torn by one kill and then appended to by a later run would show up here as a
        // wrong field count.
        QCOMPARE(fields.size(), 10);
        QVERIFY2(fields[9] == QLatin1String("written"), qPrintable(line));
        recorded << fields[7];
    }
    Q_UNUSED(last);
    // Checked in this direction only: a run may be killed after its line was recorded but before
    // it reported the device, so the record can hold more.
    for (const QString &value : reported)
        QVERIFY2(recorded.contains(value), qPrintable(value));
    // removeDuplicates() returns how many entries it dropped, so 0 means no address was recorded
    // twice.
    QCOMPARE(recorded.removeDuplicates(), 0);
}

QTEST_GUILESS_MAIN(TestCliRecord)
#include "tst_clirecord.moc"
