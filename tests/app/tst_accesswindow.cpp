// The window with a device it may not open: the log and the warning box name
// the device and the fix, rather than "No USB Device is linked!" alone.
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include "device/devicecontext.h"
#include "hid/access.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

class TestAccessWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }
    void deviceWithoutAccessIsNamed();
};

void TestAccessWindow::deviceWithoutAccessIsNamed() {
    WindowFixture f;
    QVERIFY(f.isValid());
    QVERIFY(f.writeFile(QStringLiteral("bench.json"), R"({"interfaces":[{"noAccess":true}]})"));
    RecordingPacer pacer;
    f.startSimulated(f.path(QStringLiteral("bench.json")).toLocal8Bit(), pacer);
    // The monitor's tick does not count it as linked.
    QVERIFY(QMetaObject::invokeMethod(f.window.get(), "USB_BOOT_HID_USB_Update"));
    QVERIFY(!f.window->devices().link().presence.any());

    QTest::mouseClick(f.form()->pushButton_9, Qt::LeftButton);
    const QString path = f.window->devices().sim()->device(0).info.path;
    const QString named = QStringLiteral("No access to %1 (Permission denied).").arg(path);
    QCOMPARE(f.form()->textEdit_3->toPlainText(), QStringLiteral("No USB Device is linked!\n") +
                                                      named + QLatin1Char('\n') + accessFixText());
    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(f.op.boxes[0].title, QStringLiteral("Warning"));
    QVERIFY(f.op.boxes[0].text.startsWith(QStringLiteral("No USB Device is linked!\n") + named));
    QVERIFY(f.window->devices().sim()->device(0).received.isEmpty());
}

QTEST_MAIN(TestAccessWindow)
#include "tst_accesswindow.moc"
