// The two-bank upgrade against the simulated device: frames byte for byte,
// progress values, every failure row, several interfaces, unplugging, the
// restart bound on the start answer and the package lock during a transfer.
#include "package/upgrade.h"
#include "packagefixture.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace velquist;

// Runs upgradeDevices on simulated devices and compares what each device received and what the
// operator was shown with expected values. A transfer test loads a generated package into the
// bench's store, may plant a fault or an event hook, calls run() and then reads the results from
// the bench: received reports, pane lines, progress values, boxes and pacer waits. Faults and
// hooks have to be in place before run(), since the whole transfer happens inside that call. The
// answer and outcome tables use a 1000-byte package, which goes out as four packets of 248 bytes
// and a remainder of 8.
Q_DECLARE_METATYPE(velquist::OpStatus)
Q_DECLARE_METATYPE(velquist::SimFault)

namespace {

// These texts are compared whole, full-width exclamation marks included, so a change of wording in
// the upgrade code has to be repeated here. This pair is for full packets, the kRem pair for the
// remainder.
const QString kOk = QStringLiteral("烧写成功！！！");
const QString kRefused = QStringLiteral("烧写失败！！！");
const QString kRemOk = QStringLiteral("余包烧写成功！！！");
const QString kRemRefused = QStringLiteral("余包烧写失败！！！");
const QString kUpgraded = QStringLiteral("升级成功！");
const QString kNotUpgraded = QStringLiteral("升级失败！");
// The part before the bar is compared too, and its case matters: the failure box has a small w,
// the no-device box a capital one.
const QString kAboutBox = QStringLiteral("About|升级成功");
const QString kFailBox = QStringLiteral("warning|升级失败");
// The box for an interface lost part-way; %PATH% stands for its path.
QString lostBox(int done, int percent) {
    // The total of 5 is fixed in the text, so this fits only a package of four full packets and a
    // remainder. arg() fills %1, then %2, and leaves %PATH% alone because no digit follows its
    // percent sign; lostBox(2, 40) gives "after 2 of 5 packets (40%)".
    return QStringLiteral(
               "warning|The upgrade of %PATH% stopped after %1 of 5 packets (%2%); the "
               "device must be upgraded again.")
        .arg(done)
        .arg(percent);
}

// S start, D full packet, R remainder, F finish, ? anything else.
QString sequence(const SimDeviceModel &d) {
    // A report whose send failed is missing from the list, which lets a test tell a failed send
    // from a lost answer: for packet 3 the first gives SDD, the second SDDD.
    QString s;
    for (const HidReport &r : d.received) {
        switch (classifyReport(r)) {
            case SimReportKind::UpgradeStart:
                s += 'S';
                break;
            case SimReportKind::UpgradeData:
                // Full packets and the remainder share one report kind, so only the length byte
                // tells them apart: 248 gives D, the 8 left over from 1000 bytes gives R.
                s += r[6] == kUpgradePacketSize ? 'D' : 'R';
                break;
            case SimReportKind::UpgradeFinish:
                s += 'F';
                break;
            default:
                s += '?';
        }
    }
    return s;
}

// Both ends are included, and the total is cut to its low byte on return. For the finish report A5
// + 5A + 21 + 40 is 0x160, hence its checksum 60.
quint8 sum(const HidReport &r, int from, int to) {
    quint32 s = 0;
    for (int i = from; i <= to; ++i)
        s += r[i];
    return quint8(s);
}

// Checks the padding through to the end of the report, so from has to be the byte after the
// checksum.
bool zerosFrom(const HidReport &r, int from) {
    return std::all_of(r.begin() + from, r.end(), [](quint8 b) { return b == 0; });
}

// The store starts out empty, so a test that wants a transfer must call store.replace() before
// run(). With two separate panes a test can see which one a line went to.
struct UpgradeBench : DeviceBench {
    using DeviceBench::DeviceBench;
    PackageStore store;
    RecordingLogPane scanPane;
    RecordingProgress progress;
    OpStatus run() { return upgradeDevices(session, store, pane, scanPane, progress); }
};

// Holds for a package of four full packets and a remainder only; other sizes need their own list.
QStringList cleanLines() {
    return {kOk, kOk, kOk, kOk, kRemOk, kUpgraded};
}

}  // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Each transfer test builds its own
// bench, so no device or store state passes from one row to the next.
class TestUpgrade : public QObject {
    Q_OBJECT

private slots:
    void framesOfAThousandBytes();
    void startCommand_data();
    void startCommand();
    void sizeEchoRule_data();
    void sizeEchoRule();
    void answers_data();
    void answers();
    void outcomeDetail_data();
    void outcomeDetail();
    void wholePacketsGetFinishAndVerdict();
    void everyInterfaceGetsItsOwnVerdict();
    void unplugEndsThatInterface_data();
    void unplugEndsThatInterface();
    void nothingToSendIsRefused();
    void unansweredStartRestarts_data();
    void unansweredStartRestarts();
    void importDuringTransferIsRefused();
    void noDeviceGuard();
};

void TestUpgrade::framesOfAThousandBytes() {
    UpgradeBench b;
    const QByteArray pkg = makePackage(1000);
    QVERIFY(b.store.replace(pkg));
    QCOMPARE(b.run(), OpStatus::Succeeded);

    const SimDeviceModel &d = b.sim.device(0);
    QCOMPARE(sequence(d), QStringLiteral("SDDDDRF"));
    for (int i = 0; i < 4; ++i) {
        // Index 0 holds the start report, so packet i sits at 1 + i.
        const HidReport &r = d.received[1 + i];
        QCOMPARE(r[0], quint8(0));
        QCOMPARE(hex(r, 1, 6), QStringLiteral("A5 5A 21 30 00 F8"));
        // The data fills bytes 7 to 254, which puts the checksum at 255. Byte 0 stays out of the
        // sum.
        QVERIFY(QByteArray(reinterpret_cast<const char *>(r.data()) + 7, 248) ==
                pkg.mid(i * 248, 248));
        QCOMPARE(r[255], sum(r, 1, 254));
        QCOMPARE(r[256], quint8(0));
    }
    const HidReport &rem = d.received[5];
    QCOMPARE(hex(rem, 1, 6), QStringLiteral("A5 5A 21 30 00 08"));
    QVERIFY(QByteArray(reinterpret_cast<const char *>(rem.data()) + 7, 8) == pkg.mid(992));
    // The checksum follows the data directly instead of staying at byte 255: 8 data bytes fill 7
    // to 14, so it sits at 15 and the padding begins at 16.
    QCOMPARE(rem[15], sum(rem, 1, 14));
    QVERIFY(zerosFrom(rem, 16));
    const HidReport &fin = d.received[6];
    QCOMPARE(hex(fin, 0, 8), QStringLiteral("00 A5 5A 21 40 00 00 60"));
    QVERIFY(zerosFrom(fin, 8));

    QVERIFY(d.upgrade.image == pkg);
    // Full packet i, counted from 0, shows i x 248 x 100 / 1000 rounded down: 0, 24.8, 49.6 and
    // 74.4 become 0, 24, 49 and 74. The accepted remainder brings 100, before the finish report
    // goes out.
    QCOMPARE(b.progress.values, QList<int>({0, 24, 49, 74, 100}));
    QCOMPARE(b.pane.lines, cleanLines());
    QCOMPARE(b.boxes(), QStringList{kAboutBox});
    QCOMPARE(b.op.boxes[0].kind, Operator::BoxKind::About);
    // One wait of 50 for each of the seven reports in SDDDDRF.
    QCOMPARE(b.pacer.waits, QList<int>({50, 50, 50, 50, 50, 50, 50}));
    QCOMPARE(b.eventRuns, 4);  // before each full packet, not before the remainder
    QVERIFY(b.scanPane.lines.isEmpty());
    QVERIFY(!b.store.locked());
}

void TestUpgrade::startCommand_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("bytes");  // 1..11
    QTest::addColumn<QString>("sent");
    // 74,565 is 0x12345 and goes out low byte first as 45 23 01 00, after a length byte of 4. The
    // bytes before the checksum add up to 0x19D, which leaves 9D.
    QTest::newRow("74,565 bytes") << 74565
                                  << QStringLiteral("A5 5A 21 10 00 04 45 23 01 00 9D")
                                  // 74,565 = 300 x 248 + 165
                                  << (QStringLiteral("S") + QString(300, 'D') +
                                      QStringLiteral("RF"));
}

void TestUpgrade::startCommand() {
    QFETCH(int, size);
    QFETCH(QString, bytes);
    QFETCH(QString, sent);
    UpgradeBench b;
    if (size > 0)
        QVERIFY(b.store.replace(makePackage(size)));
    b.run();
    const SimDeviceModel &d = b.sim.device(0);
    // QCOMPARE leaves the test on a mismatch, so once this passes received[0] is sure to exist
    // below.
    QCOMPARE(sequence(d), sent);
    QCOMPARE(hex(d.received[0], 1, 11), bytes);
    QCOMPARE(d.received[0][0], quint8(0));
    QVERIFY(zerosFrom(d.received[0], 12));
    if (size == 0) {
        // Nothing to send, nothing to finish, nothing to report.
        QVERIFY(b.pane.lines.isEmpty());
        QVERIFY(b.op.boxes.isEmpty());
    } else {
        QVERIFY(d.upgrade.image == b.store.image().data);
    }
}

void TestUpgrade::sizeEchoRule_data() {
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QString>("echo");  // bytes 7..10
    QTest::addColumn<bool>("accepted");
    // Byte 7 + i is held against size >> (8 x i), and a single match is enough. For 1000 the four
    // values are 1000, 3, 0 and 0, so byte 7 can never match, while 03 in byte 8 or 00 in byte 9
    // or 10 is accepted.
    QTest::newRow("exact echo") << 1000u << "E8 03 00 00" << true;
    QTest::newRow("wrong low bytes, byte 10 = 00") << 1000u << "11 22 33 00" << true;
    QTest::newRow("all wrong") << 1000u << "01 02 03 04" << false;
    QTest::newRow("only byte 8 matches") << 1000u << "FF 03 FF FF" << true;
    // Each byte is compared with the whole shifted value: 0x12345 >> 8 is
    // 0x123, which no byte can equal, even though its low byte 0x23 is echoed.
    QTest::newRow("74,565: low bits of size>>8 are not enough") << 74565u << "00 23 00 FF" << false;
    QTest::newRow("74,565: byte 9 = 01 is enough") << 74565u << "00 00 01 FF" << true;
    // 200 fits in one byte, so byte 7 can match here: 0xC8 is 200. The other shifted values are 0,
    // which FF does not equal.
    QTest::newRow("size below 256 by byte 7") << 200u << "C8 FF FF FF" << true;
    // 16,777,216 shifts to 16777216, 65536, 256 and 1. The first three are too large for a byte,
    // so byte 10 alone decides.
    QTest::newRow("16 MiB needs byte 10 = 01") << 16777216u << "00 00 00 00" << false;
    QTest::newRow("16 MiB exact echo") << 16777216u << "00 00 00 01" << true;
    QTest::newRow("size 0, echo 0") << 0u << "00 00 00 00" << true;
}

void TestUpgrade::sizeEchoRule() {
    QFETCH(quint32, size);
    QFETCH(QString, echo);
    QFETCH(bool, accepted);
    HidReport answer = makeReport();
    const QByteArray bytes = QByteArray::fromHex(echo.toLatin1());
    for (int i = 0; i < 4; ++i)
        answer[7 + i] = quint8(bytes[i]);
    QCOMPARE(sizeEchoAccepted(answer, size), accepted);
}

void TestUpgrade::answers_data() {
    // In the rows, fault() takes a report kind, which report of that kind is meant, and the answer
    // bytes to change as {index, value} pairs. The two flags after them make the send fail or keep
    // the answer from coming.
    QTest::addColumn<SimFault>("f");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<OpStatus>("status");

    using K = SimReportKind;
    const QList<int> full{0, 24, 49, 74, 100};
    const QList<int> fourFull{0, 24, 49, 74};
    const QStringList fourOk{kOk, kOk, kOk, kOk};
    const QStringList none;

    QTest::newRow("clean") << SimFault{} << "SDDDDRF" << cleanLines() << full
                           << QStringList{kAboutBox} << OpStatus::Succeeded;
    // A refused packet keeps the device's verdict in the log and its box, but
    // the upgrade fails (outcomeDetail below).
    QTest::newRow("packet 2 refused with status 2")
        << fault(K::UpgradeData, 2, {{7, 2}}) << "SDDDDRF"
        << QStringList{kOk, kRefused, kOk, kOk, kRemOk, kUpgraded} << QList<int>{0, 0, 49, 74, 100}
        << QStringList{kAboutBox} << OpStatus::Failed;
    // The remainder counts as the fifth data report. Its refusal shows 0 where 100 would stand,
    // and the finish report still goes out.
    QTest::newRow("remainder refused, still finished")
        << fault(K::UpgradeData, 5, {{7, 0}}) << "SDDDDRF"
        << QStringList{kOk, kOk, kOk, kOk, kRemRefused, kUpgraded} << QList<int>{0, 24, 49, 74, 0}
        << QStringList{kAboutBox} << OpStatus::Failed;
    // A verdict in anything but a finish answer is none.
    QTest::newRow("finish header wrong, verdict not 0")
        << fault(K::UpgradeFinish, 1, {{1, 0x00}, {3, 0x20}, {4, 0x99}}) << "SDDDDRF"
        << (fourOk + QStringList{kRemOk, kNotUpgraded}) << QList<int>{0, 24, 49, 74, 100, 0}
        << QStringList{kFailBox} << OpStatus::Failed;
    // The 100 from the remainder is already on display when the verdict arrives, so a refusal
    // appends a 0 after it.
    QTest::newRow("verdict 0") << fault(K::UpgradeFinish, 1, {{7, 0}}) << "SDDDDRF"
                               << (fourOk + QStringList{kRemOk, kNotUpgraded})
                               << QList<int>{0, 24, 49, 74, 100, 0} << QStringList{kFailBox}
                               << OpStatus::Failed;
    // An answer that is not a data answer stops the interface at once: no line, progress value or
    // box for packet 2, so the returned status is the only sign.
    QTest::newRow("data answer 21 11 ends silently")
        << fault(K::UpgradeData, 2, {{4, 0x11}}) << "SDD" << QStringList{kOk} << QList<int>{0}
        << none << OpStatus::Failed;
    QTest::newRow("remainder answer header wrong ends silently")
        << fault(K::UpgradeData, 5, {{2, 0x00}}) << "SDDDDR" << fourOk << fourFull << none
        << OpStatus::Failed;
    // The report never reached the device, hence the empty sequence. The box for a lost interface
    // is not expected either, as no packet had gone out.
    QTest::newRow("start send fails")
        << fault(K::UpgradeStart, 1, {}, true) << "" << QStringList{"hand Error1"} << QList<int>{}
        << none << OpStatus::Failed;
    QTest::newRow("start answer header wrong ends silently")
        << fault(K::UpgradeStart, 1, {{4, 0x31}}) << "S" << none << QList<int>{} << none
        << OpStatus::Failed;
    // 01 02 03 04 matches none of the shifted values of 1000, so no data follows the start report.
    // The double space belongs to the expected line.
    QTest::newRow("size echo refused")
        << fault(K::UpgradeStart, 1, {{7, 1}, {8, 2}, {9, 3}, {10, 4}}) << "S"
        << QStringList{"hand  Error3"} << QList<int>{} << none << OpStatus::Failed;
    QTest::newRow("wrong size echo with byte 10 = 00 accepted")
        << fault(K::UpgradeStart, 1, {{7, 0x11}, {8, 0x22}, {9, 0x33}, {10, 0}}) << "SDDDDRF"
        << cleanLines() << full << QStringList{kAboutBox} << OpStatus::Succeeded;
    // The box counts accepted packets, not the one that failed: two of five is 40%. Packet 3 adds
    // no progress value.
    QTest::newRow("packet 3 send fails")
        << fault(K::UpgradeData, 3, {}, true) << "SDD" << QStringList{kOk, kOk, "SendData Error1"}
        << QList<int>{0, 24} << QStringList{lostBox(2, 40)} << OpStatus::Failed;
    QTest::newRow("packet 3 answer missing")
        << fault(K::UpgradeData, 3, {}, false, true) << "SDDD"
        << QStringList{kOk, kOk, "GetData Error2"} << QList<int>{0, 24}
        << QStringList{lostBox(2, 40)} << OpStatus::Failed;
    // The remainder's error lines carry the same prefix as its success line, which tells them from
    // those of a full packet.
    QTest::newRow("remainder send fails")
        << fault(K::UpgradeData, 5, {}, true) << "SDDDD"
        << (fourOk + QStringList{"余包SendData Error1"}) << fourFull << QStringList{lostBox(4, 80)}
        << OpStatus::Failed;
    QTest::newRow("remainder answer missing")
        << fault(K::UpgradeData, 5, {}, false, true) << "SDDDDR"
        << (fourOk + QStringList{"余包GetData Error2"}) << fourFull << QStringList{lostBox(4, 80)}
        << OpStatus::Failed;
    // All data was accepted and 100 shown, but there is no verdict to report, so neither a verdict
    // line nor a box appears and the operation fails.
    QTest::newRow("finish send fails")
        << fault(K::UpgradeFinish, 1, {}, true) << "SDDDDR" << (fourOk + QStringList{kRemOk})
        << full << none << OpStatus::Failed;
    QTest::newRow("finish answer missing")
        << fault(K::UpgradeFinish, 1, {}, false, true) << "SDDDDRF"
        << (fourOk + QStringList{kRemOk}) << full << none << OpStatus::Failed;
}

void TestUpgrade::answers() {
    QFETCH(SimFault, f);
    QFETCH(QString, sent);
    QFETCH(QStringList, lines);
    QFETCH(QList<int>, progress);
    QFETCH(QStringList, boxes);
    QFETCH(OpStatus, status);

    UpgradeBench b;
    b.sim.device(0).faults << f;
    QVERIFY(b.store.replace(makePackage(1000)));
    QCOMPARE(b.run(), status);
    QCOMPARE(sequence(b.sim.device(0)), sent);
    QCOMPARE(b.pane.lines, lines);
    QCOMPARE(b.progress.values, progress);
    // The path is known only once the bench exists, so the table carries a placeholder that is
    // filled in here.
    for (QString &box : boxes)
        box.replace(QStringLiteral("%PATH%"), b.sim.device(0).info.path);
    QCOMPARE(b.boxes(), boxes);
    QVERIFY(!b.store.locked());
}

void TestUpgrade::outcomeDetail_data() {
    QTest::addColumn<SimFault>("f");
    // DeviceResult is passed as an int because this file declares no metatype for it.
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("detail");

    using K = SimReportKind;
    QTest::newRow("clean") << SimFault{} << int(DeviceResult::Written) << "";
    QTest::newRow("one full packet refused")
        << fault(K::UpgradeData, 2, {{7, 2}}) << int(DeviceResult::Failed)
        << "1 of 5 packets refused";
    QTest::newRow("remainder refused") << fault(K::UpgradeData, 5, {{7, 0}})
                                       << int(DeviceResult::Failed) << "1 of 5 packets refused";
    // Zeroing each of the four header bytes in turn shows that every one of them is checked; the
    // verdict byte itself is left as the device set it.
    for (const int byte : {1, 2, 3, 4}) {
        QTest::addRow("finish header byte %d wrong", byte)
            << fault(K::UpgradeFinish, 1, {{byte, 0x00}}) << int(DeviceResult::Failed)
            << "finish answer not recognised";
    }
    // A recognised answer with verdict 0 counts as Refused, whereas an unrecognised one counts as
    // Failed with a detail text.
    QTest::newRow("finish verdict 0")
        << fault(K::UpgradeFinish, 1, {{7, 0}}) << int(DeviceResult::Refused) << "";
}

// What the CLI, the station and the record are told about the device.
void TestUpgrade::outcomeDetail() {
    QFETCH(SimFault, f);
    QFETCH(int, result);
    QFETCH(QString, detail);

    UpgradeBench b;
    b.sim.device(0).faults << f;
    QVERIFY(b.store.replace(makePackage(1000)));
    b.run();
    QCOMPARE(b.session.outcomes.devices().size(), 1);
    // The size check above guards first(), which needs a list that is not empty.
    const DeviceOutcome &d = b.session.outcomes.devices().first();
    QCOMPARE(int(d.result), result);
    QCOMPARE(d.detail, detail);
}

void TestUpgrade::wholePacketsGetFinishAndVerdict() {
    UpgradeBench b;
    // 496 is exactly 2 x 248, so no remainder report may appear. Packet 1, counted from 0, shows
    // 248 x 100 / 496 = 50.
    const QByteArray pkg = makePackage(496);
    QVERIFY(b.store.replace(pkg));
    QCOMPARE(b.run(), OpStatus::Succeeded);
    QCOMPARE(sequence(b.sim.device(0)), QStringLiteral("SDDF"));
    QVERIFY(b.sim.device(0).upgrade.image == pkg);
    QCOMPARE(b.pane.lines, QStringList({kOk, kOk, kUpgraded}));
    QCOMPARE(b.progress.values, QList<int>({0, 50, 100}));
    QCOMPARE(b.boxes(), QStringList{kAboutBox});
}

void TestUpgrade::everyInterfaceGetsItsOwnVerdict() {
    UpgradeBench b(
        {QStringLiteral("SDK_USB"), QStringLiteral("FlashBoot"), QStringLiteral("SDK_USB_ID")});
    // The fault changes only the answer to the finish report, which is why this device still holds
    // the complete image below.
    b.sim.device(2).faults << fault(SimReportKind::UpgradeFinish, 1, {{7, 0}});
    const QByteArray pkg = makePackage(1000);
    QVERIFY(b.store.replace(pkg));
    // One refused interface fails the whole operation, even though the first one succeeded.
    QCOMPARE(b.run(), OpStatus::Failed);
    QCOMPARE(sequence(b.sim.device(0)), QStringLiteral("SDDDDRF"));
    QVERIFY(b.sim.device(1).received.isEmpty());
    QCOMPARE(sequence(b.sim.device(2)), QStringLiteral("SDDDDRF"));
    QVERIFY(b.sim.device(0).upgrade.image == pkg);
    QVERIFY(b.sim.device(2).upgrade.image == pkg);
    const QStringList second{kOk, kOk, kOk, kOk, kRemOk, kNotUpgraded};
    QCOMPARE(b.pane.lines, cleanLines() + second);
    // The FlashBoot note goes to the first tab's pane, not the upgrade's.
    QCOMPARE(b.scanPane.lines, QStringList{QStringLiteral("GetData Erro2646")});
    QCOMPARE(b.boxes(), QStringList({kAboutBox, kFailBox}));
}

void TestUpgrade::unplugEndsThatInterface_data() {
    QTest::addColumn<bool>("pullDuringEvents");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("lost");
    // Pulled while events run before packet 3: packet 3 cannot go out.
    QTest::newRow("pulled between packets")
        << true << "SDD" << QStringList{kOk, kOk, QStringLiteral("SendData Error1")}
        << lostBox(2, 40);
    // Gone right after packet 2 went out: its answer never comes.
    QTest::newRow("gone before an answer")
        << false << "SDD" << QStringList{kOk, QStringLiteral("GetData Error2")} << lostBox(1, 20);
}

void TestUpgrade::unplugEndsThatInterface() {
    QFETCH(bool, pullDuringEvents);
    QFETCH(QString, sent);
    QFETCH(QStringList, lines);
    QFETCH(QString, lost);

    UpgradeBench b({QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB")});
    if (pullDuringEvents) {
        b.duringEvents = [&b] {
            // Events run before each full packet, so the third run falls between packets 2 and 3.
            // The count goes on across devices, so the second device's runs, 4 to 7, do not
            // trigger this again.
            if (b.eventRuns == 3)
                b.sim.device(0).setPresent(false);
        };
    } else {
        // The third report is packet 2, after the start report and packet 1.
        b.sim.device(0).unplugAfterReports = 3;
    }
    const QByteArray pkg = makePackage(1000);
    QVERIFY(b.store.replace(pkg));
    QCOMPARE(b.run(), OpStatus::Failed);
    QCOMPARE(sequence(b.sim.device(0)), sent);
    // The other device is upgraded as usual.
    QCOMPARE(sequence(b.sim.device(1)), QStringLiteral("SDDDDRF"));
    QVERIFY(b.sim.device(1).upgrade.image == pkg);
    // Both devices write to the same pane in turn, so the second one's clean lines follow directly
    // on the error line.
    QCOMPARE(b.pane.lines, lines + cleanLines());
    // The operator learns which interface stopped where.
    QCOMPARE(b.boxes(),
             (QStringList{lost.replace(QStringLiteral("%PATH%"), b.sim.device(0).info.path),
                          kAboutBox}));
}

void TestUpgrade::nothingToSendIsRefused() {
    // After a refused import the store holds nothing: no start report
    // announcing a size of 0 goes out.
    UpgradeBench b({QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB")});
    // The store was never filled. A single box for two devices shows that the check is made once,
    // before any interface is opened to reports.
    QCOMPARE(b.run(), OpStatus::Failed);
    QVERIFY(b.sim.device(0).received.isEmpty());
    QVERIFY(b.sim.device(1).received.isEmpty());
    QCOMPARE(b.boxes(), QStringList{QStringLiteral(
                            "warning|No valid package is loaded; import a package first. Nothing "
                            "was sent.")});
    QVERIFY(!b.store.locked());
}

void TestUpgrade::unansweredStartRestarts_data() {
    QTest::addColumn<int>("silentStarts");  // 0 = every one
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<int>>("waits");
    QTest::addColumn<OpStatus>("status");

    // The 1000 waits come after the 50s because a restart runs nested: the outer attempt waits
    // only when the inner one has returned. One lost answer gives 50, the seven waits of the full
    // transfer, then 1000.
    const QList<int> transfer{50, 50, 50, 50, 50, 50, 50};
    QTest::newRow("first start answer lost")
        << 1 << "SSDDDDRF" << cleanLines() << (QList<int>{50} + transfer + QList<int>{1000})
        << OpStatus::Succeeded;
    // Four starts are the first attempt and three restarts. Each start waits 50, then the three
    // restarts unwind with 1000 each.
    QTest::newRow("never answered: bounded")
        << 0 << "SSSS" << QStringList{QString::fromLatin1(kRestartLimitLine)}
        << QList<int>{50, 50, 50, 50, 1000, 1000, 1000} << OpStatus::Failed;
}

void TestUpgrade::unansweredStartRestarts() {
    QFETCH(int, silentStarts);
    QFETCH(QString, sent);
    QFETCH(QStringList, lines);
    QFETCH(QList<int>, waits);
    QFETCH(OpStatus, status);

    UpgradeBench b;
    b.sim.device(0).faults << fault(SimReportKind::UpgradeStart, silentStarts, {}, false, true);
    QVERIFY(b.store.replace(makePackage(1000)));
    QCOMPARE(b.run(), status);
    QCOMPARE(sequence(b.sim.device(0)), sent);
    QCOMPARE(b.pane.lines, lines);
    QCOMPARE(b.pacer.waits, waits);
    // The depth has to be back at 0 after success and after the limit, or a later operation would
    // begin with part of its restarts used up.
    QCOMPARE(b.session.restartDepth(), 0);
    QVERIFY(!b.store.locked());
}

void TestUpgrade::importDuringTransferIsRefused() {
    QTemporaryDir dir;
    const QString other = dir.filePath(QStringLiteral("other.ZKA"));
    QVERIFY(writeBytes(other, makePackage(700)));

    UpgradeBench b;
    const QByteArray pkg = makePackage(1000);
    QVERIFY(b.store.replace(pkg));
    QList<PackageStatus> attempts;
    RecordingLogPane importPane;
    // Runs before each of the four full packets. Both the import and clear() have to leave the
    // locked store as it is, or the rest of the packets would carry other data.
    b.duringEvents = [&] {
        attempts << importPackageFile(b.store, b.op, importPane, other);
        b.store.clear();
    };
    QCOMPARE(b.run(), OpStatus::Succeeded);
    QCOMPARE(attempts, QList<PackageStatus>({PackageStatus::Busy, PackageStatus::Busy,
                                             PackageStatus::Busy, PackageStatus::Busy}));
    QVERIFY(b.sim.device(0).upgrade.image == pkg);
    QVERIFY(b.store.image().data == pkg);
    QVERIFY(importPane.lines.isEmpty());

    // Once the transfer is over the import goes through.
    QCOMPARE(importPackageFile(b.store, b.op, importPane, other), PackageStatus::Valid);
    // The lock was released at the end of run(), so the 700-byte file now replaces the package.
    QCOMPARE(b.store.image().size(), 700u);
}

void TestUpgrade::noDeviceGuard() {
    UpgradeBench b;
    // The simulated device is still there; only the link reports none. The guard has to stop the
    // operation before any report is sent, although a valid package is loaded.
    b.link.presence = Presence{};
    QVERIFY(b.store.replace(makePackage(1000)));
    QCOMPARE(b.run(), OpStatus::NoDevice);
    QVERIFY(b.sim.device(0).received.isEmpty());
    QCOMPARE(b.pane.lines, QStringList{QStringLiteral("No USB Device is linked!")});
    QCOMPARE(b.boxes(), QStringList{QStringLiteral("Warning|No USB Device is linked!")});
}

// Runs the tests without a GUI application. The moc file has to be included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
