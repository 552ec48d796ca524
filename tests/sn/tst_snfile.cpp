// The SN list file: the load checks and their messages, the advance after a
// write with the exact bytes left on disk, and a rewrite that cannot happen.
#include "sn/snfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>

using namespace velquist;

namespace {

// Stands for the list's path in the expected logs, because load_data() runs before load() has
// created the temporary folder. load() swaps in the real path before comparing.
const QString kPathMark = QStringLiteral("<path>");

// Twelve-character serials, each ended by `eol`.
QByteArray serials(const QList<QByteArray> &lines, const QByteArray &eol = "\n") {
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + eol;
    return out;
}

// A list of `size` bytes made of 15-character lines; the last line is cut
// short when the size is not a multiple of 16.
QByteArray sizedList(int size) {
    QByteArray out;
    // Each line is 15 digits and a line feed, 16 bytes. The loop may overshoot, and left() then
    // cuts to the exact size: 1,048,577 bytes are 65,536 full lines and a single "1".
    for (int i = 0; out.size() < size; ++i)
        out += QByteArray::number(100000000000000LL + i) + '\n';
    return out.left(size);
}

// The view is declared last because it is built from the members above it, which must exist first.
// Its callback replaces the whole log with one line, so an expected log begins with the path and
// holds nothing older. The callback captures this, so a copy would still write to the first
// object's pane.
struct ListView {
    RecordingLogPane pane;
    // Both fields start with recognisable values, so a test can tell a field left alone from one
    // that was cleared or filled.
    ValueField filePath{QStringLiteral("previous.txt")};
    ValueField serial{QStringLiteral("typed")};
    SnListView view{pane, filePath, serial,
                    [this](const QString &line) { pane.lines = QStringList{line}; }};
};

QByteArray readAll(const QString &path) {
    QFile f(path);
    // The marker keeps a missing or unreadable file from passing as an empty list.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

}  // namespace

// Qt Test runs load() and advance() once for every row their _data() slots add. Results travel
// through the rows as int, so the enum values are cast on both sides of a comparison.
class TestSnFile : public QObject {
    Q_OBJECT

private slots:
    void load_data();
    void load();
    void loadCancelledOrUnreadable();
    void advance_data();
    void advance();
    void advanceUnreadableFile();
    void advanceWhenRewriteFails();
    void deleteFirstLineLeavesUnreadableFileAlone();
};

void TestSnFile::load_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("snLength");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("inUse");
    QTest::addColumn<QStringList>("log");

    // The log for a file of the wrong size. It has no path line, since the size is refused before
    // the path is logged.
    const QStringList sizeHint{QStringLiteral("【Warning】User file format is error!"),
                               QStringLiteral("You can reference this format:"),
                               QStringLiteral("00112233445566778899AABBCCDDEEFF\n"),
                               QStringLiteral("Please Reload SN File!")};
    const QString illegal = QStringLiteral("[Warning] The data format is illegal.");
    const QString success = QStringLiteral("Load SN File Success!");
    const auto count = [](int n) { return QStringLiteral("Valid SN line number : %1").arg(n); };
    const int loaded = int(SnLoadResult::Loaded);
    const int badSize = int(SnLoadResult::BadSize);
    const int badLine = int(SnLoadResult::BadLine);

    // The size limits are inclusive: 15 bytes are refused and 16 accepted, although the line
    // itself has the right 15 characters in both rows.
    QTest::newRow("15 bytes") << sizedList(15) << 15 << badSize << "typed" << false << sizeHint;
    QTest::newRow("16 bytes") << sizedList(16) << 15 << loaded << "100000000000000" << true
                              << QStringList{kPathMark, count(1), success};
    // The largest accepted file: 1,048,576 / 16 = 65,536 lines, all counted. One more byte, in the
    // next row, is refused for its size before its short last line matters.
    QTest::newRow("1,048,576 bytes") << sizedList(1048576) << 15 << loaded << "100000000000000"
                                     << true << QStringList{kPathMark, count(65536), success};
    QTest::newRow("1,048,577 bytes")
        << sizedList(1048577) << 15 << badSize << "typed" << false << sizeHint;
    QTest::newRow("LF") << serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7"}) << 12 << loaded
                        << "A1B2C3D4E5F6" << true << QStringList{kPathMark, count(2), success};
    // The carriage return belongs to the line end. Counted as part of the serial, it would make 13
    // characters and fail the length check.
    QTest::newRow("CRLF") << serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7"}, "\r\n") << 12 << loaded
                          << "A1B2C3D4E5F6" << true << QStringList{kPathMark, count(2), success};
    QTest::newRow("no line end after the last line")
        << QByteArray("A1B2C3D4E5F6\nA1B2C3D4E5F7") << 12 << loaded << "A1B2C3D4E5F6" << true
        << QStringList{kPathMark, count(2), success};
    // The first serial is 12 characters but 24 bytes, so a length check on bytes would refuse it.
    QTest::newRow("UTF-8 counts characters")
        << serials({"ÄÖÜäöüÄÖÜäöü", "A1B2C3D4E5F7"}) << 12 << loaded << "ÄÖÜäöüÄÖÜäöü" << true
        << QStringList{kPathMark, count(2), success};
    // One byte per character goes to the device: a serial beyond Latin-1
    // would arrive as "?" and is refused with the list.
    QTest::newRow("characters a device cannot store")
        << serials({"A1B2C3D4E5F6", "序列号序列号序列号序列号"}) << 12 << badLine << "A1B2C3D4E5F6"
        << false << QStringList{kPathMark, "序列号序列号序列号序列号", illegal};
    // The first serial is already in the field when a later line is refused, and it stays there.
    // The path field is cleared, which marks the list as not in use.
    QTest::newRow("short third line")
        << serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7", "A1B2C3D4E5F"}) << 12 << badLine
        << "A1B2C3D4E5F6" << false << QStringList{kPathMark, "A1B2C3D4E5F", illegal};
    // The extra line feed makes an empty last line, which is refused like any other line of the
    // wrong length; the log then shows it as an empty entry.
    QTest::newRow("blank last line")
        << serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7"}) + "\n"
        << 12 << badLine << "A1B2C3D4E5F6" << false << QStringList{kPathMark, "", illegal};
    // Here the very first line is wrong, so the serial field keeps what was typed.
    QTest::newRow("reference line at length 12")
        << QByteArray("00112233445566778899AABBCCDDEEFF\n") << 12 << badLine << "typed" << false
        << QStringList{kPathMark, "00112233445566778899AABBCCDDEEFF", illegal};
}

void TestSnFile::load() {
    QFETCH(QByteArray, content);
    QFETCH(int, snLength);
    QFETCH(int, result);
    QFETCH(QString, serial);
    QFETCH(bool, inUse);
    QFETCH(QStringList, log);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), qint64(content.size()));
    f.close();

    ListView v;
    RecordingOperator op;
    // The recording operator hands this path back as the file picked in the dialog.
    op.fileAnswers << path;
    QCOMPARE(int(loadSnFile(op, v.view, snLength)), result);

    QCOMPARE(op.dialogs, QStringList{QStringLiteral("Open File|txt(*.txt)")});
    // The bench keeps its lists next to ZK_SN.ini, so the picker starts there
    // rather than wherever a package import left the dialog.
    QCOMPARE(op.startDirectories, QStringList{QDir::currentPath()});
    // The rows could not know the path, so it is filled in here; logs without the mark stay as
    // they are.
    log.replaceInStrings(kPathMark, path);
    QCOMPARE(v.pane.lines, log);
    QCOMPARE(v.serial.value, serial);
    // A refused list empties the path field instead of leaving the earlier path in it.
    QCOMPARE(v.filePath.value, inUse ? path : QString());
    if (result == int(SnLoadResult::BadSize)) {
        QCOMPARE(op.boxes.size(), 1);
        QCOMPARE(op.boxes[0].title, QStringLiteral("Open SN File"));
        QCOMPARE(op.boxes[0].text, QStringLiteral("File size is not right! [16bytes~1Mbytes]"));
    } else {
        QVERIFY(op.boxes.isEmpty());
    }
    QCOMPARE(readAll(path), content);  // loading never edits the file
}

// Cancelling and a failed open both leave the fields and the log alone, unlike a refused list,
// which clears the path. One ListView serves both steps, so the checks at the end cover the two
// together.
void TestSnFile::loadCancelledOrUnreadable() {
    ListView v;
    RecordingOperator op;
    // No file answer is queued, which the operator reports as a cancelled dialog.
    QCOMPARE(loadSnFile(op, v.view, 12), SnLoadResult::Cancelled);
    QVERIFY(op.boxes.isEmpty());
    QVERIFY(v.pane.lines.isEmpty());

    QTemporaryDir dir;
    op.fileAnswers << dir.filePath(QStringLiteral("missing.txt"));
    QCOMPARE(loadSnFile(op, v.view, 12), SnLoadResult::OpenFailed);
    QCOMPARE(op.boxes.size(), 1);
    QCOMPARE(op.boxes[0].title, QStringLiteral("Open SN File"));
    QCOMPARE(op.boxes[0].text, QStringLiteral("An error when opening SN file!"));
    QVERIFY(v.pane.lines.isEmpty());
    QCOMPARE(v.filePath.value, QStringLiteral("previous.txt"));
    QCOMPARE(v.serial.value, QStringLiteral("typed"));
}

void TestSnFile::advance_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("result");

    const int advanced = int(SnAdvanceResult::Advanced);
    // Emptied means that no serial is left after the advance; the field is then cleared and
    // nothing is logged.
    const int emptied = int(SnAdvanceResult::Emptied);
    QTest::newRow("two lines") << serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7"})
                               << QByteArray("A1B2C3D4E5F7\n") << "A1B2C3D4E5F7" << advanced;
    QTest::newRow("two lines, CRLF")
        << serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7"}, "\r\n") << QByteArray("A1B2C3D4E5F7\r\n")
        << "A1B2C3D4E5F7" << advanced;
    QTest::newRow("two lines, no line end after the second")
        << QByteArray("A1B2C3D4E5F6\nA1B2C3D4E5F7") << QByteArray("A1B2C3D4E5F7") << "A1B2C3D4E5F7"
        << advanced;
    QTest::newRow("mixed line ends kept")
        << QByteArray("A1B2C3D4E5F6\nA1B2C3D4E5F7\r\nA1B2C3D4E5F8\n")
        << QByteArray("A1B2C3D4E5F7\r\nA1B2C3D4E5F8\n") << "A1B2C3D4E5F7" << advanced;
    // The field shows three replacement characters and an X, while the file keeps the original
    // bytes. A rewrite that went through decoded text would lose them.
    QTest::newRow("bytes that are not UTF-8 kept")
        << QByteArray("A1B2C3D4E5F6\n\xff\xfe\x80X\n") << QByteArray("\xff\xfe\x80X\n")
        << QString(3, QChar(0xFFFD)) + "X" << advanced;
    // A blank line counts as the first line, so the serial after it is offered and not skipped.
    QTest::newRow("blank first line removes only itself")
        << QByteArray("\nA1B2C3D4E5F7\n") << QByteArray("A1B2C3D4E5F7\n") << "A1B2C3D4E5F7"
        << advanced;
    QTest::newRow("one line") << QByteArray("A1B2C3D4E5F6\n") << QByteArray() << "" << emptied;
    QTest::newRow("one line without line end")
        << QByteArray("A1B2C3D4E5F6") << QByteArray() << "" << emptied;
    // A file that is already empty is a normal end of the list, not an error.
    QTest::newRow("empty file") << QByteArray() << QByteArray() << "" << emptied;
}

void TestSnFile::advance() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, left);
    QFETCH(QString, serial);
    QFETCH(int, result);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    RecordingLogPane pane;
    RecordingOperator op;
    // The field starts with the serial just used, so every row must change it, either to the next
    // serial or to nothing.
    ValueField field(QStringLiteral("A1B2C3D4E5F6"));
    QCOMPARE(int(advanceSnFile(path, op, pane, field)), result);
    QCOMPARE(readAll(path), left);
    QCOMPARE(field.value, serial);
    QCOMPARE(pane.lines, result == int(SnAdvanceResult::Advanced)
                             ? QStringList{QStringLiteral("Delete one line ok!")}
                             : QStringList());
    QVERIFY(op.boxes.isEmpty());
    // No temporary file is left next to the list.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("sn.txt")});
}

// When the list cannot be opened, the used serial stays in the field, the operator gets a box, and
// no file is created at the path.
void TestSnFile::advanceUnreadableFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gone.txt"));
    RecordingLogPane pane;
    RecordingOperator op;
    ValueField field(QStringLiteral("A1B2C3D4E5F6"));
    QCOMPARE(advanceSnFile(path, op, pane, field), SnAdvanceResult::OpenFailed);
    QCOMPARE(op.boxes.size(), 1);
    QCOMPARE(op.boxes[0].text, QStringLiteral("An error when opening SN file!"));
    QCOMPARE(field.value, QStringLiteral("A1B2C3D4E5F6"));
    QVERIFY(pane.lines.isEmpty());
    QVERIFY(!QFile::exists(path));
}

// A full disk, as the file-size limit makes it: the temporary file cannot be
// written, so the list must stay whole and the operator must hear about it.
void TestSnFile::advanceWhenRewriteFails() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    // The list has 3 x 13 = 39 bytes, and the shortened copy needs 26, well above the limit of 8
    // set below.
    const QByteArray content = serials({"A1B2C3D4E5F6", "A1B2C3D4E5F7", "A1B2C3D4E5F8"});
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    RecordingLogPane pane;
    RecordingOperator op;
    ValueField field(QStringLiteral("A1B2C3D4E5F6"));

    struct rlimit previous;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the code under test can handle.
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = previous;
    // Lowering the soft limit alone leaves the hard limit as it was, so the old value can be
    // restored without privileges.
    tight.rlim_cur = 8;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const SnAdvanceResult result = advanceSnFile(path, op, pane, field);
    // The limit holds for the whole process, so it is lifted before any check: a failing QCOMPARE
    // returns at once and would leave it in force for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);

    QCOMPARE(result, SnAdvanceResult::RewriteFailed);
    // The original must survive byte for byte, because the shortened copy never got to replace it.
    QCOMPARE(readAll(path), content);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("sn.txt")});
    // The next serial is not offered while the used one is still first in the file.
    QCOMPARE(field.value, QString());
    QCOMPARE(op.boxes.size(), 1);
    QCOMPARE(op.boxes[0].kind, Operator::BoxKind::Critical);
    QVERIFY(op.boxes[0].text.startsWith(QStringLiteral("Could not remove the used serial")));
    QVERIFY(!pane.lines.contains(QStringLiteral("Delete one line ok!")));
}

// Calls the deletion directly, without fields or operator. A missing file returns false with an
// error text and is not created.
void TestSnFile::deleteFirstLineLeavesUnreadableFileAlone() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing.txt"));
    QString error;
    QVERIFY(!deleteFirstLine(path, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path));

    const QString present = dir.filePath(QStringLiteral("sn.txt"));
    QFile f(present);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("A1B2C3D4E5F6\r\nA1B2C3D4E5F7");
    f.close();
    // The error argument may be left out. The first line goes together with its CRLF, and the last
    // line gains no line end.
    QVERIFY(deleteFirstLine(present));
    QCOMPARE(readAll(present), QByteArray("A1B2C3D4E5F7"));
}

QTEST_GUILESS_MAIN(TestSnFile)
#include "tst_snfile.moc"
