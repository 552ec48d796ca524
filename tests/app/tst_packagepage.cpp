// The "双bank升级" and "设备信息" pages as the operator uses them: pick a
// package, upgrade, watch the bar and the log; write the identity record.
// While an upgrade runs the import is refused and the device buttons are off.
#include <QAbstractTextDocumentLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "device/devicecontext.h"
#include "package/packagefixture.h"
#include "package/upgrade.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

class PackageFixture : public WindowFixture {
public:
    PackageFixture() {
        startSimulated("1", pacer);
        QVERIFY(QMetaObject::invokeMethod(window.get(), "USB_BOOT_HID_USB_Update"));
        form()->textEdit->clear();
    }
    SimDeviceModel &device() { return window->devices().sim()->device(0); }
    static QStringList lines(QTextEdit *edit) {
        return edit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void click(const char *slot) { QVERIFY(QMetaObject::invokeMethod(window.get(), slot)); }
    RecordingPacer pacer;
};

}  // namespace

class TestPackagePage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }
    void importThenUpgrade();
    void importRefusedDuringUpgrade();
    void identityRecord();
    void longUpgradeLogsEveryPacket();
};

void TestPackagePage::importThenUpgrade() {
    PackageFixture f;
    const QByteArray pkg = makePackage(1000);
    QVERIFY(f.writeFile(QStringLiteral("fw.ZKA"), pkg));
    f.op.fileAnswers << f.path(QStringLiteral("fw.ZKA"));
    f.click("on_pushButton_7_clicked");
    QCOMPARE(f.form()->lineEdit_6->text(), f.path(QStringLiteral("fw.ZKA")));
    QVERIFY(f.window->packageStore().image().data == pkg);

    f.click("on_pushButton_8_clicked");
    QVERIFY(f.device().upgrade.image == pkg);
    QCOMPARE(f.form()->progressBar->value(), 100);
    const QString ok = QStringLiteral("烧写成功！！！");
    QCOMPARE(PackageFixture::lines(f.form()->textEdit_3),
             QStringList({QStringLiteral("ZKA包导入成功"), ok, ok, ok, ok,
                          QStringLiteral("余包烧写成功！！！"), QStringLiteral("升级成功！")}));
    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(f.op.boxes[0].title, QStringLiteral("About"));
    QCOMPARE(f.op.boxes[0].text, QStringLiteral("升级成功"));
    QVERIFY(f.form()->pushButton_8->isEnabled());
}

void TestPackagePage::importRefusedDuringUpgrade() {
    PackageFixture f;
    const QByteArray pkg = makePackage(1000);
    QVERIFY(f.writeFile(QStringLiteral("a.ZKA"), pkg));
    QVERIFY(f.writeFile(QStringLiteral("b.ZKA"), makePackage(600)));
    f.op.fileAnswers << f.path(QStringLiteral("a.ZKA"));
    f.click("on_pushButton_7_clicked");

    QList<bool> buttonsOn;
    DeviceSession &session = f.window->devices().session();
    session.processEvents = [&] {
        buttonsOn << f.form()->pushButton_7->isEnabled() << f.form()->pushButton_4->isEnabled();
        // Reached even with the button off (a queued click, a shortcut).
        f.op.fileAnswers = QStringList{f.path(QStringLiteral("b.ZKA"))};
        f.click("on_pushButton_7_clicked");
        f.click("on_pushButton_4_clicked");
    };
    // The connection seen at start ran a readout; only what follows counts.
    f.device().received.clear();
    f.click("on_pushButton_8_clicked");

    QVERIFY(!buttonsOn.contains(true));
    QVERIFY(f.device().upgrade.image == pkg);
    QVERIFY(f.window->packageStore().image().data == pkg);
    // The identity write was refused by the gate: nothing but the upgrade went out.
    for (const HidReport &r : f.device().received)
        QCOMPARE(r[3], quint8(0x21));
    QCOMPARE(f.op.boxes.first().text, QString::fromLatin1(kImportBusyText));
    QCOMPARE(f.op.boxes.last().text, QStringLiteral("升级成功"));
    QVERIFY(f.form()->pushButton_7->isEnabled());
}

void TestPackagePage::identityRecord() {
    PackageFixture f;
    f.form()->lineEdit_pid->setText(QStringLiteral("1234"));
    f.form()->lineEdit_vid->setText(QStringLiteral("8888"));
    f.form()->lineEdit_product->setText(QStringLiteral("Velquist"));
    QCOMPARE(f.form()->lineEdit_offset->text(), QStringLiteral("1FE000"));
    f.form()->textEdit_2->clear();
    // The record goes where ZK_SN.ini puts the serial; the operator is asked.
    f.op.askAnswers << true;
    f.click("on_pushButton_4_clicked");
    QCOMPARE(f.op.questions.size(), 1);
    const QString record =
        QStringLiteral("PID=1234;VID=8888;SERIAL=;PRODUCT=Velquist;MANUFACTURER=;");
    QCOMPARE(PackageFixture::lines(f.form()->textEdit), QStringList{record});
    QCOMPARE(PackageFixture::lines(f.form()->textEdit_2),
             QStringList{QStringLiteral("余包烧写成功！！！")});
    QVERIFY(f.device().readFlash(0x1FE000, record.size()) == record.toLatin1());
}

// A 16 MiB package goes out in 67,650 full packets and a remainder: the log
// keeps one line for each, in order, and ends up showing the last of them.
void TestPackagePage::longUpgradeLogsEveryPacket() {
    PackageFixture f;
    // The upgrade page in front, as when the operator clicks its button.
    QTabWidget *tabs = f.form()->tabWidget;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->widget(i)->isAncestorOf(f.form()->textEdit_3))
            tabs->setCurrentIndex(i);
    }
    f.window->show();
    const int size = 16 * 1024 * 1024;
    const QByteArray pkg = makePackage(size);
    QVERIFY(f.writeFile(QStringLiteral("big.ZKA"), pkg));
    f.op.fileAnswers << f.path(QStringLiteral("big.ZKA"));
    f.click("on_pushButton_7_clicked");
    f.click("on_pushButton_8_clicked");
    QVERIFY(f.device().upgrade.image == pkg);
    QCOMPARE(f.op.boxes.last().text, QStringLiteral("升级成功"));

    QTextEdit *log = f.form()->textEdit_3;
    const QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
    const int full = size / kUpgradePacketSize;
    QCOMPARE(full, 67650);
    QCOMPARE(lines.size(), full + 3);
    QCOMPARE(lines.first(), QStringLiteral("ZKA包导入成功"));
    const QString ok = QStringLiteral("烧写成功！！！");
    for (int i = 1; i <= full; ++i) {
        if (lines[i] != ok)
            QFAIL(qPrintable(QStringLiteral("line %1: %2").arg(i).arg(lines[i])));
    }
    QCOMPARE(lines[full + 1], QStringLiteral("余包烧写成功！！！"));
    QCOMPARE(lines.last(), QStringLiteral("升级成功！"));
    QCOMPARE(log->document()->blockCount(), full + 3);

    const QTextBlock last = log->document()->lastBlock();
    QTRY_VERIFY(log->document()->documentLayout()->blockBoundingRect(last).height() > 0);
    QScrollBar *bar = log->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
}

QTEST_MAIN(TestPackagePage)
#include "tst_packagepage.moc"
