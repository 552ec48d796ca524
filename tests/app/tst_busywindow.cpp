// The window while a device operation runs, as an operator who works fast
// meets it: the keyboard focus stays on the button that started the
// operation, clicks and keys that arrive meanwhile are dropped instead of
// running when it ends, and the window is not closed under a transfer.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QWindow>
#include <QtTest>

#include "device/devicecontext.h"
#include "package/packagefixture.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// The window shown and active on one simulated device, with a value in every
// field an operation reads and a package imported.
class BusyFixture : public WindowFixture {
public:
    BusyFixture() {
        startSimulated("1", pacer);
        QVERIFY(QMetaObject::invokeMethod(window.get(), "USB_BOOT_HID_USB_Update"));
        Ui::MainWindow *f = form();
        f->lineEdit->setText(QStringLiteral("112233445566"));
        f->lineEdit_2->setText(QStringLiteral("Speaker"));
        f->lineEdit_3->setText(QStringLiteral("AABBCCDDEEFF"));
        f->lineEdit_4->setText(QStringLiteral("SpeakerLE"));
        f->lineEdit_5->setText(QStringLiteral("SN0000000001"));
        f->lineEdit_pid->setText(QStringLiteral("1234"));
        f->lineEdit_vid->setText(QStringLiteral("8888"));
        // Clear of the serial's flash, so that no question comes first.
        f->lineEdit_offset->setText(QStringLiteral("1FF000"));
        f->textEdit_5->setPlainText(QStringLiteral("ABC"));
        QVERIFY(writeFile(QStringLiteral("fw.ZKA"), package));
        op.fileAnswers << path(QStringLiteral("fw.ZKA"));
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_pushButton_7_clicked"));
        device().received.clear();
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    SimDeviceModel &device() { return window->devices().sim()->device(0); }
    QWidget *widget(const QString &name) { return window->findChild<QWidget *>(name); }

    // What the operator has typed and ticked, field by field.
    QStringList fields() const {
        QStringList values;
        for (QLineEdit *e : window->findChildren<QLineEdit *>())
            values << e->objectName() + QLatin1Char('=') + e->text();
        for (QCheckBox *b : window->findChildren<QCheckBox *>())
            values << b->objectName() + QLatin1Char('=') + QString::number(b->isChecked());
        return values;
    }

    int dataFrames(quint8 channel) const {
        int n = 0;
        for (const HidReport &r : window->devices().sim()->device(0).received)
            n += r[1] == 0xA5 && r[2] == 0x5A && r[3] == channel && r[4] == 0x30;
        return n;
    }

    // Input as the window system queues it for the window: delivered from the
    // event queue, through the window's own dispatch to the widget under the
    // pointer or with the focus.
    void queueMouse(QEvent::Type type, QWidget *target) {
        const QPoint at = target->mapTo(window.get(), target->rect().center());
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QCoreApplication::postEvent(window->windowHandle(),
                                    new QMouseEvent(type, at, at, window->mapToGlobal(at),
                                                    Qt::LeftButton, held, Qt::NoModifier));
    }
    void queueClick(QWidget *target) {
        queueMouse(QEvent::MouseButtonPress, target);
        queueMouse(QEvent::MouseButtonRelease, target);
    }
    void queueKey(int key, const QString &text) {
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QCoreApplication::postEvent(window->windowHandle(),
                                        new QKeyEvent(type, key, Qt::NoModifier, text));
    }

    RecordingPacer pacer;
    const QByteArray package = makePackage(1000);
};

}  // namespace

class TestBusyWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }
    void focusStaysOnTheButton_data();
    void focusStaysOnTheButton();
    void inputQueuedDuringAnOperationIsDropped_data();
    void inputQueuedDuringAnOperationIsDropped();
    void closeDuringAnUpgradeKeepsTheWindow();
};

void TestBusyWindow::focusStaysOnTheButton_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("button");
    QTest::newRow("BT MAC") << 0 << "pushButton";
    QTest::newRow("BT name") << 0 << "pushButton_2";
    QTest::newRow("BLE MAC") << 0 << "pushButton_3";
    QTest::newRow("BLE name") << 0 << "pushButton_5";
    QTest::newRow("SN") << 0 << "pushButton_6";
    QTest::newRow("USB identity") << 1 << "pushButton_4";
    QTest::newRow("upgrade") << 2 << "pushButton_8";
    QTest::newRow("readout") << 3 << "pushButton_9";
    QTest::newRow("raw report") << 4 << "pushButton_14";
}

void TestBusyWindow::focusStaysOnTheButton() {
    QFETCH(int, page);
    QFETCH(QString, button);

    BusyFixture f;
    f.form()->tabWidget->setCurrentIndex(page);
    QWidget *b = f.widget(button);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
    QVERIFY2(!f.device().received.isEmpty(), "the operation did not reach the device");

    QCOMPARE(QApplication::focusWidget(), b);
    // The next key press, a scanner's say, changes no field.
    const QStringList before = f.fields();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_7);
    QCOMPARE(f.fields(), before);
}

void TestBusyWindow::inputQueuedDuringAnOperationIsDropped_data() {
    QTest::addColumn<QString>("queued");
    QTest::newRow("second click") << "click";
    QTest::newRow("double click") << "double";
    QTest::newRow("digit") << "7";
    QTest::newRow("space on the button") << " ";
    QTest::newRow("click into a field, digit") << "field 7";
}

void TestBusyWindow::inputQueuedDuringAnOperationIsDropped() {
    QFETCH(QString, queued);

    BusyFixture f;
    QPushButton *write = f.form()->pushButton;
    f.form()->checkBox->setChecked(true);
    write->setFocus(Qt::MouseFocusReason);
    const QStringList before = f.fields();

    // The click that starts the BT MAC write, and what arrives while it runs.
    f.queueClick(write);
    if (queued == QLatin1String("click")) {
        f.queueClick(write);
    } else if (queued == QLatin1String("double")) {
        // As the window system delivers the second half of a double click.
        f.queueMouse(QEvent::MouseButtonPress, write);
        f.queueMouse(QEvent::MouseButtonDblClick, write);
        f.queueMouse(QEvent::MouseButtonRelease, write);
    } else {
        if (queued.startsWith(QLatin1String("field")))
            f.queueClick(f.form()->lineEdit_2);
        const QChar key = queued.back();
        f.queueKey(key == QLatin1Char(' ') ? Qt::Key_Space : Qt::Key_7, QString(key));
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    QCOMPARE(f.dataFrames(0x20), 1);
    QCOMPARE(f.device().btMac, QByteArray::fromHex("112233445566"));
    QStringList expected = before;
    expected.replaceInStrings(QStringLiteral("lineEdit=11-22-33-44-55-66"),
                              QStringLiteral("lineEdit=11-22-33-44-55-67"));
    QCOMPARE(f.fields(), expected);
    QCOMPARE(QApplication::focusWidget(), write);

    // Once the write is over, a click is a click again.
    f.queueClick(write);
    QCoreApplication::processEvents();
    QCOMPARE(f.dataFrames(0x20), 2);
}

void TestBusyWindow::closeDuringAnUpgradeKeepsTheWindow() {
    BusyFixture f;
    DeviceSession &session = f.window->devices().session();
    const std::function<void()> letEventsRun = session.processEvents;
    int packets = 0;
    session.processEvents = [&] {
        // Before the second packet the operator closes the window.
        if (++packets == 2)
            QVERIFY(!f.window->close());
        letEventsRun();
    };
    f.form()->tabWidget->setCurrentIndex(2);
    QTest::mouseClick(f.form()->pushButton_8, Qt::LeftButton);

    QVERIFY(f.window->isVisible());
    auto *notice = f.window->findChild<QMessageBox *>(QStringLiteral("busyNotice"));
    QVERIFY(notice);
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->windowTitle(), QStringLiteral("Warning"));
    // The transfer went on to its verdict.
    QVERIFY(f.device().upgrade.image == f.package);
    QCOMPARE(f.form()->textEdit_3->toPlainText().split(QLatin1Char('\n')).last(),
             QStringLiteral("升级成功！"));
    QCOMPARE(f.op.boxes.last().text, QStringLiteral("升级成功"));

    // With the transfer over the window closes.
    notice->accept();
    QVERIFY(f.window->close());
    QVERIFY(!f.window->isVisible());
}

QTEST_MAIN(TestBusyWindow)
#include "tst_busywindow.moc"
