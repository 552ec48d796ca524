// The "参数修改" page's four writes as the operator runs them: type, click,
// and the simulated device holds the value; the field advances, the length
// box, and the other device buttons while a write is running.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include "device/devicecontext.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// Leaves each test with a connected device, an empty log and an empty received list, so whatever
// appears later comes from the test's own actions.
class ParamsFixture : public WindowFixture {
public:
    ParamsFixture() {
        startSimulated("1", pacer);
        // The connection has to be noticed here, before the clearing below. If it came later, its
        // readout would mix with the reports and log lines under test.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "USB_BOOT_HID_USB_Update"));
        // The connection's own readout is not what these tests look at.
        form()->textEdit->clear();
        device().received.clear();
    }
    SimDeviceModel &device() { return window->devices().sim()->device(0); }
    QStringList log() const {
        return form()->textEdit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    RecordingPacer pacer;
};

// The log line expected after a successful write, for addresses and names alike.
const QString kWritten = QStringLiteral("烧写成功！！！");

}  // namespace

class TestParams : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }

    void typedAddressIsWrittenAndAdvanced_data();
    void typedAddressIsWrittenAndAdvanced();
    void partlyTypedAddress();
    void namesAreWrittenAndAdvanced_data();
    void namesAreWrittenAndAdvanced();
    void otherButtonsAreOffWhileAWriteRestarts();
};

void TestParams::typedAddressIsWrittenAndAdvanced_data() {
    QTest::addColumn<bool>("ble");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shownAfter");
    QTest::addColumn<QString>("logLine");
    // The last byte overflows and carries: 55-FF becomes 56-00. The log line shows the address as
    // written, before the advance.
    QTest::newRow("BT") << false << "1122334455ff"
                        << "11-22-33-44-56-00"
                        << "写BT MAC->: 0x11-22-33-44-55-FF-FA-00-00-00-00-00";
    // The lower three bytes are full, so the carry moves the upper half from 00-11-22 to 00-11-23.
    // The lower half restarts at 00-00-01, not at the 00-00-00 that plainly adding one would give.
    QTest::newRow("BLE, carry") << true << "001122ffffff"
                                << "00-11-23-00-00-01"
                                << "写BLE MAC->: 0x00-11-22-FF-FF-FF-62-00-00-00-00-00";
}

void TestParams::typedAddressIsWrittenAndAdvanced() {
    QFETCH(bool, ble);
    QFETCH(QString, typed);
    QFETCH(QString, shownAfter);
    QFETCH(QString, logLine);

    ParamsFixture f;
    QLineEdit *edit = ble ? f.form()->lineEdit_3 : f.form()->lineEdit;
    QCheckBox *box = ble ? f.form()->checkBox_3 : f.form()->checkBox;
    edit->setFocus();
    // Puts the cursor at the start without selecting, so the digits fill the field from its first
    // position. Real key events pass through the field's own input handling, which setText would
    // not exercise in the same way.
    edit->home(false);
    QTest::keyClicks(edit, typed);
    box->setChecked(true);
    QTest::mouseClick(ble ? f.form()->pushButton_3 : f.form()->pushButton, Qt::LeftButton);

    // The device must hold the typed address; only the field moves on to the next one.
    QCOMPARE(ble ? f.device().bleMac : f.device().btMac, QByteArray::fromHex(typed.toLatin1()));
    QCOMPARE(f.log(), (QStringList{logLine, kWritten}));
    QCOMPARE(edit->text(), shownAfter);
    QVERIFY(f.op.boxes.isEmpty());
}

// Five digits out of twelve: the length is checked before anything is sent, so there is one
// warning, no log line and no report.
void TestParams::partlyTypedAddress() {
    ParamsFixture f;
    f.form()->lineEdit->setFocus();
    f.form()->lineEdit->home(false);
    QTest::keyClicks(f.form()->lineEdit, QStringLiteral("12345"));
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(f.op.boxes[0].title, QStringLiteral("Warning"));
    QCOMPARE(f.op.boxes[0].text, QStringLiteral("长度错误，请保证长度是12位！！！"));
    QVERIFY(f.log().isEmpty());
    QVERIFY(f.device().received.isEmpty());
}

void TestParams::namesAreWrittenAndAdvanced_data() {
    QTest::addColumn<bool>("ble");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shownAfter");
    // The counter grows by a digit instead of wrapping: 99999 becomes 100000.
    QTest::newRow("BT counter") << false << "Dev99999"
                                << "Dev100000";
    // A counter that would not fit the field stops the write (tst_productionline);
    // one that just fits fills it.
    QTest::newRow("BT at 35: counter fills the field")
        << false << QString(35, 'N') << QString(35, 'N') + "00001";
    // A name without a trailing number gets 00001 appended. These two characters take six bytes in
    // UTF-8, the form in which the device holds the name.
    QTest::newRow("BLE Chinese") << true << "蓝牙"
                                 << "蓝牙00001";
    QTest::newRow("BLE at 17") << true << QString(17, 'b') << QString(17, 'b') + "00001";
}

void TestParams::namesAreWrittenAndAdvanced() {
    QFETCH(bool, ble);
    QFETCH(QString, typed);
    QFETCH(QString, shownAfter);

    ParamsFixture f;
    QLineEdit *edit = ble ? f.form()->lineEdit_4 : f.form()->lineEdit_2;
    edit->setText(typed);
    (ble ? f.form()->checkBox_4 : f.form()->checkBox_2)->setChecked(true);
    QTest::mouseClick(ble ? f.form()->pushButton_5 : f.form()->pushButton_2, Qt::LeftButton);
    QCOMPARE(ble ? f.device().bleName : f.device().btName, typed.toUtf8());
    // Only the second log line is compared; value(1) gives an empty string if the log is shorter.
    QCOMPARE(f.log().value(1), kWritten);
    QCOMPARE(edit->text(), shownAfter);
}

void TestParams::otherButtonsAreOffWhileAWriteRestarts() {
    ParamsFixture f;
    SimFault silentOnce;
    silentOnce.on = SimReportKind::Handshake;
    // Counted from the reports already sent, because the connection made by the fixture may have
    // used some.
    silentOnce.report = f.device().reportsSent + 1;  // the write's first handshake
    silentOnce.failReceive = true;
    f.device().faults << silentOnce;
    f.form()->lineEdit->setText(QStringLiteral("112233445566"));
    // Gives the nested BLE name write something to send, so a write that slipped through would
    // leave a name on the device.
    f.form()->lineEdit_4->setText(QStringLiteral("Intruder"));

    int checks = 0;
    // This hook runs while the write restarts after the missing reply, which is the moment when
    // other buttons could interfere.
    f.window->devices().session().processEvents = [&] {
        ++checks;
        QVERIFY(!f.form()->pushButton_5->isEnabled());
        QVERIFY(!f.form()->pushButton_3->isEnabled());
        // Even a direct call (a queued click) is refused by the gate.
        QVERIFY(QMetaObject::invokeMethod(f.window.get(), "on_pushButton_5_clicked"));
    };
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);

    // Exactly one restart for the single fault. It also proves that the hook ran, since its checks
    // would otherwise be skipped silently.
    QCOMPARE(checks, 1);
    QVERIFY(f.device().bleName.isEmpty());
    // The interrupted write still finishes with the right address, and the buttons come back on
    // afterwards.
    QCOMPARE(f.device().btMac, QByteArray::fromHex("112233445566"));
    QVERIFY(f.form()->pushButton_5->isEnabled());
    for (const QString &line : f.log())
        QVERIFY(!line.startsWith(QStringLiteral("写BLE NAME")));
}

QTEST_MAIN(TestParams)
#include "tst_params.moc"
