// The four parameter writes against the simulated device: the frames and log
// lines they produce, the address length check, and the auto-increment of
// addresses and names after a write.
#include "protocol/parameters.h"
#include "protocolbench.h"

#include <QtTest>

using namespace velquist;

namespace {

// Lets one test body run over all four parameters; write() and stored() below turn the value into
// the matching call and the matching field of the device.
enum class Param { BtMac, BleMac, BtName, BleName };

OpStatus write(SimBench &b, Param p, TextField &field, const Toggle &increment) {
    switch (p) {
        case Param::BtMac:
            return writeMacAddress(b.session, b.pane, MacKind::Bt, field, increment);
        case Param::BleMac:
            return writeMacAddress(b.session, b.pane, MacKind::Ble, field, increment);
        case Param::BtName:
            return writeName(b.session, b.pane, NameKind::Bt, field, increment);
        // This case leaves the switch for the return behind it, so the function returns a value on
        // every path without a default label. A new parameter needs a case of its own here and in
        // stored(), or it would be treated as the BLE name.
        case Param::BleName:
            break;
    }
    return writeName(b.session, b.pane, NameKind::Ble, field, increment);
}

QByteArray stored(const SimDeviceModel &d, Param p) {
    switch (p) {
        case Param::BtMac:
            return d.btMac;
        case Param::BleMac:
            return d.bleMac;
        case Param::BtName:
            return d.btName;
        case Param::BleName:
            break;
    }
    return d.bleName;
}

}  // namespace

// Needed before the first column of type Param, because the test data is carried in QVariant. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Param)

class TestParameters : public QObject {
    Q_OBJECT

private slots:
    void framesAsTheDeviceReceivesThem_data();
    void framesAsTheDeviceReceivesThem();
    void addressOfWrongLength_data();
    void addressOfWrongLength();
    void autoIncrement_data();
    void autoIncrement();
    void counterCutOffIsRefused_data();
    void counterCutOffIsRefused();
    void noIncrement_data();
    void noIncrement();
    void longNameIsCutAtACharacter();
};

void TestParameters::framesAsTheDeviceReceivesThem_data() {
    QTest::addColumn<Param>("param");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QByteArray>("frame");  // hex, zeros follow
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QByteArray>("stored");

    const QByteArray mac = QByteArray::fromHex("112233445566");
    // Byte 10 names the parameter (81 here), byte 12 counts the data and byte 13 starts it. The
    // length field is that count plus 7, so six address bytes give 0D. It is stored as 00 0D for
    // the BT MAC but as 0D 00 for the other three parameters.
    QTest::newRow("BT MAC") << Param::BtMac << "11-22-33-44-55-66"
                            << QByteArray("00a55a2030000db1b5b6810006112233445566c8")
                            << "写BT MAC->: 0x11-22-33-44-55-66-C8-00-00-00-00-00" << mac;
    QTest::newRow("BLE MAC") << Param::BleMac << "11-22-33-44-55-66"
                             << QByteArray("00a55a20300d00b1b5b6830006112233445566cc")
                             << "写BLE MAC->: 0x11-22-33-44-55-66-CC-00-00-00-00-00" << mac;
    QTest::newRow("BT MAC lower case, no dashes")
        << Param::BtMac << "aabbccddeeff"
        << QByteArray("00a55a2030000db1b5b6810006aabbccddeeff") + "f4"
        << "写BT MAC->: 0xAA-BB-CC-DD-EE-FF-F4-00-00-00-00-00"
        << QByteArray::fromHex("aabbccddeeff");
    QTest::newRow("BT name abc") << Param::BtName << "abc"
                                 << QByteArray("00a55a20300a00b1b5b682000361626340")
                                 << "写BT NAME->: 0x61-62-63-40-00-00-00-00-00-00-00-00"
                                 << QByteArray("abc");
    // With no data the length is 07, the count 00, and the checksum E8 follows at once in byte 13.
    // The log line therefore starts with the checksum.
    QTest::newRow("empty BT name")
        << Param::BtName << "" << QByteArray("00a55a20300700b1b5b6820000e8")
        << "写BT NAME->: 0xE8-00-00-00-00-00-00-00-00-00-00-00" << QByteArray();
    // The count is of UTF-8 bytes, not characters: two characters take three bytes each, giving 06
    // and a length of 0D.
    QTest::newRow("Chinese BLE name")
        << Param::BleName << "蓝牙" << QByteArray("00a55a20300d00b1b5b6840006e8939de7899946")
        << "写BLE NAME->: 0xE8-93-9D-E7-89-99-46-00-00-00-00-00" << QString("蓝牙").toUtf8();
    // At least 12 bytes: the line shows the first 12 and no checksum.
    QTest::newRow("BT name of 13 bytes")
        << Param::BtName << "ABCDEFGHIJKLM"
        << QByteArray("00a55a203014") + "00b1b5b682000d" + QByteArray("ABCDEFGHIJKLM").toHex() +
               "52"
        << "写BT NAME->: 0x41-42-43-44-45-46-47-48-49-4A-4B-4C" << QByteArray("ABCDEFGHIJKLM");
}

void TestParameters::framesAsTheDeviceReceivesThem() {
    QFETCH(Param, param);
    QFETCH(QString, input);
    QFETCH(QByteArray, frame);
    QFETCH(QString, logLine);
    QFETCH(QByteArray, stored);

    SimBench b;
    ValueField field(input);
    ValueToggle increment(false);
    QCOMPARE(write(b, param, field, increment), OpStatus::Succeeded);

    const SimDeviceModel &d = b.sim.device(0);
    QCOMPARE(d.received.size(), 2);
    QCOMPARE(reportHex(d.received[0]), handshakeHex());
    // The whole report is compared, zeros included, so anything left behind the checksum would
    // fail the test.
    QCOMPARE(reportHex(d.received[1]), paddedHex(frame));
    QCOMPARE(b.pane.lines, (QStringList{logLine, QStringLiteral("烧写成功！！！")}));
    // The fetched variable hides the function of the same name, hence the leading colons.
    QCOMPARE(::stored(d, param), stored);
    // One wait for the handshake and one for the write.
    QCOMPARE(b.pacer.waits, (QList<int>{50, 50}));
    QVERIFY(b.op.boxes.isEmpty());
}

void TestParameters::addressOfWrongLength_data() {
    QTest::addColumn<Param>("param");
    QTest::addColumn<QString>("input");
    // Dashes do not count towards the length: five digits remain here, none in the row with the
    // mask alone, and thirteen in the last. Exactly twelve are accepted.
    QTest::newRow("partly typed") << Param::BtMac << "12-34-5";
    QTest::newRow("mask only") << Param::BleMac << "-----";
    QTest::newRow("empty") << Param::BtMac << "";
    QTest::newRow("thirteen digits") << Param::BleMac << "11-22-33-44-55-66-7";
}

void TestParameters::addressOfWrongLength() {
    QFETCH(Param, param);
    QFETCH(QString, input);

    SimBench b;
    ValueField field(input);
    ValueToggle increment(true);
    QCOMPARE(write(b, param, field, increment), OpStatus::Failed);
    QCOMPARE(b.boxes(), QStringList{"Warning|长度错误，请保证长度是12位！！！"});
    QVERIFY(b.pane.lines.isEmpty());
    // The length is checked before the handshake, so the device is not touched and nothing is
    // logged.
    QVERIFY(b.sim.device(0).received.isEmpty());
    QVERIFY(b.pacer.waits.isEmpty());
    QCOMPARE(field.value, input);
}

void TestParameters::autoIncrement_data() {
    QTest::addColumn<Param>("param");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("MAC +1") << Param::BtMac << "00-11-22-33-44-55"
                            << "001122334456";
    QTest::newRow("MAC up to FFFFFF") << Param::BleMac << "00-11-22-FF-FF-FE"
                                      << "001122FFFFFF";
    // The last three bytes count on their own. When they are full, the first three go up by one
    // and the count restarts at 000001 rather than 000000, so 001122 FFFFFF becomes 001123 000001.
    QTest::newRow("MAC carries, restarts at 000001") << Param::BtMac << "00-11-22-FF-FF-FF"
                                                     << "001123000001";
    // The first half is full as well and wraps to 000000, while the second restarts at 000001.
    QTest::newRow("MAC all FF wraps") << Param::BleMac << "FF-FF-FF-FF-FF-FF"
                                      << "000000000001";
    // The carried half keeps its leading zero: 0EFFFF + 1 is written as 0F0000, not F0000, so the
    // address stays at twelve digits.
    QTest::newRow("MAC carry into 0x0F") << Param::BtMac << "0E-FF-FF-FF-FF-FF"
                                         << "0F0000000001";
    // Without a carry the first half is taken over as typed; the counted half comes out in upper
    // case, hence the mixed result.
    QTest::newRow("MAC lower-case upper half kept") << Param::BtMac << "ab-cd-ef-00-00-09"
                                                    << "abcdef00000A";

    QTest::newRow("name gains a counter") << Param::BtName << "Dev"
                                          << "Dev00001";
    QTest::newRow("name counts up") << Param::BleName << "Dev00001"
                                    << "Dev00002";
    // The counter is the last five digits. 99999 + 1 needs six, so the name grows by one
    // character.
    QTest::newRow("counter grows a digit") << Param::BtName << "Dev99999"
                                           << "Dev100000";
    // The last five digits are now 00000 and count to 00001; the 1 before them belongs to the rest
    // of the name and is kept.
    QTest::newRow("tail 00000") << Param::BtName << "Dev100000"
                                << "Dev100001";
    // Fewer than five digits do not form a counter that can be replaced. The name is kept and its
    // value plus one is appended with five digits: 12, then 00013.
    QTest::newRow("short all-digit name") << Param::BtName << "12"
                                          << "1200013";
    QTest::newRow("five digits") << Param::BleName << "12345"
                                 << "12346";
    QTest::newRow("digits not at the end") << Param::BtName << "Dev12a"
                                           << "Dev12a00001";
    QTest::newRow("full-width digits are not a counter") << Param::BtName << "号１２３４５"
                                                         << "号１２３４５00001";
    QTest::newRow("Chinese name") << Param::BleName << "蓝牙"
                                  << "蓝牙00001";
    // 17 characters plus 5 for the new counter make exactly 22, which still fits.
    QTest::newRow("counter fills the BLE name's 22")
        << Param::BleName << QString(17, QLatin1Char('b'))
        << QString(17, QLatin1Char('b')) + "00001";
    // An existing counter is replaced, not appended, so the name stays at 40 characters and is
    // accepted.
    QTest::newRow("40 characters ending in a counter")
        << Param::BtName << QString(35, QLatin1Char('N')) + "00041"
        << QString(35, QLatin1Char('N')) + "00042";
}

void TestParameters::autoIncrement() {
    QFETCH(Param, param);
    QFETCH(QString, before);
    QFETCH(QString, after);

    SimBench b;
    ValueField field(before);
    ValueToggle increment(true);
    QCOMPARE(write(b, param, field, increment), OpStatus::Succeeded);
    QCOMPARE(field.value, after);
    // The value written is the one before the increment.
    const QByteArray written = stored(b.sim.device(0), param);
    // Both sides are brought to upper-case hex without dashes, since the device holds six raw
    // bytes and the typed text may use either case.
    if (param == Param::BtMac || param == Param::BleMac)
        QCOMPARE(written.toHex().toUpper(), before.toUpper().remove('-').toLatin1());
    else
        QCOMPARE(written, before.toUtf8());
}

void TestParameters::counterCutOffIsRefused_data() {
    QTest::addColumn<Param>("param");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("needed");
    // A name without a counter needs five characters more, so 40 becomes 45 and 38 becomes 43. In
    // the last row the counter itself grows: 17 + 5 is 22, but 100000 makes it 23.
    QTest::newRow("40 characters") << Param::BtName << QString(40, QLatin1Char('N')) << 45;
    QTest::newRow("38 characters") << Param::BtName << QString(38, QLatin1Char('N')) << 43;
    QTest::newRow("BLE name of 20") << Param::BleName << QString(20, QLatin1Char('b')) << 25;
    QTest::newRow("BLE counter past 99999")
        << Param::BleName << QString(17, QLatin1Char('b')) + "99999" << 23;
}

// A counter cut off by the field's width would give every device the same
// name (or names handed out before): nothing is sent, the field keeps it.
void TestParameters::counterCutOffIsRefused() {
    QFETCH(Param, param);
    QFETCH(QString, name);
    QFETCH(int, needed);

    SimBench b(2);
    ValueField field(name);
    ValueToggle increment(true);
    QCOMPARE(write(b, param, field, increment), OpStatus::Failed);
    // Has to come before the text is read: on a mismatch the test returns here and does not index
    // an empty list.
    QCOMPARE(b.op.boxes.size(), 1);
    QVERIFY2(b.op.boxes[0].text.startsWith(
                 QStringLiteral("counting '%1' up needs %2 characters").arg(name).arg(needed)),
             qPrintable(b.op.boxes[0].text));
    QVERIFY(b.sim.device(0).received.isEmpty());
    QVERIFY(b.sim.device(1).received.isEmpty());
    QVERIFY(b.pane.lines.isEmpty());
    QCOMPARE(field.value, name);

    // Without the counter the same name is written, as asked.
    ValueToggle off(false);
    QCOMPARE(write(b, param, field, off), OpStatus::Succeeded);
    // Looking at the second device shows that the write went through the whole loop.
    QCOMPARE(stored(b.sim.device(1), param), name.toUtf8());
}

void TestParameters::noIncrement_data() {
    QTest::addColumn<Param>("param");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("fault");

    // Each row has a reason of its own for leaving the field alone: the box is clear, the device
    // refused, the loop ended before the frame went out, or the name is empty.
    QTest::newRow("MAC, box clear") << Param::BtMac << "00-11-22-33-44-55" << false << "";
    QTest::newRow("MAC, not written")
        << Param::BleMac << "00-11-22-33-44-55" << true << "write:13=01";
    // (An answer with a wrong header ends the loop too, but after the frame
    // went out: that address may be in the device and is not handed out again.)
    QTest::newRow("MAC, loop ended before the write")
        << Param::BtMac << "00-11-22-33-44-55" << true << "handshake:4=10";
    QTest::newRow("name, box clear") << Param::BleName << "Dev00001" << false << "";
    QTest::newRow("name, not written") << Param::BtName << "Dev00001" << true << "write:13=01";
    // This write succeeds with the box checked, yet an empty name is not counted up to 00001.
    QTest::newRow("empty name") << Param::BtName << "" << true << "";
}

void TestParameters::noIncrement() {
    QFETCH(Param, param);
    QFETCH(QString, input);
    QFETCH(bool, checked);
    QFETCH(QString, fault);

    SimBench b;
    if (!fault.isEmpty())
        b.sim.device(0).faults << parseFault(fault);
    ValueField field(input);
    ValueToggle increment(checked);
    // The status is not compared because the rows differ in it: some of them succeed and others
    // fail.
    write(b, param, field, increment);
    QCOMPARE(field.value, input);
}

void TestParameters::longNameIsCutAtACharacter() {
    // Longer than the window's field allows (the CLI or a future caller):
    // 100 three-byte characters are 300 bytes; 81 whole ones fit in 243.
    SimBench b;
    const QString name(100, QChar(0x84DD));
    ValueField field(name);
    ValueToggle increment(false);
    QCOMPARE(write(b, Param::BtName, field, increment), OpStatus::Succeeded);
    QCOMPARE(b.sim.device(0).btName, name.left(81).toUtf8());
    // Report 0 is the handshake, report 1 the write, whose byte 12 counts the data bytes. A cut
    // inside a character would leave a broken UTF-8 sequence at the end of the name.
    QCOMPARE(int(b.sim.device(0).received[1][12]), 243);
}

QTEST_GUILESS_MAIN(TestParameters)
#include "tst_parameters.moc"
