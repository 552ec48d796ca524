// The production record's lines: CSV quoting, the header once, one whole
// line per outcome however many writers share the file.
#include "production/record.h"

#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/wait.h>
#include <unistd.h>
#else
#include <QThread>
#endif

using namespace velquist;

namespace {

DeviceOutcome outcome(const QString &value, DeviceResult result = DeviceResult::Written,
                      const QString &detail = {}) {
    DeviceOutcome d;
    d.path = QStringLiteral("/dev/hidraw3");
    d.instanceId = QStringLiteral("HID\\VID_8888&PID_1234\\HIDRAW3");
    d.operation = QStringLiteral("sn");
    d.value = value;
    d.result = result;
    d.detail = detail;
    d.verification = QStringLiteral("passed");
    return d;
}

// Splits one RFC 4180 record (no line breaks inside fields here).
QStringList fields(const QString &line) {
    QStringList out;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out << field;
            field.clear();
        } else {
            field += c;
        }
    }
    out << field;
    return out;
}

}  // namespace

class TestRecord : public QObject {
    Q_OBJECT

private slots:
    void quoting_data();
    void quoting();
    void headerOnceThenOneLinePerOutcome();
    void outcomeColumn_data();
    void outcomeColumn();
    void writersNeverInterleave();
    void unwritableRecordIsReported();
    void tornLineIsCutOff();
};

void TestRecord::quoting_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "11-22-33-44-55-66"
                           << "11-22-33-44-55-66";
    QTest::newRow("comma") << "PID=1;VID=2,x"
                           << "\"PID=1;VID=2,x\"";
    QTest::newRow("quote") << "Dev \"A\""
                           << "\"Dev \"\"A\"\"\"";
    QTest::newRow("line break") << "a\nb"
                                << "\"a\nb\"";
    QTest::newRow("Chinese") << "烧写失败"
                             << "烧写失败";
    QTest::newRow("empty") << ""
                           << "";
}

void TestRecord::quoting() {
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(ProductionRecord::csvField(text), field);
}

void TestRecord::headerOnceThenOneLinePerOutcome() {
    QTemporaryDir dir;
    const QString path = dir.filePath("record.csv");
    {
        ProductionRecord r(path, "velquist-cli", "1.1.9");
        QVERIFY(r.append(outcome("SN0000000001")));
    }
    ProductionRecord again(path, "velquist-cli", "1.1.9");
    QVERIFY(again.append(outcome("SN,0000000002")));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QCOMPARE(lines.size(), 4);  // header, two lines, nothing after the last line end
    QCOMPARE(lines[0], ProductionRecord::header());
    QVERIFY(lines[3].isEmpty());
    const QStringList first = fields(lines[1]);
    QCOMPARE(first.size(), 10);
    // ISO 8601 with its zone offset.
    QVERIFY2(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$")
            .match(first[0])
            .hasMatch(),
        qPrintable(first[0]));
    QCOMPARE(first.mid(2), (QStringList{"velquist-cli", "1.1.9", "/dev/hidraw3",
                                        "HID\\VID_8888&PID_1234\\HIDRAW3", "sn", "SN0000000001",
                                        "passed", "written"}));
    QCOMPARE(fields(lines[2]).at(7), QStringLiteral("SN,0000000002"));
}

void TestRecord::outcomeColumn_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("column");
    QTest::newRow("written") << int(DeviceResult::Written) << ""
                             << "written";
    QTest::newRow("refused") << int(DeviceResult::Refused) << ""
                             << "refused";
    QTest::newRow("error text") << int(DeviceResult::Failed) << "verify failed: wrote SN1, read SN2"
                                << "verify failed: wrote SN1, read SN2";
    QTest::newRow("failed without text") << int(DeviceResult::Failed) << ""
                                         << "failed";
}

void TestRecord::outcomeColumn() {
    QFETCH(int, result);
    QFETCH(QString, detail);
    QFETCH(QString, column);
    ProductionRecord r("unused", "velquist", "1.1.9");
    QCOMPARE(fields(r.line(outcome("x", DeviceResult(result), detail))).at(9), column);
}

void TestRecord::writersNeverInterleave() {
    QTemporaryDir dir;
    const QString path = dir.filePath("shared.csv");
    // Lines far longer than one pipe buffer or page make torn writes visible.
    const QString value(6000, QLatin1Char('x'));
    constexpr int kWriters = 4, kLines = 50;
#ifdef Q_OS_UNIX
    QList<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            ProductionRecord r(path, QStringLiteral("writer-%1").arg(w), "1.1.9");
            for (int i = 0; i < kLines; ++i) {
                if (!r.append(outcome(value + QString::number(i))))
                    _exit(1);
            }
            _exit(0);
        }
        children << pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#else
    // Each writer opens the file on its own, and a lock held through one
    // handle keeps every other handle out, in one process as in several.
    QList<QThread *> writers;
    QAtomicInt failures;
    for (int w = 0; w < kWriters; ++w) {
        writers << QThread::create([&, w] {
            ProductionRecord r(path, QStringLiteral("writer-%1").arg(w), "1.1.9");
            for (int i = 0; i < kLines; ++i) {
                if (!r.append(outcome(value + QString::number(i))))
                    failures.ref();
            }
        });
        writers.last()->start();
    }
    for (QThread *t : writers) {
        t->wait();
        delete t;
    }
    QCOMPARE(failures.loadRelaxed(), 0);
#endif
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QVERIFY(lines.takeLast().isEmpty());
    QCOMPARE(lines.takeFirst(), ProductionRecord::header());
    QCOMPARE(lines.size(), kWriters * kLines);
    for (const QString &line : lines) {
        const QStringList f = fields(line);
        QCOMPARE(f.size(), 10);
        QVERIFY(f[7].startsWith(value));
        QVERIFY(f[2].startsWith("writer-"));
    }
}

void TestRecord::unwritableRecordIsReported() {
#ifdef Q_OS_UNIX
    ProductionRecord full("/dev/full", "velquist-cli", "1.1.9");
    QVERIFY(!full.append(outcome("SN0000000001")));
    QVERIFY(full.failed());
    QVERIFY(!full.error().isEmpty());
#endif
    QTemporaryDir dir;
    ProductionRecord folder(dir.path(), "velquist-cli", "1.1.9");
    QVERIFY(!folder.append(outcome("SN0000000001")));
    QVERIFY(folder.failed());
    QVERIFY(!folder.error().isEmpty());
}

// A writer killed inside its write leaves part of a line; the next append
// drops it instead of running its own line into it.
void TestRecord::tornLineIsCutOff() {
    QTemporaryDir dir;
    const QString path = dir.filePath("record.csv");
    ProductionRecord r(path, "velquist-cli", "1.1.9");
    QVERIFY(r.append(outcome("SN0000000001")));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("2026-12-16T02:00:00.000+00:00,host,velquist-cli,1.1.9,/dev/hid");
    }
    QVERIFY(r.append(outcome("SN0000000002")));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QVERIFY(lines.takeLast().isEmpty());
    QCOMPARE(lines.size(), 3);
    QCOMPARE(fields(lines[1]).at(7), QStringLiteral("SN0000000001"));
    QCOMPARE(fields(lines[2]).at(7), QStringLiteral("SN0000000002"));
}

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
