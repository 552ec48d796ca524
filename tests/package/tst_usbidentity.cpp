// The USB identity record: composition and encoding, the 0xBB-filled chunk
// frames with their addresses and checksum, and each answer the device gives.
#include "package/usbidentity.h"
#include "packagefixture.h"

#include <QtTest>

using namespace velquist;

// Writes USB identity records to simulated devices through writeUsbIdentity and checks the chunk
// frames, the flash contents and the lines shown. A test fills an Inputs, may plant a fault, and
// calls run(), which hands the fields over and returns when the write is finished. Each device is
// sent a handshake first and then the record in chunks of at most 242 bytes. The bench keeps two
// panes: one for the results of the chunks, one for the record as text.
Q_DECLARE_METATYPE(velquist::OpStatus)
Q_DECLARE_METATYPE(velquist::SimFault)

namespace {

// With all five values empty the labels alone take 41 bytes, the base from which the tables work
// out their lengths.
const QString kEmptyRecord = QStringLiteral("PID=;VID=;SERIAL=;PRODUCT=;MANUFACTURER=;");

// Owns the values that fields() passes on, so it must live as long as the write. A temporary given
// to run() lasts until that call has returned.
struct Inputs {
    Inputs() {}
    ValueField pid, vid, serial, product, manufacturer;
    ValueField offset{QStringLiteral("1FE000")};
    UsbIdentityFields fields() const { return {pid, vid, serial, product, manufacturer, offset}; }
};

// The longest record used here: 41 bytes of labels, 4 + 4 for the two short values and 3 x 126 for
// the others make 427.
Inputs atLimits() {
    Inputs in;
    in.pid.value = QStringLiteral("ABCD");
    in.vid.value = QStringLiteral("8888");
    in.serial.value = QString(126, 'S');
    in.product.value = QString(126, 'P');
    in.manufacturer.value = QString(126, 'M');
    return in;
}

struct IdentityBench : DeviceBench {
    using DeviceBench::DeviceBench;
    RecordingLogPane recordPane;
    OpStatus run(const Inputs &in) {
        // The fields are gathered once, before the write begins. restartRereadsFields relies on
        // later changes to in still being seen through them.
        const UsbIdentityFields f = in.fields();
        return writeUsbIdentity(session, pane, recordPane, f);
    }
    // Write frames that reached device i.
    QList<HidReport> writes(int i) {
        QList<HidReport> out;
        for (const HidReport &r : sim.device(i).received) {
            // Handshakes are left out, so index 0 is the first chunk even after a restart.
            if (classifyReport(r) == SimReportKind::Write)
                out << r;
        }
        return out;
    }
};

// H handshake, W chunk write.
QString sequence(const SimDeviceModel &d) {
    QString s;
    // Whatever is not a handshake is shown as W, so the letter alone does not prove the report
    // kind.
    for (const HidReport &r : d.received)
        s += classifyReport(r) == SimReportKind::Handshake ? 'H' : 'W';
    return s;
}

// The debug output of one write, line by line.
QStringList tracedLines;
// A Qt message handler is a plain function without a context argument, so it collects into the
// list above. Messages other than debug output are dropped while it is installed.
void recordTrace(QtMsgType type, const QMessageLogContext &, const QString &msg) {
    if (type == QtDebugMsg)
        tracedLines << msg;
}

}  // namespace

// The _data slots fill the tables for the tests of the same name. The numbered slots' benches are
// separate, so flash contents and faults do not carry over between rows.
class TestUsbIdentity : public QObject {
    Q_OBJECT

private slots:
    void chunks_data();
    void chunks();
    void allEmptyFrame();
    void lastChunkAtLimits();
    void beyondLatin1BecomesQuestionMark();
    void traceLines_data();
    void traceLines();
    void answers_data();
    void answers();
    void restartRereadsFields();
    void noDeviceGuard();
};

void TestUsbIdentity::chunks_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QStringList>("chunks");  // address:count
    QTest::addColumn<QStringList>("lines");

    const QString ok = QStringLiteral("烧写成功！！！");
    QTest::newRow("all empty") << ""
                               << ""
                               << "1FE000" << QStringList{"001FE000:41"}
                               << QStringList{"余包" + ok};
    // 41 + 126 + 75 is 242, one full chunk. Nothing is left over, so there is only the numbered
    // line and no remainder line.
    QTest::newRow("exactly 242 bytes") << QString(126, 'S') << QString(75, 'P') << "1FE000"
                                       << QStringList{"001FE000:242"} << QStringList{"0包" + ok};
    // One byte more forces a second chunk. Its address moves on by the 242 bytes already written:
    // 0x1FE000 + 0xF2 is 0x1FE0F2.
    QTest::newRow("243 bytes") << QString(126, 'S') << QString(76, 'P') << "1FE000"
                               << QStringList{"001FE000:242", "001FE0F2:1"}
                               << QStringList{"0包" + ok, "余包" + ok};
    QTest::newRow("lower-case offset")
        << ""
        << ""
        << "1fe000" << QStringList{"001FE000:41"} << QStringList{"余包" + ok};
    // A single bad digit voids the whole offset; the valid digits before it are not used.
    QTest::newRow("offset not hexadecimal counts as 0")
        << ""
        << ""
        << "1FG000" << QStringList{"00000000:41"} << QStringList{"余包" + ok};
    QTest::newRow("empty offset counts as 0")
        << ""
        << ""
        << "" << QStringList{"00000000:41"} << QStringList{"余包" + ok};
    // Short offsets still go most significant byte first.
    QTest::newRow("short offset") << ""
                                  << ""
                                  << "F0" << QStringList{"000000F0:41"} << QStringList{"余包" + ok};
}

void TestUsbIdentity::chunks() {
    QFETCH(QString, serial);
    QFETCH(QString, product);
    QFETCH(QString, offset);
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, lines);

    IdentityBench b;
    Inputs in;
    in.serial.value = serial;
    in.product.value = product;
    in.offset.value = offset;
    QCOMPARE(b.run(in), OpStatus::Succeeded);

    const QString record =
        composeUsbIdentityRecord(QString(), QString(), serial, product, QString());
    const QByteArray bytes = record.toLatin1();
    QCOMPARE(b.recordPane.lines, QStringList{record});
    QCOMPARE(b.pane.lines, lines);
    // Also guards the loop below: if it passes, writes holds one frame for each expected chunk.
    QCOMPARE(sequence(b.sim.device(0)), QStringLiteral("H") + QString(chunks.size(), 'W'));

    const QList<HidReport> writes = b.writes(0);
    int at = 0;
    for (int c = 0; c < chunks.size(); ++c) {
        const HidReport &r = writes[c];
        const QStringList parts = chunks[c].split(':');
        const int n = parts[1].toInt();
        QCOMPARE(r[0], quint8(0));
        QCOMPARE(hex(r, 1, 5), QStringLiteral("A5 5A 20 30 00"));
        // The length byte covers four address bytes, two count bytes, the data and the checksum,
        // which makes n + 7. For 242 bytes that is 249, or F9.
        QCOMPARE(int(r[6]), n + 7);
        QCOMPARE(hex(r, 7, 4).remove(' '), parts[0]);
        // The count goes out high byte first, like the address.
        QCOMPARE(int(r[11]) * 256 + r[12], n);
        QVERIFY(QByteArray(reinterpret_cast<const char *>(r.data()) + 13, n) == bytes.mid(at, n));
        // The checksum starts from 0xBB instead of 0 and takes in bytes 1 to 12 + n, the header
        // and the data.
        quint32 sum = 0xBB;
        for (int i = 1; i <= 12 + n; ++i)
            sum += r[i];
        QCOMPARE(r[13 + n], quint8(sum));
        QVERIFY(std::all_of(r.begin() + 14 + n, r.end(), [](quint8 v) { return v == 0xBB; }));
        // Carries the position in the record across chunks, so the check after the loop shows that
        // no byte was skipped or sent twice.
        at += n;
    }
    QCOMPARE(at, bytes.size());
    // The device accepted every chunk, so the record sits in its flash.
    QVERIFY(b.sim.device(0).readFlash(parseIdentityOffset(offset), bytes.size()) == bytes);
}

void TestUsbIdentity::allEmptyFrame() {
    IdentityBench b;
    QCOMPARE(b.run(Inputs()), OpStatus::Succeeded);
    QCOMPARE(b.recordPane.lines, QStringList{kEmptyRecord});
    const HidReport r = b.writes(0).at(0);
    // For 41 bytes the length byte is 48, or 30, and the count is 00 29.
    QCOMPARE(hex(r, 1, 12), QStringLiteral("A5 5A 20 30 00 30 00 1F E0 00 00 29"));
    QVERIFY(QByteArray(reinterpret_cast<const char *>(r.data()) + 13, 41) ==
            kEmptyRecord.toLatin1());
    // The data fills bytes 13 to 53, so the checksum lands on 54 and the 0xBB filling begins at
    // 55.
    QCOMPARE(r[54], quint8(0xE8));
    QVERIFY(std::all_of(r.begin() + 55, r.end(), [](quint8 v) { return v == 0xBB; }));
    QCOMPARE(b.pacer.waits, QList<int>({50, 50}));
}

void TestUsbIdentity::lastChunkAtLimits() {
    IdentityBench b;
    const Inputs in = atLimits();
    QCOMPARE(b.run(in), OpStatus::Succeeded);
    QCOMPARE(b.recordPane.lines.at(0).size(), 427);
    const QList<HidReport> writes = b.writes(0);
    QCOMPARE(writes.size(), 2);
    // The 427 bytes split into 242 and 185. The first frame has length F9 and count F2; the second
    // has length C0, which is 185 + 7, and count B9 at an address 0xF2 further on.
    QCOMPARE(hex(writes[0], 5, 8), QStringLiteral("00 F9 00 1F E0 00 00 F2"));
    QCOMPARE(hex(writes[1], 5, 8), QStringLiteral("00 C0 00 1F E0 F2 00 B9"));
    QCOMPARE(b.pane.lines, QStringList({QStringLiteral("0包烧写成功！！！"),
                                        QStringLiteral("余包烧写成功！！！")}));
}

void TestUsbIdentity::beyondLatin1BecomesQuestionMark() {
    IdentityBench b;
    Inputs in;
    in.product.value = QStringLiteral("Café中");
    QCOMPARE(b.run(in), OpStatus::Succeeded);
    // Latin-1 gives one byte per character here: é becomes E9 and 中, which it cannot express, a
    // question mark. The length is therefore 41 + 5 = 46.
    const QByteArray expected = QByteArray("PID=;VID=;SERIAL=;PRODUCT=Caf\xe9?;MANUFACTURER=;");
    QCOMPARE(expected.size(), 46);
    const HidReport r = b.writes(0).at(0);
    QCOMPARE(int(r[12]), 46);
    QVERIFY(b.sim.device(0).readFlash(0x1FE000, 46) == expected);
    // The pane shows the record as typed.
    QCOMPARE(b.recordPane.lines.at(0), composeUsbIdentityRecord({}, {}, {}, in.product.value, {}));
}

void TestUsbIdentity::traceLines_data() {
    QTest::addColumn<bool>("full");
    QTest::addColumn<QStringList>("lines");
    // Only numbered chunks carry the address and the step marks; the last
    // chunk goes out without them.
    QTest::newRow("last chunk only") << false << QStringList{"41"};
    // The first line is the size of the last chunk, 427 - 242 = 185, and it comes before the
    // output of the numbered chunk.
    QTest::newRow("one numbered chunk, then the last")
        << true << QStringList{"185", "00-1F-E0-00", "1", "2", "3"};
}

void TestUsbIdentity::traceLines() {
    QFETCH(bool, full);
    QFETCH(QStringList, lines);
    IdentityBench b;
    // The list outlives a single row, so lines from the row before have to be removed.
    tracedLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordTrace);
    b.run(full ? atLimits() : Inputs());
    // Put back before the comparison, because a failing QCOMPARE returns at once and would leave
    // the recording handler installed.
    qInstallMessageHandler(previous);
    QCOMPARE(tracedLines, lines);
}

void TestUsbIdentity::answers_data() {
    QTest::addColumn<SimFault>("f");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("secondDeviceWritten");
    QTest::addColumn<OpStatus>("status");

    using K = SimReportKind;
    const QString ok0 = QStringLiteral("0包烧写成功！！！");
    const QString okRem = QStringLiteral("余包烧写成功！！！");

    // A refused chunk does not stop the record: the last chunk is still sent and reports its own
    // result, but the operation fails.
    QTest::newRow("status 1 on chunk 0")
        << fault(K::Write, 1, {{13, 1}}) << "HWW"
        << QStringList{QStringLiteral("0包烧写失败！！！"), okRem} << true << OpStatus::Failed;
    QTest::newRow("status 1 on the last chunk")
        << fault(K::Write, 2, {{13, 1}}) << "HWW"
        << QStringList{ok0, QStringLiteral("余包烧写失败！！！")} << true << OpStatus::Failed;
    QTest::newRow("chunk 0 send fails")
        << fault(K::Write, 1, {}, true) << "H" << QStringList{QStringLiteral("0包SendData Error1")}
        << true << OpStatus::Failed;
    // After a lost answer the remaining chunk is not sent to this device, yet the walk goes on to
    // the next one.
    QTest::newRow("chunk 0 answer missing")
        << fault(K::Write, 1, {}, false, true) << "HW"
        << QStringList{QStringLiteral("0包GetData Error2")} << true << OpStatus::Failed;
    QTest::newRow("last chunk send fails")
        << fault(K::Write, 2, {}, true) << "HW"
        << QStringList{ok0, QStringLiteral("余包SendData Error1")} << true << OpStatus::Failed;
    QTest::newRow("last chunk answer missing")
        << fault(K::Write, 2, {}, false, true) << "HWW"
        << QStringList{ok0, QStringLiteral("余包GetData Error2")} << true << OpStatus::Failed;
    // Unlike a failed send or a missing answer, a wrong header ends the whole operation, so the
    // third device gets no report.
    QTest::newRow("chunk answer header wrong ends quietly")
        << fault(K::Write, 1, {{4, 0x21}}) << "HW" << QStringList{} << false << OpStatus::Failed;
    QTest::newRow("handshake header wrong ends quietly, no box")
        << fault(K::Handshake, 1, {{4, 0x12}}) << "H" << QStringList{} << false << OpStatus::Failed;
    // Bytes 7 and 8 of the handshake answer are checked before any chunk goes out. Clearing them
    // costs this device the write but does not end the walk.
    QTest::newRow("handshake without OK")
        << fault(K::Handshake, 1, {{7, 0}, {8, 0}}) << "H"
        << QStringList{QStringLiteral("hand  Error3")} << true << OpStatus::Failed;
    QTest::newRow("handshake status refused")
        << fault(K::Handshake, 1, {{13, 0}, {14, 0}, {15, 1}}) << "H"
        << QStringList{QStringLiteral("hand  Error4")} << true << OpStatus::Failed;
    QTest::newRow("handshake send fails")
        << fault(K::Handshake, 1, {}, true) << "" << QStringList{QStringLiteral("hand Error1")}
        << true << OpStatus::Failed;
}

void TestUsbIdentity::answers() {
    QFETCH(SimFault, f);
    QFETCH(QString, sent);
    QFETCH(QStringList, lines);
    QFETCH(bool, secondDeviceWritten);
    QFETCH(OpStatus, status);

    IdentityBench b(
        {QStringLiteral("SDK_USB"), QStringLiteral("FlashBoot"), QStringLiteral("SDK_USB_ID")});
    b.sim.device(0).faults << f;
    QCOMPARE(b.run(atLimits()), status);
    QCOMPARE(sequence(b.sim.device(0)), sent);
    QVERIFY(b.sim.device(1).received.isEmpty());

    QStringList expected = lines;
    // Both writing devices share one pane, so the lines of the third follow those of the first,
    // with the FlashBoot note between them.
    if (secondDeviceWritten) {
        // The FlashBoot note comes from the walk, in this operation's pane.
        expected << QStringLiteral("GetData Erro2646") << QStringLiteral("0包烧写成功！！！")
                 << QStringLiteral("余包烧写成功！！！");
        QCOMPARE(sequence(b.sim.device(2)), QStringLiteral("HWW"));
    } else {
        QVERIFY(b.sim.device(2).received.isEmpty());
    }
    QCOMPARE(b.pane.lines, expected);
    QVERIFY(b.op.boxes.isEmpty());
}

void TestUsbIdentity::restartRereadsFields() {
    IdentityBench b;
    // Only the first handshake goes unanswered, which leads to exactly one restart.
    b.sim.device(0).faults << fault(SimReportKind::Handshake, 1, {}, false, true);
    Inputs in;
    in.serial.value = QStringLiteral("first");
    // Changes the value while the write is under way. The hook may run more than once without
    // harm, as it sets the same text each time.
    b.duringEvents = [&in] { in.serial.value = QStringLiteral("second"); };
    QCOMPARE(b.run(in), OpStatus::Succeeded);
    const QString second = composeUsbIdentityRecord({}, {}, QStringLiteral("second"), {}, {});
    // Both records appear: the pane is written again on the restart, with the value read afresh,
    // and only the second one reaches the flash.
    QCOMPARE(
        b.recordPane.lines,
        QStringList({composeUsbIdentityRecord({}, {}, QStringLiteral("first"), {}, {}), second}));
    QCOMPARE(sequence(b.sim.device(0)), QStringLiteral("HHW"));
    QVERIFY(b.sim.device(0).readFlash(0x1FE000, second.size()) == second.toLatin1());
    // Two handshakes and one chunk wait 50 each; the 1000 belongs to the outer attempt and comes
    // once the nested one has returned.
    QCOMPARE(b.pacer.waits, QList<int>({50, 50, 50, 1000}));
}

void TestUsbIdentity::noDeviceGuard() {
    IdentityBench b;
    b.link.presence = Presence{};
    QCOMPARE(b.run(Inputs()), OpStatus::NoDevice);
    QVERIFY(b.sim.device(0).received.isEmpty());
    // The guard stops the operation before the record is composed for the pane, so only the
    // message about the missing device is shown.
    QVERIFY(b.recordPane.lines.isEmpty());
    QCOMPARE(b.pane.lines, QStringList{QStringLiteral("No USB Device is linked!")});
    QCOMPARE(b.boxes(), QStringList{QStringLiteral("Warning|No USB Device is linked!")});
}

// No GUI application is needed, as the panes and boxes are recorded by the bench.
QTEST_GUILESS_MAIN(TestUsbIdentity)
#include "tst_usbidentity.moc"
