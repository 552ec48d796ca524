// The SN slots as the operator runs them: load a list, write, and see the
// data read back as text and a QR code when the device connects or on a click.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include "common/testfiles.h"
#include "device/devicecontext.h"
#include "qrdecode.h"
#include "settings/settingsfiles.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// A bench whose device already holds a serial at 0x1FE000.
class SnPageFixture : public WindowFixture {
public:
    explicit SnPageFixture(const QByteArray &stored = "A1B2C3D4E5F6") {
        writeFile(QStringLiteral("bench.json"),
                  R"({"interfaces":[{"kind":"SDK_USB","flash":[{"offset":"0x1FE000","hex":")" +
                      stored.toHex() + R"("}]}]})");
        startSimulated(path(QStringLiteral("bench.json")).toLocal8Bit(), pacer);
    }
    SimDeviceModel &device() { return window->devices().sim()->device(0); }
    QByteArray shownCode() const {
        const QPixmap pixmap = form()->label_QRPic->pixmap(Qt::ReturnByValue);
        return pixmap.isNull() ? QByteArray() : decodeQrPicture(pixmap.toImage());
    }
    RecordingPacer pacer;
};

}  // namespace

class TestSnPage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }

    void readoutOnConnection();
    void readoutOnClick();
    void listFileFeedsTheWrites();
    void listFileOfWrongSize();
    void verifyOptionCatchesAWrongFlash();
};

void TestSnPage::readoutOnConnection() {
    SnPageFixture f;
    QVERIFY(QMetaObject::invokeMethod(f.window.get(), "USB_BOOT_HID_USB_Update"));
    QCOMPARE(f.form()->lineEdit_7->text(), QStringLiteral("A1B2C3D4E5F6"));
    QCOMPARE(f.form()->label_QRPic->pixmap(Qt::ReturnByValue).size(), QSize(431, 351));
    QCOMPARE(f.shownCode(), QByteArray("A1B2C3D4E5F6"));
}

void TestSnPage::readoutOnClick() {
    SnPageFixture f(
        QByteArray("ab\xff"
                   "def123456",
                   12));
    f.window->devices().link().presence.sdkUsbLinked = true;
    QTest::mouseClick(f.form()->pushButton_9, Qt::LeftButton);
    const QString expected = QStringLiteral("ab") + QChar(0xFFFD) + QStringLiteral("def123456");
    QCOMPARE(f.form()->lineEdit_7->text(), expected);
    QCOMPARE(f.shownCode(), expected.toUtf8());

    // Without a device the picture goes and the message lands on the HID page.
    f.window->devices().link().presence = Presence();
    QTest::mouseClick(f.form()->pushButton_9, Qt::LeftButton);
    QVERIFY(f.form()->label_QRPic->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(f.form()->textEdit_3->toPlainText(), QStringLiteral("No USB Device is linked!"));
}

void TestSnPage::listFileFeedsTheWrites() {
    SnPageFixture f;
    const QString list = f.path(QStringLiteral("sn.txt"));
    QVERIFY(f.writeFile(QStringLiteral("sn.txt"), "A1B2C3D4E5F7\r\nA1B2C3D4E5F8\r\n"));
    f.window->devices().link().presence.sdkUsbLinked = true;
    f.op.fileAnswers << list;
    QTest::mouseClick(f.form()->pushButton_10, Qt::LeftButton);
    QCOMPARE(f.form()->lineEdit_SNFile->text(), list);
    QCOMPARE(f.form()->lineEdit_5->text(), QStringLiteral("A1B2C3D4E5F7"));

    f.form()->checkBox_5->setChecked(true);
    f.form()->textEdit->clear();
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QCOMPARE(f.device().readFlash(0x1FE000, 12), QByteArray("A1B2C3D4E5F7"));
    QVERIFY(!f.form()->checkBox_5->isChecked());
    QCOMPARE(f.form()->lineEdit_5->text(), QStringLiteral("A1B2C3D4E5F8"));
    QCOMPARE(readFileBytes(list), QByteArray("A1B2C3D4E5F8\r\n"));
    QCOMPARE(f.form()->textEdit->toPlainText(),
             QStringLiteral("写SN->: 0x41-31-42-32-43-33-44-34-45-35-46-37\n烧写成功！！！\n"
                            "Delete one line ok!"));

    // The last serial used up: the field empties and the next write is refused.
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QCOMPARE(readFileBytes(list), QByteArray());
    QCOMPARE(f.form()->lineEdit_5->text(), QString());
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QCOMPARE(f.op.boxes.last().text, QStringLiteral("数据位请和ini里面配置的length一样"));
    QCOMPARE(f.form()->lineEdit_SNFile->text(), list);
}

void TestSnPage::listFileOfWrongSize() {
    SnPageFixture f;
    QVERIFY(f.writeFile(QStringLiteral("short.txt"), "A1B2C3D4E5F7\n"));
    f.form()->textEdit->setPlainText(QStringLiteral("earlier lines"));
    f.form()->lineEdit_SNFile->setText(QStringLiteral("earlier.txt"));
    f.op.fileAnswers << f.path(QStringLiteral("short.txt"));
    QTest::mouseClick(f.form()->pushButton_10, Qt::LeftButton);
    QCOMPARE(f.op.boxes.last().text, QStringLiteral("File size is not right! [16bytes~1Mbytes]"));
    QCOMPARE(f.form()->lineEdit_SNFile->text(), QString());
    QCOMPARE(
        f.form()->textEdit->toPlainText(),
        QStringLiteral("【Warning】User file format is error!\nYou can reference this format:\n"
                       "00112233445566778899AABBCCDDEEFF\n\nPlease Reload SN File!"));
    QVERIFY(f.form()->textEdit->textCursor().atEnd());
}

// The menu's verify option reads the serial back; a device that stores
// something else fails, the record says so, and the choice is remembered.
void TestSnPage::verifyOptionCatchesAWrongFlash() {
    WindowFixture f;
    RecordingPacer pacer;
    QVERIFY(f.writeFile(QStringLiteral("bench.json"),
                        R"({"interfaces":[{"faults":[{"on":"write","corrupt":true}]},{}]})"));
    const QString record = f.path(QStringLiteral("record.csv"));
    qputenv("VELQUIST_RECORD", record.toLocal8Bit());
    f.startSimulated(f.path(QStringLiteral("bench.json")).toLocal8Bit(), pacer);
    qunsetenv("VELQUIST_RECORD");
    auto *verify = f.window->findChild<QAction *>(QStringLiteral("actionVerify"));
    QVERIFY(verify);
    QVERIFY(!verify->isChecked());  // off by default in the window
    verify->setChecked(true);
    QVERIFY(readVerifyOption(f.dir.path()));
    QVERIFY(!readEnglishUi(f.dir.path()));  // the captions' language is untouched

    f.window->devices().link().presence.sdkUsbLinked = true;
    f.form()->lineEdit_5->setText(QStringLiteral("SN0000000001"));
    f.form()->checkBox_5->setChecked(true);
    f.form()->textEdit->clear();
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    const QString log = f.form()->textEdit->toPlainText();
    QVERIFY2(log.contains(QStringLiteral("verify failed: wrote SN0000000001, read 0xAC4E")),
             qPrintable(log));
    // The first device may hold part of it: the second gets the next serial.
    SimDeviceModel &second = f.window->devices().sim()->device(1);
    QCOMPARE(second.readFlash(0x1FE000, 12), QByteArray("SN0000000002"));
    QCOMPARE(f.form()->lineEdit_5->text(), QStringLiteral("SN0000000003"));

    QFile csv(record);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), 4);
    // The program, and the ledger its serials were claimed in.
    QVERIFY(lines[1].contains(QStringLiteral(",velquist ledger=")));
    QVERIFY(lines[1].contains(QStringLiteral(",sn,SN0000000001,failed,\"verify failed: wrote")));
    QVERIFY(lines[2].endsWith(QStringLiteral(",sn,SN0000000002,passed,written")));

    // A new window starts with the remembered choice.
    f.window.reset();
    f.startSimulated("1", pacer);
    QVERIFY(f.window->findChild<QAction *>(QStringLiteral("actionVerify"))->isChecked());
    QVERIFY(f.window->devices().session().verifyAfterWrite);
}

QTEST_MAIN(TestSnPage)
#include "tst_snpage.moc"
