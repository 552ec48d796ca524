// The SN write against the simulated device: the frame, the refusals, the
// count-up rule, and the list file step after each device that wrote.
#include "sn/snwrite.h"
#include "snbench.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquist;

namespace {

// Owns the three fields a write works on. Callers read serial and autoIncrement back after writeSn
// and find them changed, so what make() returns refers to these members, and the struct has to
// outlive the call.
struct SnInputs {
    ValueField serial;
    ValueToggle autoIncrement;
    ValueField snFilePath;
    SnWriteInputs make(const QByteArray &offset, int length) {
        return SnWriteInputs{offset, length, serial, autoIncrement, snFilePath};
    }
};

// Shown when the typed serial does not have exactly the configured length: too short, too long and
// empty give the same text.
const QString kLengthBox = QStringLiteral("数据位请和ini里面配置的length一样");

// The file is opened without the Text flag, so a "\r\n" in lines reaches the disk as given. QFile
// closes when f goes out of scope, so the content is complete before writeSn reads it. A short
// write returns false as well.
bool writeList(const QString &path, const QByteArray &lines) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(lines) == lines.size();
}

// A ledger in a few lines: the serials it holds already, or one that fails.
class StubKeeper : public ValueKeeper {
public:
    // Serials to be reported as given out earlier. claim() does not add to this list, so the rows
    // alone decide what is held.
    QStringList held;
    bool failing = false;
    QStringList claimed;
    // Answers in a fixed order: a kind other than "sn" fails, then a failing ledger fails, then a
    // held serial is Held, and the rest is Claimed. With failing set, even a held serial comes
    // back as Failed. The text put in *why ends up in the log lines that ledgerDecidesEachSerial
    // looks for, so why must point to a string.
    Claim claim(const QString &kind, const QString &value, const HidInterfaceInfo &,
                QString *why) override {
        if (kind != QLatin1String("sn"))
            return Claim::Failed;
        if (failing) {
            *why = QStringLiteral("the ledger is away");
            return Claim::Failed;
        }
        if (held.contains(value)) {
            *why = QStringLiteral("held");
            return Claim::Held;
        }
        claimed << value;
        return Claim::Claimed;
    }
    QString settle(const DeviceOutcome &) override { return QString(); }
    // Stays false even when failing is set, so a run learns of the absent ledger from claim().
    bool failed() const override { return false; }
};

}  // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name plus
// _data, which supplies its rows. Tests that write build their own bench and fields, so no flash
// content or log line carries over.
class TestSnWrite : public QObject {
    Q_OBJECT

private slots:
    void frame_data();
    void frame();
    void countUp_data();
    void countUp();
    void writesSerialIntoFlash();
    void refused_data();
    void refused();
    void noDevice();
    void noOffsetWritesNothing();
    void countsUpOnlyAfterAWrite_data();
    void countsUpOnlyAfterAWrite();
    void longSerialCountsUpToTwelve();
    void listFileAdvancesOncePerDevice();
    void nestedRunAdvancesTheListItself();
    void ledgerDecidesEachSerial_data();
    void ledgerDecidesEachSerial();
};

// A serial of N characters gives N+13 bytes: 25 for twelve characters, 15 for "ab". The fifth byte
// is N+7, so 0x13 for twelve and 0x09 for two, and the byte just ahead of the text is N itself.
void TestSnWrite::frame_data() {
    QTest::addColumn<QByteArray>("offset");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QByteArray>("bytes");  // report bytes 1..N+13

    // fromHex skips the spaces.
    QTest::newRow("worked example")
        << QByteArray::fromHex("1FE00000") << "A1B2C3D4E5F6"
        << QByteArray::fromHex(
               "A5 5A 20 30 13 00 00 1F E0 00 00 0C 41 31 42 32 43 33 44 34 45 35 46 36 6E");
    // The offset is copied in the order given, and its first three bytes form the address, high
    // byte first: 00 1F E0 is 0x1FE0, while 1F E0 00 in the row above is the 0x1FE000 that
    // writesSerialIntoFlash reads back.
    QTest::newRow("offset 0x1FE0")
        << QByteArray::fromHex("001FE000") << "A1B2C3D4E5F6"
        << QByteArray::fromHex(
               "A5 5A 20 30 13 00 00 00 1F E0 00 0C 41 31 42 32 43 33 44 34 45 35 46 36 6E");
    // One byte goes out for one character, so the count stays 0C. The euro sign has no Latin-1
    // code and becomes 3F, while é has one and goes out as E9.
    QTest::newRow("beyond Latin-1 becomes ?")
        << QByteArray::fromHex("1FE00000") << QString::fromUtf8("A1B2C3D4E5€é")
        << QByteArray::fromHex(
               "A5 5A 20 30 13 00 00 1F E0 00 00 0C 41 31 42 32 43 33 44 34 45 35 3F E9 C6");
    QTest::newRow("lower case sent as typed")
        << QByteArray::fromHex("1FE00000") << "ab"
        << QByteArray::fromHex("A5 5A 20 30 09 00 00 1F E0 00 00 02 61 62 38");
}

void TestSnWrite::frame() {
    QFETCH(QByteArray, offset);
    QFETCH(QString, serial);
    QFETCH(QByteArray, bytes);
    // Filled with 0xEE so that a byte the builder forgets to set shows up in the comparisons
    // below.
    HidReport buffer = makeReport(0xEE);
    buildSnFrame(buffer, offset, serial);
    // Compared as spaced hex, so a failure prints readable bytes.
    QCOMPARE(reportBytes(buffer, 1, bytes.size()).toHex(' '), bytes.toHex(' '));
    QCOMPARE(buffer[0], quint8(0));
    // The rest of the report must be cleared: a 25-byte frame leaves 257 - 1 - 25 = 231 zeros.
    QCOMPARE(reportBytes(buffer, 1 + bytes.size(), kReportSize - 1 - bytes.size()),
             QByteArray(kReportSize - 1 - bytes.size(), '\0'));
}

// The first six and last six characters are handled as separate hex numbers. The last six count
// up, and the first six change when that overflows.
void TestSnWrite::countUp_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("next");

    QTest::newRow("low half") << "001122AABBCC"
                              << "001122AABBCD";
    // After an overflow the low half restarts at 000001, not 000000, so 001123000000 is never
    // produced by this carry.
    QTest::newRow("carry into the high half") << "001122FFFFFF"
                                              << "001123000001";
    // The high half overflows too, from FFFFFF to 000000, and nothing is carried further.
    QTest::newRow("all F wraps") << "FFFFFFFFFFFF"
                                 << "000000000001";
    // Without a carry the high half is copied as typed, so its lower case survives.
    QTest::newRow("lower case high half kept") << "abcdef123456"
                                               << "abcdef123457";
    // The low half is turned into a number and printed again, which makes its letters upper case
    // even where the digits did not change.
    QTest::newRow("lower case low half upper-cased") << "001122aabbcc"
                                                     << "001122AABBCD";
    // Z counts as 35, so the low half is 35 * 0x111111 = 0x2555553. That is above FFFFFF, so the
    // high half goes up by one. The low half becomes the value plus two, cut to six digits:
    // 0x2555555 gives 555555, just as FFFFFF gives 000001.
    QTest::newRow("letters beyond F count as digits") << "001122ZZZZZZ"
                                                      << "001123555555";
    // G counts as 16 in the second place from the right: 16 * 16 = 0x100, and one more is 0x101.
    // No carry arises, so the high half stays.
    QTest::newRow("G in the low half") << "0011220000G0"
                                       << "001122000101";
    // A character that is neither digit nor letter spoils the whole low half, which comes out as
    // 000000 and leaves the high half alone.
    QTest::newRow("other character in the low half") << "00112233445-"
                                                     << "001122000000";
    // The low half carries here, so the high half has to be read as a number. The dash makes that
    // impossible and the result is 000000, not the old text.
    QTest::newRow("other character in the high half") << "00-122FFFFFF"
                                                      << "000000000001";
    // The first six and the last six characters are kept, and the twenty between them are lost:
    // 001122 stays and DDEEFF becomes DDEF00.
    QTest::newRow("length 32 gives twelve") << "00112233445566778899AABBCCDDEEFF"
                                            << "001122DDEF00";
}

void TestSnWrite::countUp() {
    QFETCH(QString, serial);
    QFETCH(QString, next);
    QCOMPARE(countUpSerial(serial), next);
}

void TestSnWrite::writesSerialIntoFlash() {
    SimBench bench;
    SnInputs in;
    in.serial.value = QStringLiteral("A1B2C3D4E5F6");
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 12)),
             OpStatus::Succeeded);

    QCOMPARE(bench.pane.lines,
             (QStringList{QStringLiteral("写SN->: 0x41-31-42-32-43-33-44-34-45-35-46-36"),
                          QStringLiteral("烧写成功！！！")}));
    // The device model decodes the frame by itself, so this checks that address and text arrive
    // where they should, apart from the byte comparison below.
    QCOMPARE(bench.device().readFlash(0x1FE000, 12), QByteArray("A1B2C3D4E5F6"));
    // The handshake comes first, which puts the write frame at index 1.
    QCOMPARE(bench.device().received.size(), 2);
    QCOMPARE(reportBytes(bench.device().received[1], 1, 25),
             QByteArray::fromHex(
                 "A5 5A 20 30 13 00 00 1F E0 00 00 0C 41 31 42 32 43 33 44 34 45 35 46 36 6E"));
    // One wait of 50 for either of the two reports; a restarted run adds to this list.
    QCOMPARE(bench.pacer.waits, (QList<int>{50, 50}));
    QVERIFY(bench.op.boxes.isEmpty());
    QCOMPARE(in.serial.value, QStringLiteral("A1B2C3D4E5F6"));  // box unchecked: no count-up
}

void TestSnWrite::refused_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("text");

    QTest::newRow("11 of 12 characters") << "A1B2C3D4E5F" << 12 << kLengthBox;
    QTest::newRow("empty field") << "" << 12 << kLengthBox;
    QTest::newRow("13 characters") << "A1B2C3D4E5F60" << 12 << kLengthBox;
    // The text does have the configured 129 characters, so the length comparison alone would let
    // it through. The limit of 128 has to be checked separately.
    QTest::newRow("configured length above one frame")
        << QString(129, QLatin1Char('A')) << 129
        << "The SN length in ZK_SN.ini is 129; at most 128 characters can be written.";
}

void TestSnWrite::refused() {
    QFETCH(QString, serial);
    QFETCH(int, length);
    QFETCH(QString, text);
    SimBench bench;
    SnInputs in;
    in.serial.value = serial;
    // Checked on purpose: a count-up after a refusal would change the serial and fail the last
    // comparison.
    in.autoIncrement.value = true;
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), length)),
             OpStatus::Failed);
    QCOMPARE(bench.op.boxes.size(), 1);
    QCOMPARE(bench.op.boxes[0].title, QStringLiteral("Warning"));
    QCOMPARE(bench.op.boxes[0].text, text);
    QVERIFY(bench.pane.lines.isEmpty());
    // Not even a handshake goes out, so the fields are judged before the device is spoken to.
    QVERIFY(bench.device().received.isEmpty());
    QCOMPARE(in.serial.value, serial);
}

void TestSnWrite::noDevice() {
    SimBench bench;
    // A default Presence stands for nothing plugged in. The serial and offset are valid, so the
    // missing device is the one reason left to stop.
    bench.link.presence = Presence();
    SnInputs in;
    in.serial.value = QStringLiteral("A1B2C3D4E5F6");
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 12)),
             OpStatus::NoDevice);
    QCOMPARE(bench.pane.lines, QStringList{QStringLiteral("No USB Device is linked!")});
    QCOMPARE(bench.op.boxes.size(), 1);
    QCOMPARE(bench.op.boxes[0].title, QStringLiteral("Warning"));
    QVERIFY(bench.device().received.isEmpty());
}

// Settings without a usable offset leave it empty; address 0 is never taken in its place.
void TestSnWrite::noOffsetWritesNothing() {
    SimBench bench;
    SnInputs in;
    in.serial.value = QStringLiteral("A1B2C3D4E5F6");
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(QByteArray(), 12)), OpStatus::Failed);
    QCOMPARE(bench.op.boxes.size(), 1);
    QCOMPARE(bench.op.boxes[0].text, QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
    QVERIFY(bench.device().received.isEmpty());
    // Flash that was not written reads as 0xFF, so twelve of them show that address 0 was left
    // alone.
    QCOMPARE(bench.device().readFlash(0, 12), QByteArray(12, '\xFF'));
}

void TestSnWrite::countsUpOnlyAfterAWrite_data() {
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("written") << false << "001122AABBCD"
                             << "烧写成功！！！";
    QTest::newRow("device says not written") << true << "001122AABBCC"
                                             << "烧写失败！！！";
}

void TestSnWrite::countsUpOnlyAfterAWrite() {
    QFETCH(bool, refuse);
    QFETCH(QString, after);
    QFETCH(QString, lastLine);
    SimBench bench;
    if (refuse) {
        SimFault f;
        // Tied to the write report, so the handshake still succeeds and the run gets as far as the
        // frame. The changed byte 13 of the answer then makes it a refusal.
        f.on = SimReportKind::Write;
        f.answerBytes[13] = 0x01;
        bench.device().faults << f;
    }
    SnInputs in;
    in.serial.value = QStringLiteral("001122AABBCC");
    in.autoIncrement.value = true;
    writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 12));
    QCOMPARE(in.serial.value, after);
    QCOMPARE(bench.pane.lines.last(), lastLine);
    // Counting leaves the box checked whether the write succeeded or not, unlike a list file,
    // which unchecks it.
    QVERIFY(in.autoIncrement.value);
}

void TestSnWrite::longSerialCountsUpToTwelve() {
    SimBench bench;
    SnInputs in;
    in.serial.value = QStringLiteral("00112233445566778899AABBCCDDEEFF");
    in.autoIncrement.value = true;
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 32)),
             OpStatus::Succeeded);
    QCOMPARE(bench.device().readFlash(0x1FE000, 32),
             QByteArray("00112233445566778899AABBCCDDEEFF"));
    QCOMPARE(in.serial.value, QStringLiteral("001122DDEF00"));

    // The twelve characters no longer fit the configured length.
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 32)), OpStatus::Failed);
    QCOMPARE(bench.op.boxes.size(), 1);
    QCOMPARE(bench.op.boxes[0].text, kLengthBox);
    // Still the two reports of the first write, so the second call stopped before its handshake.
    QCOMPARE(bench.device().received.size(), 2);
}

void TestSnWrite::listFileAdvancesOncePerDevice() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    // The middle line ends in "\r\n". If the '\r' stayed on the serial it would have 13 characters
    // and fail the length check, so the second device proves that it is removed.
    QVERIFY(writeList(path, "A1B2C3D4E5F6\nA1B2C3D4E5F7\r\nA1B2C3D4E5F8\n"));
    QFile f(path);

    SimBench bench(2);
    SnInputs in;
    in.serial.value = QStringLiteral("A1B2C3D4E5F6");
    in.autoIncrement.value = true;
    in.snFilePath.value = path;
    // One call serves both devices, and the list step between them gives the second one its
    // serial.
    QCOMPARE(writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 12)),
             OpStatus::Succeeded);

    // A list file takes precedence over counting: the box was checked above and the run clears it.
    QVERIFY(!in.autoIncrement.value);
    QCOMPARE(in.serial.value, QStringLiteral("A1B2C3D4E5F8"));  // from the file, not counted
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Two lines went for two devices, and the line now in the field is still the first one in the
    // file. A serial leaves the list after its write, not when it is loaded.
    QCOMPARE(f.readAll(), QByteArray("A1B2C3D4E5F8\n"));
    QCOMPARE(
        bench.pane.lines,
        (QStringList{QStringLiteral("写SN->: 0x41-31-42-32-43-33-44-34-45-35-46-36"),
                     QStringLiteral("烧写成功！！！"), QStringLiteral("Delete one line ok!"),
                     QStringLiteral("写SN->: 0x41-31-42-32-43-33-44-34-45-35-46-37"),
                     QStringLiteral("烧写成功！！！"), QStringLiteral("Delete one line ok!")}));
    // Each device took the list's next serial.
    QCOMPARE(bench.device(0).readFlash(0x1FE000, 12), QByteArray("A1B2C3D4E5F6"));
    QCOMPARE(bench.device(1).readFlash(0x1FE000, 12), QByteArray("A1B2C3D4E5F7"));
}

// An unanswered handshake restarts the whole write; the nested run reads the
// field again and does its own list step, the outer one does not repeat it.
void TestSnWrite::nestedRunAdvancesTheListItself() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("A1B2C3D4E5F6\nA1B2C3D4E5F7\nA1B2C3D4E5F8\n");
    // Closed here so that the list is on disk before the run reads and rewrites it; f is opened
    // again further down.
    f.close();

    SimBench bench;
    SimFault silent;
    silent.on = SimReportKind::Handshake;
    // Just the first handshake goes unanswered, so the restarted run gets its answer and finishes.
    silent.nth = 1;
    silent.failReceive = true;
    bench.device().faults << silent;
    SnInputs in;
    in.serial.value = QStringLiteral("A1B2C3D4E5F6");
    in.snFilePath.value = path;
    writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 12));

    // A second list step by the outer run would put A1B2C3D4E5F8 here and leave one line in the
    // file.
    QCOMPARE(in.serial.value, QStringLiteral("A1B2C3D4E5F7"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("A1B2C3D4E5F7\nA1B2C3D4E5F8\n"));
    QCOMPARE(bench.pane.lines.count(QStringLiteral("Delete one line ok!")), 1);
    // An undisturbed write waits 50 twice. The unanswered handshake adds a third 50, and the wait
    // of 1000 comes at the very end.
    QCOMPARE(bench.pacer.waits, (QList<int>{50, 50, 50, 1000}));
}

void TestSnWrite::ledgerDecidesEachSerial_data() {
    QTest::addColumn<bool>("fromList");
    QTest::addColumn<bool>("counting");
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<QStringList>("sent");      // device 0, device 1
    QTest::addColumn<QByteArray>("listAfter");  // the list file afterwards
    QTest::addColumn<QString>("line");          // a line of the log

    // Must match what ledgerDecidesEachSerial writes to the file, because rows that expect an
    // untouched list compare with it.
    const QByteArray list = "A1B2C3D4E5F6\nA1B2C3D4E5F7\nA1B2C3D4E5F8\n";
    // F6 is dropped unsent, F7 and F8 go to the two devices, and the file ends up empty: three
    // lines gone for two writes.
    QTest::newRow("list: a held serial is skipped and leaves the list")
        << true << false << QStringList{"A1B2C3D4E5F6"} << false
        << QStringList{"A1B2C3D4E5F7", "A1B2C3D4E5F8"} << QByteArray()
        << "A1B2C3D4E5F6 was given out before (held); skipped";
    QTest::newRow("list: a ledger away keeps the list whole")
        << true << false << QStringList{} << true << QStringList{"", ""} << list
        << "the ledger is away";
    // F6 is held, so counting gives F7 for device 0. After that write the field holds F8, also
    // held, and device 1 gets F9. No path is set, so the file stays whole.
    QTest::newRow("counter steps past what the ledger holds")
        << false << true << QStringList{"A1B2C3D4E5F6", "A1B2C3D4E5F8"} << false
        << QStringList{"A1B2C3D4E5F7", "A1B2C3D4E5F9"} << list
        << "A1B2C3D4E5F8 was given out before (held); skipped";
    // With neither a list nor counting there is no next serial to move on to, so both devices stay
    // unwritten.
    QTest::newRow("a typed serial held goes nowhere")
        << false << false << QStringList{"A1B2C3D4E5F6"} << false << QStringList{"", ""} << list
        << "A1B2C3D4E5F6 was given out before (held); nothing was sent";
}

// With a ledger behind the session each serial is claimed before its frame:
// held ones are skipped where there is a next one, and nothing is sent or
// taken from the list while the ledger cannot answer.
void TestSnWrite::ledgerDecidesEachSerial() {
    QFETCH(bool, fromList);
    QFETCH(bool, counting);
    QFETCH(QStringList, held);
    QFETCH(bool, failing);
    QFETCH(QStringList, sent);
    QFETCH(QByteArray, listAfter);
    QFETCH(QString, line);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    QVERIFY(writeList(path, "A1B2C3D4E5F6\nA1B2C3D4E5F7\nA1B2C3D4E5F8\n"));
    QFile f(path);

    SimBench bench(2);
    StubKeeper keeper;
    keeper.held = held;
    keeper.failing = failing;
    // The session keeps a plain pointer, so keeper has to live until writeSn returns.
    bench.session.keeper = &keeper;
    SnInputs in;
    in.serial.value = QStringLiteral("A1B2C3D4E5F6");
    in.autoIncrement.value = counting;
    if (fromList)
        in.snFilePath.value = path;
    writeSn(bench.session, bench.pane, in.make(defaultSnOffset(), 12));
    QVERIFY2(bench.pane.lines.contains(line), qPrintable(bench.pane.lines.join('\n')));
    for (int i = 0; i < 2; ++i) {
        const QByteArray flash = bench.device(i).readFlash(0x1FE000, 12);
        // Unwritten flash reads as 0xFF bytes and does not begin with "A1B2". It is turned into an
        // empty string to match the "" entries in sent.
        QCOMPARE(flash.startsWith("A1B2") ? QString::fromLatin1(flash) : QString(), sent[i]);
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), listAfter);
}

// Creates a QCoreApplication without any GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestSnWrite)
#include "tst_snwrite.moc"
