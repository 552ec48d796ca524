// CRC-16/XMODEM and the package import: size bounds, CRC placement, what is
// held after each outcome, and the refusal while an upgrade sends the package.
#include "package/crc16.h"
#include "package/packagefile.h"
#include "packagefixture.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace velquist;

// Checks the package CRC against known values and a second implementation, then the rules for a
// package file, then the import that puts a valid package into the store. Most package bytes come
// from makePackage, are written to a temporary folder and reach the import either as a scripted
// answer to the file dialog or directly as a path. The outcome is read from the returned status,
// the package held, the message boxes, the log lines and the path field. Every import test builds
// its own bench and first imports a good package, so that it can tell whether a later attempt
// keeps, replaces or drops it.
Q_DECLARE_METATYPE(velquist::PackageStatus)

namespace {

// Compared letter by letter, joined with the filter by a bar, against what the recording operator
// noted for each dialog.
const QString kCaption = QStringLiteral("打开ZKA文件");
const QString kFilter = QStringLiteral("ZKA文件(*.ZKA);;ZKAX文件(*.ZKAX)");

// Claims more bytes than it can deliver, as a file cut short while being read.
class ShortDevice : public QBuffer {
public:
    explicit ShortDevice(const QByteArray &bytes) { setData(bytes); }
    // For the 300-byte package used below this claims 310, which is inside the size bounds. The
    // size check therefore passes, and only the missing 10 bytes can give the refusal.
    qint64 size() const override { return QBuffer::size() + 10; }
};

// The folder goes away with the bench, files included. The path field starts with a visible text,
// so an overwrite can be noticed.
struct ImportBench {
    QTemporaryDir dir;
    PackageStore store;
    RecordingOperator op;
    RecordingLogPane pane;
    ValueField path{QStringLiteral("old path")};

    // Returns the full path, or an empty string if the file could not be written.
    QString file(const QString &name, const QByteArray &bytes) {
        const QString p = dir.filePath(name);
        if (!writeBytes(p, bytes))
            return QString();
        return p;
    }
    // The answer has to be queued before the call, because the dialog inside importPackage takes
    // it from there. With none queued the dialog counts as cancelled.
    PackageStatus pick(const QString &p) {
        op.fileAnswers << p;
        return importPackage(store, op, pane, path);
    }
};

}  // namespace

class TestPackageFile : public QObject {
    Q_OBJECT

private slots:
    void knownAnswers_data();
    void knownAnswers();
    void matchesBitwiseReference_data();
    void matchesBitwiseReference();
    void fileChecks_data();
    void fileChecks();
    void shortReadIsRefused();
    void importOutcomes_data();
    void importOutcomes();
    void successfulImportReplacesPackage();
    void cancelChangesNothing();
    void importRefusedWhileLocked();
    void onlyRegularFilesImported_data();
    void onlyRegularFilesImported();
};

void TestPackageFile::knownAnswers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("crc");
    // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits.
    QTest::newRow("check value") << QByteArray("123456789") << 0x31C3;
    QTest::newRow("abc") << QByteArray("abc") << 0x9DD6;
    // No bytes leave the register at its starting value, which is 0 for this variant.
    QTest::newRow("empty") << QByteArray() << 0x0000;
    // Table entries 1..3 as the register sees them.
    QTest::newRow("01") << QByteArray("\x01", 1) << 0x1021;
    // With a zero start the CRC is linear under XOR: 0x1021 for 01 and 0x2042 for 02 combine to
    // 0x3063.
    QTest::newRow("03") << QByteArray("\x03", 1) << 0x3063;
}

void TestPackageFile::knownAnswers() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, crc);
    QCOMPARE(int(crc16Xmodem(bytes)), crc);
}

void TestPackageFile::matchesBitwiseReference_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("misalign");
    // Around the eight-byte stride and its tail, from aligned and odd starts.
    for (int size : {1, 7, 8, 9, 15, 16, 17, 63, 1000, 65537}) {
        // Offset 0 starts at the front of the buffer and 3 at an odd place. The row name shows
        // both, so 17+3 is 17 bytes from offset 3.
        for (int misalign : {0, 3})
            QTest::newRow(qPrintable(QStringLiteral("%1+%2").arg(size).arg(misalign)))
                << size << misalign;
    }
}

void TestPackageFile::matchesBitwiseReference() {
    QFETCH(int, size);
    QFETCH(int, misalign);
    // The 8 extra bytes leave room for the offset of 3 and keep even size 1 above the four
    // trailing bytes makePackage writes.
    const QByteArray whole = makePackage(size + 8);
    const QByteArray bytes = whole.mid(misalign, size);
    // Points into the whole buffer, since mid() makes a copy with an alignment of its own and the
    // odd start would be lost.
    const auto *data = reinterpret_cast<const quint8 *>(whole.constData()) + misalign;
    QCOMPARE(crc16Xmodem(data, size), simCrc16Xmodem(bytes));
    // Fed in two pieces, the register carries over.
    const int cut = size / 3;
    // The inner call's result is the starting register of the outer one. Size 17 splits into 5 and
    // 12 bytes; size 1 splits into 0 and 1, which also covers an empty first piece.
    QCOMPARE(crc16Xmodem(data + cut, size - cut, crc16Xmodem(data, cut)), simCrc16Xmodem(bytes));
}

void TestPackageFile::fileChecks_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<PackageStatus>("status");

    QTest::newRow("255 bytes") << makePackage(255) << PackageStatus::BadSize;
    // Both bounds are inclusive: 256 and 16777216 bytes (16 * 1024 * 1024) pass, one byte less or
    // more does not.
    QTest::newRow("256 bytes") << makePackage(256) << PackageStatus::Valid;
    QTest::newRow("empty file") << QByteArray() << PackageStatus::BadSize;
    QTest::newRow("16 MiB") << makePackage(16777216) << PackageStatus::Valid;
    QTest::newRow("16 MiB + 1") << makePackage(16777217) << PackageStatus::BadSize;

    QByteArray swapped = makePackage(1000);
    // In 1000 bytes the CRC covers the first 996, with its low byte at 996 and its high byte at
    // 997.
    const char low = swapped[996];
    swapped[996] = swapped[997];
    swapped[997] = low;
    // Equal bytes would make the swap a no-op and the file still valid, so the row would expect
    // the wrong status.
    if (swapped[996] == swapped[997])
        qFatal("fixture: the CRC bytes must differ for this row");
    QTest::newRow("CRC stored high byte first") << swapped << PackageStatus::CrcMismatch;

    QByteArray trailing = makePackage(1000);
    // The two bytes after the CRC are neither covered by it nor checked, so inverting them leaves
    // the package valid.
    trailing[998] = char(~trailing[998]);
    trailing[999] = char(~trailing[999]);
    QTest::newRow("last two bytes changed") << trailing << PackageStatus::Valid;

    QByteArray body = makePackage(1000);
    // Flips a single bit, which a CRC always detects.
    body[0] = char(body[0] ^ 0x01);
    QTest::newRow("body changed") << body << PackageStatus::CrcMismatch;

    // The CRC sits at size-4 and size-3, not at the very end.
    QByteArray atEnd = makePackage(1000);
    // The value is right for the first 996 bytes and only its place is wrong. The row needs a CRC
    // other than 0, because the zeros put at 996 and 997 would otherwise match.
    const quint16 crc = crc16Xmodem(atEnd.left(996));
    atEnd[996] = 0;
    atEnd[997] = 0;
    atEnd[998] = char(crc & 0xFF);
    atEnd[999] = char(crc >> 8);
    QTest::newRow("CRC in the last two bytes") << atEnd << PackageStatus::CrcMismatch;

    // Built by hand without makePackage, at the smallest allowed size: 252 bytes of body, the CRC
    // at 252 and 253, and two bytes left as x.
    QByteArray abc(256, 'x');
    const quint16 abcCrc = crc16Xmodem(abc.left(252));
    abc[252] = char(abcCrc & 0xFF);
    abc[253] = char(abcCrc >> 8);
    QTest::newRow("256 bytes of x") << abc << PackageStatus::Valid;
}

void TestPackageFile::fileChecks() {
    QFETCH(QByteArray, bytes);
    QFETCH(PackageStatus, status);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.ZKA"));
    QVERIFY(writeBytes(path, bytes));
    const PackageCheck check = checkPackageFile(path);
    QCOMPARE(check.status, status);
    // The size is reported for refused files too, for example 255 with BadSize.
    QCOMPARE(check.fileSize, qint64(bytes.size()));
    // Bytes are handed out only with Valid; a refused file must leave data empty, so a caller
    // cannot pick up a bad body.
    if (status == PackageStatus::Valid)
        QVERIFY(check.data == bytes);
    else
        QVERIFY(check.data.isEmpty());
}

void TestPackageFile::shortReadIsRefused() {
    ShortDevice device(makePackage(300));
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(checkPackage(device).status, PackageStatus::ShortRead);
}

void TestPackageFile::importOutcomes_data() {
    QTest::addColumn<QByteArray>("second");  // empty: a path that cannot be opened
    QTest::addColumn<PackageStatus>("status");
    QTest::addColumn<QString>("box");
    // A file that cannot be opened leaves the earlier package in the store. One that opens but
    // fails the size or CRC check empties it.
    QTest::addColumn<bool>("firstStillHeld");

    QByteArray badCrc = makePackage(600);
    // Changes the body after the CRC was computed, leaving the size valid so that the CRC check is
    // what refuses it.
    badCrc[10] = char(badCrc[10] + 1);
    QTest::newRow("cannot open") << QByteArray() << PackageStatus::OpenFailed
                                 << QStringLiteral("An error when opening file!") << true;
    QTest::newRow("size") << makePackage(255) << PackageStatus::BadSize
                          << QStringLiteral(".ZKA File size is not right! (> 16M or < 256 Bytes)")
                          << false;
    QTest::newRow("CRC") << badCrc << PackageStatus::CrcMismatch
                         << QStringLiteral("ZKA File CRC warning!") << false;
}

void TestPackageFile::importOutcomes() {
    QFETCH(QByteArray, second);
    QFETCH(PackageStatus, status);
    QFETCH(QString, box);
    QFETCH(bool, firstStillHeld);

    ImportBench b;
    const QByteArray first = makePackage(1000);
    QCOMPARE(b.pick(b.file(QStringLiteral("a.ZKA"), first)), PackageStatus::Valid);
    QCOMPARE(b.pane.lines, QStringList{QStringLiteral("ZKA包导入成功")});

    // The missing file is never created, which makes the open fail.
    const QString secondPath = second.isEmpty() ? b.dir.filePath(QStringLiteral("missing.ZKA"))
                                                : b.file(QStringLiteral("b.ZKAX"), second);
    QCOMPARE(b.pick(secondPath), status);
    // The picked path stays shown after a failure; failures never log.
    QCOMPARE(b.path.value, secondPath);
    QCOMPARE(b.pane.lines.size(), 1);
    // The successful first import showed no box, so this single one belongs to the failure.
    QCOMPARE(b.op.boxes.size(), 1);
    QCOMPARE(b.op.boxes[0].kind, Operator::BoxKind::Critical);
    QCOMPARE(b.op.boxes[0].title, QStringLiteral("温馨提示"));
    QCOMPARE(b.op.boxes[0].text, box);
    QCOMPARE(b.store.image().data == first, firstStillHeld);
    // Together with the line above, this allows only the first package or nothing: the refused
    // bytes must never be held.
    QCOMPARE(b.store.image().isEmpty(), !firstStillHeld);
}

void TestPackageFile::successfulImportReplacesPackage() {
    ImportBench b;
    const QByteArray first = makePackage(1000);
    const QByteArray second = makePackage(2000);
    QCOMPARE(b.pick(b.file(QStringLiteral("a.ZKA"), first)), PackageStatus::Valid);
    const QString secondPath = b.file(QStringLiteral("b.ZKAX"), second);
    QCOMPARE(b.pick(secondPath), PackageStatus::Valid);
    QVERIFY(b.store.image().data == second);
    QCOMPARE(b.store.image().size(), 2000u);
    QCOMPARE(b.path.value, secondPath);
    // One dialog per import, and the second is the same as the first even though a package is
    // already held.
    QCOMPARE(b.op.dialogs, QStringList({kCaption + '|' + kFilter, kCaption + '|' + kFilter}));
    QVERIFY(b.op.boxes.isEmpty());
}

void TestPackageFile::cancelChangesNothing() {
    ImportBench b;
    const QByteArray first = makePackage(1000);
    QCOMPARE(b.pick(b.file(QStringLiteral("a.ZKA"), first)), PackageStatus::Valid);
    // A text that no import would write, so any change to the field by the cancelled import shows
    // up.
    b.path.value = QStringLiteral("shown");
    QCOMPARE(importPackage(b.store, b.op, b.pane, b.path), PackageStatus::Cancelled);
    QCOMPARE(b.path.value, QStringLiteral("shown"));
    QVERIFY(b.store.image().data == first);
    QVERIFY(b.op.boxes.isEmpty());
    QCOMPARE(b.pane.lines.size(), 1);
}

void TestPackageFile::importRefusedWhileLocked() {
    ImportBench b;
    const QByteArray first = makePackage(1000);
    QCOMPARE(b.pick(b.file(QStringLiteral("a.ZKA"), first)), PackageStatus::Valid);
    const QString other = b.file(QStringLiteral("b.ZKA"), makePackage(700));
    {
        // While this object lives the store refuses imports and clearing. The inner braces end it
        // before the final import.
        PackageStore::Lock lock(b.store);
        b.op.fileAnswers << other;
        QCOMPARE(importPackage(b.store, b.op, b.pane, b.path), PackageStatus::Busy);
        // Refused before the dialog, so the picked-path field is untouched too.
        QCOMPARE(b.op.dialogs.size(), 1);
        // The entry that takes a path directly has no dialog to stop at, so it must check the lock
        // as well.
        QCOMPARE(importPackageFile(b.store, b.op, b.pane, other), PackageStatus::Busy);
        QVERIFY(!b.store.clear());
    }
    QVERIFY(b.store.image().data == first);
    // One box for each refused import; the refused clear() only returns false.
    QCOMPARE(b.op.boxes.size(), 2);
    QCOMPARE(b.op.boxes[0].text, QString::fromLatin1(kImportBusyText));
    // The refused import never took its queued answer, so it is still there.
    b.op.fileAnswers.clear();
    // The same file goes in once the lock is gone, so the lock alone caused the refusals.
    QCOMPARE(importPackageFile(b.store, b.op, b.pane, other), PackageStatus::Valid);
}

void TestPackageFile::onlyRegularFilesImported_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<PackageStatus>("status");
    QTest::addColumn<bool>("firstStillHeld");
#ifdef Q_OS_UNIX
    QTest::newRow("FIFO") << "fifo" << PackageStatus::OpenFailed << true;
    // The link is judged by its target, a device that would deliver bytes without end.
    QTest::newRow("link to /dev/zero") << "zero" << PackageStatus::OpenFailed << true;
#endif
    QTest::newRow("folder") << "folder" << PackageStatus::OpenFailed << true;
    // 3 GiB is 3221225472 bytes, more than a signed 32-bit int holds, so the size must stay 64-bit
    // to be seen as too large. As with other size failures, the earlier package is dropped.
    QTest::newRow("3 GiB, sparse") << "huge" << PackageStatus::BadSize << false;
}

// The import returns with the usual box: a FIFO once blocked it in open() for
// good, and nothing larger than a package is read.
void TestPackageFile::onlyRegularFilesImported() {
    QFETCH(QString, kind);
    QFETCH(PackageStatus, status);
    QFETCH(bool, firstStillHeld);

    ImportBench b;
    const QByteArray first = makePackage(1000);
    QCOMPARE(b.pick(b.file(QStringLiteral("a.ZKA"), first)), PackageStatus::Valid);
    const QString path = b.dir.filePath(QStringLiteral("b.ZKA"));
#ifdef Q_OS_UNIX
    // The FIFO has no writer, so a plain blocking open for reading would wait forever.
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
    if (kind == QLatin1String("zero"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir(b.dir.path()).mkdir(QStringLiteral("b.ZKA")));
    if (kind == QLatin1String("huge")) {
        QFile file(path);
        // The cast comes before the shift because 3 << 30 does not fit in an int. Only the length
        // is set; no data is written.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(3) << 30));
    }

    // The check alone touches neither store nor operator, so the one box counted below comes from
    // the import.
    QCOMPARE(checkPackageFile(path).status, status);
    QCOMPARE(importPackageFile(b.store, b.op, b.pane, path), status);
    QCOMPARE(b.op.boxes.size(), 1);
    QCOMPARE(b.op.boxes[0].text, packageFailureText(status));
    QCOMPARE(b.store.image().data == first, firstStillHeld);
}

// A core application without a GUI is enough, since the recording operator stands in for dialogs
// and message boxes.
QTEST_GUILESS_MAIN(TestPackageFile)
#include "tst_packagefile.moc"
