// The shared device loop as the BT MAC write drives it against the simulated
// device: the handshake answer rules, every failure of writeToDevices, the
// restart path and its bound, and the one-operation-at-a-time gate.
#include "hid/access.h"
#include "protocol/parameters.h"
#include "protocolbench.h"

#include <QtTest>

using namespace velquist;

namespace {

// This address makes the sums easy to follow: its last byte 66 counts up to 67 and 68 in the tests
// below, and logLine() starts from the checksum of this same frame.
const QString kAddress = QStringLiteral("11-22-33-44-55-66");
// The address after one increment. The field gets it back without dashes, so a comparison with a
// dashed text would fail.
const QString kNext = QStringLiteral("112233445567");
// Twelve bytes follow 0x: the six address bytes, the frame's checksum C8 and five of the zeros
// behind it.
const QString kLogLine = QStringLiteral("写BT MAC->: 0x11-22-33-44-55-66-C8-00-00-00-00-00");
const QString kWritten = QStringLiteral("烧写成功！！！");
const QString kNotWritten = QStringLiteral("烧写失败！！！");
// The part before the bar is lower case here, while the other boxes in these tests start with
// "Warning". The comparison is case-sensitive, so the two must not be unified.
const QString kNoProtocolBox = QStringLiteral("warning|没有相关协议请使用新SDK");

// The kinds of report a device took, in order: H handshake, W write, N other.
QString kinds(const SimDeviceModel &d) {
    QString out;
    for (const HidReport &r : d.received) {
        // The letter comes from the report's own bytes, not from what the session says it sent.
        // HHW reads as a handshake, a second handshake and a write; a report whose sending failed
        // is not in the list, so such a device can yield an empty string.
        const SimReportKind k = classifyReport(r);
        out += k == SimReportKind::Handshake ? QLatin1Char('H')
               : k == SimReportKind::Write   ? QLatin1Char('W')
                                             : QLatin1Char('N');
    }
    return out;
}

// What a window slot does: pass the gate or refuse.
bool click(SimBench &b, const std::function<void()> &operation) {
    // The scope holds the gate until this function returns, so the operation has to run inside it.
    // The result tells whether the gate was passed, not whether the operation succeeded.
    DeviceSession::Scope scope(b.session);
    if (!scope.began())
        return false;
    operation();
    return true;
}

}  // namespace

// Each test builds its own SimBench, puts faults on its devices, runs an operation and then
// compares what the pane, the boxes and the devices recorded. The slots ending in _data feed the
// slot of the same name, so a new column must be added there and fetched in the test.
class TestDeviceSession : public QObject {
    Q_OBJECT

private slots:
    void handshakeAnswer_data();
    void handshakeAnswer();
    void deviceLoopFailures_data();
    void deviceLoopFailures();
    void typedAddressGoesToEveryDeviceWithoutIncrement();
    void noDeviceLinked();
    void deviceWithoutAccessIsNamed();
    void noUsableInterface();
    void unreadHandshakeRunsTheOperationAgain();
    void silentDeviceStopsAtTheRestartBound();
    void severalSilentDevicesShareOneRestartBudget();
    void secondOperationIsRefusedWhileOneRuns_data();
    void secondOperationIsRefusedWhileOneRuns();
};

void TestDeviceSession::handshakeAnswer_data() {
    QTest::addColumn<QString>("fault");  // overrides of the sim's answer 'O' 'K', status 01 00 00
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("passes");

    const QStringList none;
    // Answer byte 7 carries 'O' and byte 8 'K'. One of the two is enough to pass, so clearing a
    // single byte must still lead to a write.
    QTest::newRow("'O' only") << "handshake:8=00" << QStringList{kWritten} << none << true;
    QTest::newRow("'K' only") << "handshake:7=00" << QStringList{kWritten} << none << true;
    QTest::newRow("neither 'O' nor 'K'")
        << "handshake:7=00 8=00" << QStringList{"hand  Error3"} << none << false;
    // Bytes 13 to 15 are the status. Of the combinations here, 00 00 05 alone is refused: a
    // nonzero third byte counts against the device when the two before it are zero, so 01 00 05
    // and 00 01 05 both pass.
    QTest::newRow("status 00 00 00") << "handshake:13=00" << QStringList{kWritten} << none << true;
    QTest::newRow("status 00 00 05")
        << "handshake:13=00 15=05" << QStringList{"hand  Error4"} << none << false;
    QTest::newRow("status 01 00 05") << "handshake:15=05" << QStringList{kWritten} << none << true;
    QTest::newRow("status 00 01 05")
        << "handshake:13=00 14=01 15=05" << QStringList{kWritten} << none << true;
    // A wrong byte among 1 to 4 is another kind of failure than a refused answer: it raises the
    // box and writes no error line to the log.
    QTest::newRow("header A5 5A 20 10")
        << "handshake:4=10" << none << QStringList{kNoProtocolBox} << false;
    QTest::newRow("header 00 5A 20 11")
        << "handshake:1=00" << none << QStringList{kNoProtocolBox} << false;
    QTest::newRow("parameter channel 21")
        << "handshake:3=21" << none << QStringList{kNoProtocolBox} << false;
}

void TestDeviceSession::handshakeAnswer() {
    QFETCH(QString, fault);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, boxes);
    QFETCH(bool, passes);

    SimBench b;
    b.sim.device(0).faults << parseFault(fault);
    ValueField field(kAddress);
    ValueToggle increment(true);
    const OpStatus status = writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment);

    // The log line is expected in the failing rows too, since it is written before the handshake
    // is judged.
    QCOMPARE(b.pane.lines, QStringList{kLogLine} + lines);
    QCOMPARE(b.boxes(), boxes);
    QCOMPARE(kinds(b.sim.device(0)), passes ? QStringLiteral("HW") : QStringLiteral("H"));
    QCOMPARE(status, passes ? OpStatus::Succeeded : OpStatus::Failed);
    // The field moves on when the write went through; after a failed handshake no device has seen
    // the address, so it stays as typed, dashes included.
    QCOMPARE(field.value, passes ? kNext : kAddress);
}

// The operation's log line for the address 11-22-33-44-55-<last>.
QString logLine(const QString &last) {
    // 0x64 is the low byte of the frame's sum for the last byte 66, and other last bytes shift it
    // by their distance from 66. The checksum is that sum doubled: 66 gives 2 * 0x64 = C8, 67
    // gives 2 * 0x65 = CA.
    const int sum = 0x64 + last.toInt(nullptr, 16) - 0x66;
    return QStringLiteral("写BT MAC->: 0x11-22-33-44-55-%1-%2-00-00-00-00-00")
        .arg(last)
        .arg(QString::number((2 * sum) & 0xFF, 16).toUpper());
}

// The last address byte of every BT MAC frame the device took, in order.
QString addressesTaken(const SimDeviceModel &d) {
    QStringList out;
    for (const HidReport &r : d.received) {
        // The address fills bytes 13 to 18, so byte 18 is its last. It is enough to tell the
        // addresses apart here, where the first five bytes stay the same.
        if (classifyReport(r) == SimReportKind::Write)
            out << QString::number(r[18], 16).toUpper();
    }
    return out.join(QLatin1Char(' '));
}

void TestDeviceSession::deviceLoopFailures_data() {
    // Both devices stand in the same run, and the fault sits on one of them. Together the columns
    // state the address rule: an address which may have reached a device is spent, one that surely
    // did not is offered again.
    QTest::addColumn<int>("faulty");  // which of the two devices
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("first");  // what each device took
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("firstAddresses");  // the address each was sent
    QTest::addColumn<QString>("secondAddresses");
    QTest::addColumn<QString>("outcomes");  // per device
    QTest::addColumn<QString>("field");     // the next unused address

    const QStringList none;
    const QString l66 = logLine("66"), l67 = logLine("67");
    // The report never reaches the first device, so its column is empty. Address 66 is still
    // unused and goes to the second device, and the field ends at 67.
    QTest::newRow("handshake not sent: next device takes the address")
        << 0 << "handshake:send" << QStringList{l66, "hand Error1", kWritten} << none << ""
        << "HW"
        << ""
        << "66"
        << "failed written"
        << "112233445567";
    // Unlike the refusals below, a wrong header stops the loop: the second device is not even
    // asked, has no outcome, and the field keeps the typed text.
    QTest::newRow("wrong handshake header: operation ends")
        << 0 << "handshake:4=10" << QStringList{l66} << QStringList{kNoProtocolBox} << "H"
        << ""
        << ""
        << ""
        << "failed" << kAddress;
    QTest::newRow("no 'O'/'K': next device")
        << 0 << "handshake:7=00 8=00" << QStringList{l66, "hand  Error3", kWritten} << none << "H"
        << "HW"
        << ""
        << "66"
        << "failed written"
        << "112233445567";
    QTest::newRow("status refused: next device")
        << 0 << "handshake:13=00 15=05" << QStringList{l66, "hand  Error4", kWritten} << none << "H"
        << "HW"
        << ""
        << "66"
        << "failed written"
        << "112233445567";
    // The handshake passed but the write frame was not delivered, hence H without W. 66 stays free
    // for the second device, and no new log line appears because the address did not change.
    QTest::newRow("command not sent: the address goes to the next device")
        << 0 << "write:send" << QStringList{l66, "SendData Error1", kWritten} << none << "H"
        << "HW"
        << ""
        << "66"
        << "failed written"
        << "112233445567";
    // Here the frame did arrive and its answer is what is missing. 66 counts as spent, the second
    // device gets 67 with a log line of its own, and the field moves to 68 although one device
    // alone is reported as written.
    QTest::newRow("answer lost: the address may be in the device, never reused")
        << 0 << "write:receive" << QStringList{l66, "GetData Error2", l67, kWritten} << none << "HW"
        << "HW"
        << "66"
        << "67"
        << "failed written"
        << "112233445568";
    // The frame went out before the loop ended, so 66 is spent and the field shows 67 even though
    // no device counts as written.
    QTest::newRow("answer header A5 5A 20 30: ends without a word")
        << 0 << "write:4=30" << QStringList{l66} << none << "HW"
        << ""
        << "66"
        << ""
        << "failed"
        << "112233445567";
    // A refusal is a clear answer that the address was not stored, so both devices are sent 66 and
    // the field advances by one step, to 67.
    QTest::newRow("first refused: the second takes its address")
        << 0 << "write:13=01" << QStringList{l66, kNotWritten, kWritten} << none << "HW"
        << "HW"
        << "66"
        << "66"
        << "refused written"
        << "112233445567";
    // The second device refuses 67, which makes 67 the next unused address again; the field must
    // not run on to 68.
    QTest::newRow("first written, second refused")
        << 1 << "write:13=01" << QStringList{l66, kWritten, l67, kNotWritten} << none << "HW"
        << "HW"
        << "66"
        << "67"
        << "written refused"
        << "112233445567";
    // An empty fault adds nothing to the bench, so the device number in this row has no effect.
    QTest::newRow("both written, each its own address")
        << 1 << "" << QStringList{l66, kWritten, l67, kWritten} << none << "HW"
        << "HW"
        << "66"
        << "67"
        << "written written"
        << "112233445568";
    // There is no log line for 67: after the first device the new address is logged once the next
    // handshake has passed, and this one is refused.
    QTest::newRow("second refuses the handshake after the first wrote")
        << 1 << "handshake:13=00 15=05" << QStringList{l66, kWritten, "hand  Error4"} << none
        << "HW"
        << "H"
        << "66"
        << ""
        << "written failed"
        << "112233445567";
}

QString outcomeNames(const DeviceSession &s) {
    QStringList out;
    // One name per device that has an outcome, in the order of the list. A device the loop did not
    // reach is absent, which is why an ended operation yields a single word.
    for (const DeviceOutcome &d : s.outcomes.devices())
        out << deviceResultName(d.result);
    return out.join(QLatin1Char(' '));
}

void TestDeviceSession::deviceLoopFailures() {
    QFETCH(int, faulty);
    QFETCH(QString, fault);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, boxes);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, firstAddresses);
    QFETCH(QString, secondAddresses);
    QFETCH(QString, outcomes);
    QFETCH(QString, field);

    SimBench b(2);
    if (!fault.isEmpty())
        b.sim.device(faulty).faults << parseFault(fault);
    ValueField address(kAddress);
    ValueToggle increment(true);
    const OpStatus status = writeMacAddress(b.session, b.pane, MacKind::Bt, address, increment);

    QCOMPARE(b.pane.lines, lines);
    QCOMPARE(b.boxes(), boxes);
    QCOMPARE(kinds(b.sim.device(0)), first);
    QCOMPARE(kinds(b.sim.device(1)), second);
    QCOMPARE(addressesTaken(b.sim.device(0)), firstAddresses);
    QCOMPARE(addressesTaken(b.sim.device(1)), secondAddresses);
    QCOMPARE(outcomeNames(b.session), outcomes);
    // One failed or refused device is enough to make the whole operation Failed, even when the
    // other was written.
    QCOMPARE(status, outcomes == "written written" ? OpStatus::Succeeded : OpStatus::Failed);
    QCOMPARE(address.value, field);
    // None of these faults may lead to a restart. That path belongs to an unread handshake answer;
    // a lost answer to a write must not repeat the operation, since the address may already be
    // stored.
    QCOMPARE(b.eventRuns, 0);
}

void TestDeviceSession::typedAddressGoesToEveryDeviceWithoutIncrement() {
    SimBench b(3);
    ValueField address(kAddress);
    ValueToggle increment(false);
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, address, increment),
             OpStatus::Succeeded);
    for (int d = 0; d < 3; ++d)
        QCOMPARE(addressesTaken(b.sim.device(d)), QStringLiteral("66"));
    // With the increment off the address does not change between devices, so it is logged once and
    // followed by one result line per device.
    QCOMPARE(b.pane.lines, (QStringList{logLine("66"), kWritten, kWritten, kWritten}));
    QCOMPARE(address.value, kAddress);
}

// A node the user may not open is not "no device": the guard names it, with
// its reason and the fix, in the log and in the box; a device that is fine
// beside it is neither named nor keeps the operation from running.
void TestDeviceSession::deviceWithoutAccessIsNamed() {
    SimBench b(QStringList{QStringLiteral("SDK_USB"), QStringLiteral("keyboard")},
               SimBench::Presence::Probed);
    b.device(0).noAccess = true;
    b.device(1).noAccess = true;  // not a matching interface: never named
    // The presence is a stored result, so it has to be probed again after the access flags change;
    // otherwise the guard would judge the state from before.
    b.link.presence = b.link.probePresence();
    QVERIFY(!b.link.presence.any());
    ValueField field(kAddress);
    ValueToggle increment(false);
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment), OpStatus::NoDevice);
    const QString named =
        QStringLiteral("No access to %1 (Permission denied).").arg(b.device(0).info.path);
    QCOMPARE(b.pane.lines, (QStringList{"No USB Device is linked!", named, accessFixText()}));
    QCOMPARE(b.boxes(),
             QStringList{"Warning|No USB Device is linked!\n" + named + "\n" + accessFixText()});
    QVERIFY(b.device(0).received.isEmpty());

    // Once it may be opened, the same operation writes it.
    b.device(0).noAccess = false;
    // The pane keeps its lines between operations, and the comparison below expects those of the
    // second run alone. The keyboard is still closed to the user, which must not hold up the
    // write.
    b.pane.lines.clear();
    b.link.presence = b.link.probePresence();
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment),
             OpStatus::Succeeded);
    QCOMPARE(b.pane.lines, (QStringList{kLogLine, kWritten}));
}

void TestDeviceSession::noDeviceLinked() {
    SimBench b;
    // A default Presence reports nothing linked, although the simulated device is still there.
    // That it receives nothing shows that the guard stops the operation before any device is
    // opened.
    b.link.presence = Presence();
    ValueField field(kAddress);
    ValueToggle increment(true);
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment), OpStatus::NoDevice);
    QCOMPARE(b.pane.lines, QStringList{"No USB Device is linked!"});
    QCOMPARE(b.boxes(), QStringList{"Warning|No USB Device is linked!"});
    QVERIFY(b.sim.device(0).received.isEmpty());
    QCOMPARE(field.value, kAddress);

    // The FlashBoot flag alone lets the operation go on.
    b.pane.lines.clear();
    b.link.presence.flashBootLinked = true;
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment),
             OpStatus::Succeeded);
    QCOMPARE(b.pane.lines, (QStringList{kLogLine, kWritten}));
}

void TestDeviceSession::noUsableInterface() {
    // The log line shows that the guard let the operation start; NoDevice then comes from the
    // loop, which finds no interface it may use. There is no box in this case.
    SimBench b(0);
    b.sim.addDevice(QStringLiteral("keyboard"));
    ValueField field(kAddress);
    ValueToggle increment(true);
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment), OpStatus::NoDevice);
    QCOMPARE(b.pane.lines, QStringList{kLogLine});
    QVERIFY(b.op.boxes.isEmpty());
    QVERIFY(b.sim.device(0).received.isEmpty());
    QCOMPARE(field.value, kAddress);
}

void TestDeviceSession::unreadHandshakeRunsTheOperationAgain() {
    SimBench b(2);
    // "#1" limits the fault to the first handshake, so the repeat in the nested run is answered.
    b.sim.device(0).faults << parseFault("handshake#1:receive");
    ValueField field(kAddress);
    ValueToggle increment(true);
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment),
             OpStatus::Succeeded);

    // The nested run retries the first device and writes both, each with its
    // own address; the outer run then finds nothing left to do.
    QCOMPARE(b.pane.lines, (QStringList{kLogLine, kLogLine, kWritten, logLine("67"), kWritten}));
    QCOMPARE(kinds(b.sim.device(0)), QStringLiteral("HHW"));
    QCOMPARE(kinds(b.sim.device(1)), QStringLiteral("HW"));
    QCOMPARE(addressesTaken(b.sim.device(0)), QStringLiteral("66"));
    QCOMPARE(addressesTaken(b.sim.device(1)), QStringLiteral("67"));
    QCOMPARE(field.value, QStringLiteral("112233445568"));
    QCOMPARE(b.eventRuns, 1);
    // The first 50 belongs to the unread handshake, the next four to a handshake and a write on
    // each of the two devices. The 1000 comes last because the outer run waits after the nested
    // run has returned.
    QCOMPARE(b.pacer.waits, (QList<int>{50, 50, 50, 50, 50, 1000}));
    QCOMPARE(b.session.restartDepth(), 0);
    // A retry that got through is a success, and says it was retried.
    QCOMPARE(outcomeNames(b.session), QStringLiteral("written written"));
    // The flag stays with the device that caused the restart; the second one was written in the
    // nested run as well but did not need a retry of its own.
    QVERIFY(b.session.outcomes.devices().at(0).retried);
    QVERIFY(!b.session.outcomes.devices().at(1).retried);
}

void TestDeviceSession::silentDeviceStopsAtTheRestartBound() {
    SimBench b(2);
    b.sim.device(0).faults << parseFault("handshake:receive");  // never answers
    ValueField field(kAddress);
    ValueToggle increment(true);
    QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment), OpStatus::Failed);

    const QString limit = QString::fromLatin1(kRestartLimitLine);
    QStringList expected;
    // The loop includes the bound itself, because the first run comes before any restart: a bound
    // of 3 would give four runs and four log lines.
    for (int run = 0; run <= kMaxRestartDepth; ++run)
        expected << kLogLine;
    // The innermost run gives the silent device up and writes the good one;
    // the outer runs find both settled.
    expected << limit << kWritten;
    QCOMPARE(b.pane.lines, expected);
    QCOMPARE(b.eventRuns, kMaxRestartDepth);
    QCOMPARE(kinds(b.sim.device(0)), QString(kMaxRestartDepth + 1, QLatin1Char('H')));
    QCOMPARE(kinds(b.sim.device(1)), QStringLiteral("HW"));
    QCOMPARE(addressesTaken(b.sim.device(1)), QStringLiteral("66"));
    QCOMPARE(field.value, QStringLiteral("112233445567"));

    QList<int> waits;
    // With a bound of 3 this list would hold four waits for the silent device, two for the good
    // one, and then three of 1000 as the nested runs return one after the other.
    for (int run = 0; run <= kMaxRestartDepth; ++run)
        waits << 50;    // each run's unanswered handshake
    waits << 50 << 50;  // the good device; no wait at the bound
    for (int run = 0; run < kMaxRestartDepth; ++run)
        waits << 1000;
    QCOMPARE(b.pacer.waits, waits);
    QCOMPARE(b.session.restartDepth(), 0);
    QCOMPARE(outcomeNames(b.session), QStringLiteral("failed written"));
}

void TestDeviceSession::severalSilentDevicesShareOneRestartBudget() {
    // Two silent interfaces before a good one: bounding only the depth would
    // let every nested run restart once per silent interface (1+2+4+8 runs);
    // the budget counts every restart of the clicked operation.
    SimBench b(3);
    b.sim.device(0).faults << parseFault("handshake:receive");
    b.sim.device(1).faults << parseFault("handshake:receive");
    ValueField field(kAddress);
    ValueToggle increment(false);
    // This lambda hides the click() above and opens a scope per call, which is what starts a new
    // restart budget. It has to return void, since the test macros leave it with a plain return.
    const auto click = [&] {
        DeviceSession::Scope scope(b.session);
        QVERIFY(scope.began());
        QCOMPARE(writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment),
                 OpStatus::Failed);
    };

    click();
    QCOMPARE(b.pane.lines.count(kLogLine), kMaxRestartDepth + 1);
    QCOMPARE(b.eventRuns, kMaxRestartDepth);
    // The innermost run gives up both silent interfaces.
    QCOMPARE(b.pane.lines.count(QString::fromLatin1(kRestartLimitLine)), 2);
    QCOMPARE(kinds(b.sim.device(2)), QStringLiteral("HW"));
    QCOMPARE(b.pacer.waits.count(kRestartWaitMs), kMaxRestartDepth);
    QCOMPARE(b.session.restartDepth(), 0);
    QCOMPARE(outcomeNames(b.session), QStringLiteral("failed failed written"));

    // The next click starts with a fresh budget and fresh outcomes.
    b.eventRuns = 0;
    // The silent devices still do not answer, so the same number of restarts shows a full budget.
    // Three outcomes rather than six show that the list was started anew.
    click();
    QCOMPARE(b.eventRuns, kMaxRestartDepth);
    QCOMPARE(b.session.outcomes.devices().size(), 3);
}

void TestDeviceSession::secondOperationIsRefusedWhileOneRuns_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("underBox");
    // Two moments at which a user could click again while an operation runs: the restart lets
    // events through, and the wrong header opens a box.
    QTest::newRow("restart processing events") << "handshake#1:receive" << false;
    QTest::newRow("warning box open") << "handshake:4=10" << true;
}

void TestDeviceSession::secondOperationIsRefusedWhileOneRuns() {
    QFETCH(QString, fault);
    QFETCH(bool, underBox);

    SimBench b;
    b.sim.device(0).faults << parseFault(fault);
    QList<bool> gate;
    b.session.busyChanged = [&](bool busy) { gate << busy; };

    ValueField address(kAddress);
    ValueToggle increment(false);
    ValueField name(QStringLiteral("Intruder"));
    int attempts = 0;
    const auto intrude = [&] {
        ++attempts;
        // The outer operation is still under way at this point, and the refused one must not write
        // its frame over the shared command buffer.
        const HidReport before = b.session.commandBuffer;
        const bool started =
            click(b, [&] { writeName(b.session, b.pane, NameKind::Ble, name, increment); });
        QVERIFY(!started);
        QCOMPARE(reportHex(b.session.commandBuffer), reportHex(before));
    };
    // The hook has to match the fault of the row; otherwise it would not be called and the count
    // of attempts below would be 0.
    if (underBox)
        b.op.whileBoxOpen = intrude;
    else
        b.session.processEvents = intrude;

    // In the box row the write itself fails, yet click() returns true because the operation was
    // let through.
    QVERIFY(click(b, [&] { writeMacAddress(b.session, b.pane, MacKind::Bt, address, increment); }));

    QCOMPARE(attempts, 1);
    // One change to busy and one back: the refused click must not announce anything, or the window
    // would unlock while the first operation still runs.
    QCOMPARE(gate, (QList<bool>{true, false}));
    QVERIFY(!b.session.busy());
    // Byte 10 names the parameter in a write frame, 0x84 being the BLE name. In a handshake report
    // that byte is zero, so the loop can look at all reports alike.
    for (const HidReport &r : b.sim.device(0).received)
        QVERIFY(r[10] != 0x84);  // no BLE name frame went out
    QVERIFY(b.sim.device(0).bleName.isEmpty());
    for (const QString &line : b.pane.lines)
        QVERIFY(!line.startsWith(QStringLiteral("写BLE NAME")));
    // The box row ends at the handshake, so there is no address to compare in it.
    if (!underBox)
        QCOMPARE(b.sim.device(0).btMac, QByteArray::fromHex("112233445566"));
}

QTEST_GUILESS_MAIN(TestDeviceSession)
#include "tst_devicesession.moc"
