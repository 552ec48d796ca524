// The window on a bench of several devices as a line runs it: nothing is
// written twice or over something else without the operator knowing, and
// every unit's result stays visible at the end of the log.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "app/sessionlog.h"
#include "app/stationwindow.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#endif
#include "device/devicecontext.h"
#include "package/packagefixture.h"
#include "production/engineerpassword.h"
#include "sim/simdevice.h"
#include "sn/qrsymbol.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// `interfaces` is the scenario's array body: "{}, {}" is two SDK_USB devices.
class LineFixture : public WindowFixture {
public:
    explicit LineFixture(const QByteArray &interfaces, bool english = false) {
        if (english)
            writeFile(QStringLiteral("ZKAssistant.ini"), "1");
        writeFile(QStringLiteral("bench.json"), "{\"interfaces\": [" + interfaces + "]}");
        startSimulated(path(QStringLiteral("bench.json")).toLocal8Bit(), pacer);
        QVERIFY(QMetaObject::invokeMethod(window.get(), "USB_BOOT_HID_USB_Update"));
        for (QTextEdit *pane : {form()->textEdit, form()->textEdit_2, form()->textEdit_3})
            pane->clear();
        for (int i = 0; i < deviceCount(); ++i)
            device(i).received.clear();
    }
    int deviceCount() const { return window->devices().sim()->deviceCount(); }
    SimDeviceModel &device(int i) { return window->devices().sim()->device(i); }
    QString devicePath(int i) { return device(i).info.path; }
    // Data writes (20 30) the device took.
    int writes(int i) {
        int n = 0;
        for (const HidReport &r : device(i).received)
            n += r[3] == 0x20 && r[4] == 0x30;
        return n;
    }
    static QStringList lines(QTextEdit *edit) {
        return edit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The lines of a pane shown in red.
    static QStringList redLines(QTextEdit *edit) {
        QStringList red;
        for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next()) {
            bool isRed = false;
            for (auto it = b.begin(); !it.atEnd(); ++it)
                isRed = isRed || it.fragment().charFormat().foreground().color() == Qt::red;
            if (isRed)
                red << b.text();
        }
        return red;
    }
    void click(const char *slot) { QVERIFY(QMetaObject::invokeMethod(window.get(), slot)); }
    RecordingPacer pacer;
};

QByteArray devices(int n, const QByteArray &each = "{}") {
    QByteArrayList list;
    for (int i = 0; i < n; ++i)
        list << each;
    return list.join(", ");
}

const QString kWritten = QStringLiteral("烧写成功！！！");

}  // namespace

class TestProductionLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }

    void identityOverSerialAsksFirst_data();
    void identityOverSerialAsksFirst();
    void nameCounterAtItsEndStops_data();
    void nameCounterAtItsEndStops();
    void nameCounterRunsOutMidBench();
    void refusedListClearsTheSerial_data();
    void refusedListClearsTheSerial();
    void upgradeEndsOnEachUnitsResult();
    void flashBootOnlyBenchSaysSo();
    void verifyFailureIsThatUnitsFailure_data();
    void verifyFailureIsThatUnitsFailure();
    void heldKeyWritesOnce_data();
    void heldKeyWritesOnce();
    void logsAreKept_data();
    void logsAreKept();
    void failingRecordStopsWrites();
    void recordUnwritableAtStart();
    void restartKeepsTheLine();
    void oneStationPerWindow();
    void stationMenuAsksTheJobsPassword_data();
    void stationMenuAsksTheJobsPassword();
    void readoutOfEachDevice();
    void erasedFlashReadsEmpty_data();
    void erasedFlashReadsEmpty();
    void tabFollowsTheForm();
    void productionMenuOpensWithAltP();
#ifdef VELQUIST_HAVE_LEDGER
    void ledgerTakesTheWindowsValues();
    void ledgerThatCannotBeOpened();
    void restartedWindowRepeatsNoAddress();
#endif
};

void TestProductionLine::identityOverSerialAsksFirst_data() {
    QTest::addColumn<QString>("offset");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("writeAnyway");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("question");
    const QString zh = QStringLiteral(
        "USB身份信息将写入Flash 1FE000-1FE02C，与ZK_SN.ini中滚码(SN)的地址 1FE000-1FE00B 重叠，"
        "写入后会覆盖已写入的SN。");
    const QString en = QStringLiteral(
        "The USB identity record goes to flash 1FE000-1FE02C, which overlaps the SN range "
        "1FE000-1FE00B of ZK_SN.ini: writing it overwrites the serial.");
    QTest::newRow("same offset, cancelled") << "1FE000" << true << false << false << zh;
    QTest::newRow("same offset, written anyway") << "1FE000" << true << true << false << zh;
    QTest::newRow("English") << "1FE000" << true << false << true << en;
    // The record's last byte is the serial's first.
    QTest::newRow("ending on the serial")
        << "1FDFD4" << true << false << false
        << QString(zh).replace(QStringLiteral("1FE000-1FE02C"), QStringLiteral("1FDFD4-1FE000"));
    QTest::newRow("right after the serial") << "1FE00C" << false << true << false << QString();
}

// The identity record at the serial's flash address would replace the serial;
// the window asks before anything is sent.
void TestProductionLine::identityOverSerialAsksFirst() {
    QFETCH(QString, offset);
    QFETCH(bool, asked);
    QFETCH(bool, writeAnyway);
    QFETCH(bool, english);
    QFETCH(QString, question);

    LineFixture f(devices(2, R"({"flash":[{"offset":"0x1FE000","text":"A1B2C3D4E5F6"}]})"),
                  english);
    f.form()->lineEdit_pid->setText(QStringLiteral("1234"));
    f.form()->lineEdit_offset->setText(offset);
    f.op.askAnswers << writeAnyway;
    f.click("on_pushButton_4_clicked");

    if (asked) {
        QCOMPARE(f.op.boxes.size(), 1);
        QCOMPARE(f.op.boxes[0].title,
                 english ? QStringLiteral("Warning") : QStringLiteral("温馨提示"));
        QCOMPARE(f.op.boxes[0].text, question);
        QCOMPARE(f.op.questions, QStringList{english ? QStringLiteral("Write anyway|Cancel")
                                                     : QStringLiteral("仍然写入|取消")});
    } else {
        QVERIFY(f.op.boxes.isEmpty());
    }
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(f.writes(i), writeAnyway ? 1 : 0);
        QCOMPARE(f.device(i).readFlash(0x1FE000, 12) == "A1B2C3D4E5F6", !writeAnyway || !asked);
    }
    if (!writeAnyway) {
        QVERIFY(f.form()->textEdit->toPlainText().isEmpty());
        QVERIFY(f.form()->textEdit_2->toPlainText().isEmpty());
    }
}

void TestProductionLine::nameCounterAtItsEndStops_data() {
    QTest::addColumn<bool>("ble");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("box");
    QTest::newRow("BLE, 22 letters")
        << true << "ABCDEFGHIJKLMNOPQRSTUV" << false
        << "名称 ABCDEFGHIJKLMNOPQRSTUV 的自增计数在 22 个字符内无法继续递增，继续写入会出现重复"
           "名称。未写入任何设备，请修改名称。";
    QTest::newRow("BLE, counter at 99999, English")
        << true << "ABCDEFGHIJKLMNOPQ99999" << true
        << "The counter of the name ABCDEFGHIJKLMNOPQ99999 cannot count up within 22 "
           "characters; the devices would get repeated names. Nothing was written; change the "
           "name.";
    QTest::newRow("BLE, 21 letters")
        << true << QString(21, QLatin1Char('b')) << false
        << QStringLiteral(
               "名称 %1 的自增计数在 22 个字符内无法继续递增，继续写入会出现重复"
               "名称。未写入任何设备，请修改名称。")
               .arg(QString(21, QLatin1Char('b')));
    QTest::newRow("BT, 40 letters")
        << false << QString(40, QLatin1Char('N')) << false
        << QStringLiteral(
               "名称 %1 的自增计数在 40 个字符内无法继续递增，继续写入会出现重复"
               "名称。未写入任何设备，请修改名称。")
               .arg(QString(40, QLatin1Char('N')));
}

// Cut off by the field's width, the counter would give every device the
// same name: nothing is written.
void TestProductionLine::nameCounterAtItsEndStops() {
    QFETCH(bool, ble);
    QFETCH(QString, name);
    QFETCH(bool, english);
    QFETCH(QString, box);

    LineFixture f(devices(8), english);
    QLineEdit *field = ble ? f.form()->lineEdit_4 : f.form()->lineEdit_2;
    field->setText(name);
    (ble ? f.form()->checkBox_4 : f.form()->checkBox_2)->setChecked(true);
    QTest::mouseClick(ble ? f.form()->pushButton_5 : f.form()->pushButton_2, Qt::LeftButton);

    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(f.op.boxes[0].text, box);
    for (int i = 0; i < f.deviceCount(); ++i)
        QCOMPARE(f.writes(i), 0);
    QCOMPARE(field->text(), name);
    QVERIFY(f.form()->textEdit->toPlainText().isEmpty());

    // Without the counter the name goes to every device, as asked.
    (ble ? f.form()->checkBox_4 : f.form()->checkBox_2)->setChecked(false);
    QTest::mouseClick(ble ? f.form()->pushButton_5 : f.form()->pushButton_2, Qt::LeftButton);
    for (int i = 0; i < f.deviceCount(); ++i)
        QCOMPARE(ble ? f.device(i).bleName : f.device(i).btName, name.toUtf8());
}

// The name's counter reaches the field's width during the run: the devices
// before it got their own names, none after it gets one.
void TestProductionLine::nameCounterRunsOutMidBench() {
    LineFixture f(devices(3));
    f.form()->lineEdit_4->setText(QStringLiteral("ABCDEFGHIJKLMNOPQ99998"));
    f.form()->checkBox_4->setChecked(true);
    QTest::mouseClick(f.form()->pushButton_5, Qt::LeftButton);

    QCOMPARE(f.device(0).bleName, QByteArray("ABCDEFGHIJKLMNOPQ99998"));
    QCOMPARE(f.writes(1), 0);
    QCOMPARE(f.writes(2), 0);
    QCOMPARE(f.form()->lineEdit_4->text(), QStringLiteral("ABCDEFGHIJKLMNOPQ99999"));
    const QStringList red = LineFixture::redLines(f.form()->textEdit);
    QCOMPARE(red.size(), 3);  // the unit the counter stopped at, the one after, the total
    QVERIFY2(red[0].startsWith(QStringLiteral("设备2 (%1)：失败 (counting").arg(f.devicePath(1))),
             qPrintable(red[0]));
    QCOMPARE(
        red[1],
        QStringLiteral("设备3 (%1)：未执行 (the operation ended before it)").arg(f.devicePath(2)));
    QCOMPARE(red[2], QStringLiteral("共 3 台设备：成功 1 台，失败 2 台"));
}

void TestProductionLine::refusedListClearsTheSerial_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("said");  // the refusal's last line, in the pane and the session log
    QTest::newRow("a short line") << QByteArray("A1B2C3D4E5F7\nA1B2C3D4E5\nA1B2C3D4E5F9\n")
                                  << "[Warning] The data format is illegal.";
    QTest::newRow("too small") << QByteArray("A1B2C3\n") << "Please Reload SN File!";
}

// A refused list is not in use: no serial of it (nor of the list before)
// stays in the field to be written to every device.
void TestProductionLine::refusedListClearsTheSerial() {
    QFETCH(QByteArray, list);
    QFETCH(QString, said);
    LineFixture f(devices(2));
    f.form()->lineEdit_5->setText(QStringLiteral("A1B2C3D4E5F0"));
    QVERIFY(f.writeFile(QStringLiteral("sn.txt"), list));
    f.op.fileAnswers << f.path(QStringLiteral("sn.txt"));
    QTest::mouseClick(f.form()->pushButton_10, Qt::LeftButton);

    QCOMPARE(f.form()->lineEdit_SNFile->text(), QString());
    QCOMPARE(f.form()->lineEdit_5->text(), QString());
    f.op.boxes.clear();
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(f.op.boxes[0].text, QStringLiteral("数据位请和ini里面配置的length一样"));
    QCOMPARE(f.writes(0) + f.writes(1), 0);

    QCOMPARE(LineFixture::lines(f.form()->textEdit).last(), said);
    const QString logPath = f.window->sessionLog()->path();
    f.window.reset();
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString kept = QString::fromUtf8(log.readAll());
    QVERIFY2(kept.contains(QStringLiteral("[0] ") + said + QLatin1Char('\n')), qPrintable(kept));
}

// The second of three units refuses the finish: the log ends on one line per
// unit and a total, the failures in red, and the bar shows two thirds.
void TestProductionLine::upgradeEndsOnEachUnitsResult() {
    LineFixture f(
        "{}, "
        R"({"faults":[{"on":"upgrade-finish","answer":{"7":0}}]})"
        ", {}");
    const QByteArray pkg = makePackage(1000);
    QVERIFY(f.writeFile(QStringLiteral("fw.ZKA"), pkg));
    f.op.fileAnswers << f.path(QStringLiteral("fw.ZKA"));
    f.click("on_pushButton_7_clicked");
    f.form()->textEdit_3->clear();
    f.click("on_pushButton_8_clicked");

    const QStringList log = LineFixture::lines(f.form()->textEdit_3);
    QVERIFY(log.size() > 4);
    const QString value = f.path(QStringLiteral("fw.ZKA"));
    QStringList tail = log.mid(log.size() - 4);
    QVERIFY2(tail[0].startsWith(QStringLiteral("设备1 (%1)：").arg(f.devicePath(0))) &&
                 tail[0].endsWith(QStringLiteral(" 成功")),
             qPrintable(tail[0]));
    QVERIFY2(tail[1].startsWith(QStringLiteral("设备2 (%1)：").arg(f.devicePath(1))) &&
                 tail[1].contains(QStringLiteral(" 被拒绝")),
             qPrintable(tail[1]));
    QVERIFY2(tail[2].endsWith(QStringLiteral(" 成功")), qPrintable(tail[2]));
    QCOMPARE(tail[3], QStringLiteral("共 3 台设备：成功 2 台，失败 1 台"));
    QCOMPARE(LineFixture::redLines(f.form()->textEdit_3), (QStringList{tail[1], tail[3]}));
    QCOMPARE(f.form()->progressBar->value(), 66);
    // Each unit's own verdict is still logged and boxed as before.
    QCOMPARE(log.count(QStringLiteral("升级成功！")), 2);
    QCOMPARE(log.count(QStringLiteral("升级失败！")), 1);
    QVERIFY(f.device(2).upgrade.image == pkg);
}

// Only a FlashBoot interface on the bench: the scan's note lands on the
// upgrade page and a box says that no device could take the upgrade.
void TestProductionLine::flashBootOnlyBenchSaysSo() {
    LineFixture f(R"({"kind":"FlashBoot"})");
    QVERIFY(f.window->devices().link().presence.flashBootLinked);
    QVERIFY(f.writeFile(QStringLiteral("fw.ZKA"), makePackage(1000)));
    f.op.fileAnswers << f.path(QStringLiteral("fw.ZKA"));
    f.click("on_pushButton_7_clicked");
    f.form()->textEdit_3->clear();
    f.op.boxes.clear();
    f.click("on_pushButton_8_clicked");

    QCOMPARE(LineFixture::lines(f.form()->textEdit_3),
             QStringList{QStringLiteral("GetData Erro2646")});
    QVERIFY(f.form()->textEdit->toPlainText().isEmpty());
    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(
        f.op.boxes[0].text,
        QStringLiteral("未找到可用的设备：已连接的设备（如FlashBoot）不能执行此操作，或已拔出。"));
}

void TestProductionLine::verifyFailureIsThatUnitsFailure_data() {
    QTest::addColumn<int>("units");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("unitLine");  // %1: the interface path
    QTest::addColumn<QString>("total");
    const QString zh = QStringLiteral("设备1 (%1)：SN0000000001 校验失败 (verify failed");
    QTest::newRow("one unit") << 1 << false << zh << QString();
    QTest::newRow("first of two") << 2 << false << zh << "共 2 台设备：成功 1 台，失败 1 台";
    QTest::newRow("first of two, English")
        << 2 << true << "Device 1 (%1): SN0000000001 verify-failed (verify failed"
        << "2 devices: 1 succeeded, 1 failed";
}

// Read back wrong, a unit has failed: its "烧写成功！！！" and the mismatch
// stay as they were, and a red line for the unit follows (and the total
// counts it failed).
void TestProductionLine::verifyFailureIsThatUnitsFailure() {
    QFETCH(int, units);
    QFETCH(bool, english);
    QFETCH(QString, unitLine);
    QFETCH(QString, total);
    QByteArray bench = R"({"faults":[{"on":"write","corrupt":true}]})";
    if (units == 2)
        bench += ", {}";
    LineFixture f(bench, english);
    f.window->findChild<QAction *>(QStringLiteral("actionVerify"))->setChecked(true);
    f.form()->lineEdit_5->setText(QStringLiteral("SN0000000001"));
    // Counted: the ledger gives a serial to one unit only.
    f.form()->checkBox_5->setChecked(true);
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);

    const QStringList log = LineFixture::lines(f.form()->textEdit);
    QCOMPARE(log[1], kWritten);
    QVERIFY2(log[2].startsWith(QStringLiteral("verify failed: wrote SN0000000001")),
             qPrintable(log[2]));
    const QStringList red = LineFixture::redLines(f.form()->textEdit);
    QVERIFY(!red.isEmpty());
    QVERIFY2(red[0].startsWith(unitLine.arg(f.devicePath(0))), qPrintable(red[0]));
    if (units == 2) {
        QCOMPARE(red.size(), 2);
        QCOMPARE(red[1], total);
        QCOMPARE(log.last(), red[1]);
    } else {
        QCOMPARE(red.size(), 1);
        QCOMPARE(log.last(), red[0]);
    }
}

void TestProductionLine::heldKeyWritesOnce_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::newRow("Space on the button") << "pushButton" << int(Qt::Key_Space);
    QTest::newRow("Enter on the button") << "pushButton" << int(Qt::Key_Return);
    QTest::newRow("Enter on the field") << "lineEdit" << int(Qt::Key_Enter);
}

// A key held down repeats its press (and, on X11, its release); the repeats
// never start a write, so the unit gets one address.
void TestProductionLine::heldKeyWritesOnce() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    LineFixture f(devices(2));
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    f.form()->lineEdit->setText(QStringLiteral("112233445566"));
    f.form()->checkBox->setChecked(true);
    QWidget *target = f.window->findChild<QWidget *>(focus);
    target->setFocus(Qt::TabFocusReason);
    const auto send = [&](QEvent::Type type, bool repeat) {
        QKeyEvent e(type, key, Qt::NoModifier,
                    key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r"), repeat);
        QApplication::sendEvent(QApplication::focusWidget(), &e);
    };
    send(QEvent::KeyPress, false);
    for (int i = 0; i < 5; ++i) {
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
    }
    send(QEvent::KeyRelease, false);
    QCoreApplication::processEvents();

    QCOMPARE(f.writes(0), 1);
    QCOMPARE(f.writes(1), 1);
    QCOMPARE(f.device(0).btMac, QByteArray::fromHex("112233445566"));
    QCOMPARE(f.device(1).btMac, QByteArray::fromHex("112233445567"));
    QCOMPARE(f.form()->lineEdit->text(), QStringLiteral("11-22-33-44-55-68"));
}

void TestProductionLine::logsAreKept_data() {
    QTest::addColumn<bool>("withRecord");
    QTest::newRow("in the user's data folder") << false;
    QTest::newRow("next to the record") << true;
}

// Ctrl+A, Delete wipes nothing, and the shift's log is in a file that
// outlives the window.
void TestProductionLine::logsAreKept() {
    QFETCH(bool, withRecord);
    QTemporaryDir records;
    const QString record = records.filePath(QStringLiteral("record.csv"));
    if (withRecord)
        qputenv("VELQUIST_RECORD", record.toLocal8Bit());
    LineFixture f(devices(2));
    qunsetenv("VELQUIST_RECORD");
    QVERIFY(f.window->sessionLog());
    const QString logPath = f.window->sessionLog()->path();
    QCOMPARE(QFileInfo(logPath).absolutePath(),
             withRecord
                 ? records.path()
                 : f.path(QStringLiteral("data/%1/logs")).arg(QCoreApplication::applicationName()));

    f.form()->lineEdit->setText(QStringLiteral("112233445566"));
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    const QString shown = f.form()->textEdit->toPlainText();
    QVERIFY(shown.contains(kWritten));
    f.form()->textEdit->setFocus();
    QTest::keyClick(f.form()->textEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(f.form()->textEdit, Qt::Key_Delete);
    QTest::keyClicks(f.form()->textEdit, QStringLiteral("x"));
    QCOMPARE(f.form()->textEdit->toPlainText(), shown);
    QCOMPARE(f.form()->textEdit->textCursor().selectedText().size(), shown.size());

    f.window.reset();
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
        lines << line.mid(QStringLiteral("2026-12-16 13:20:01 ").size());
    const QStringList expected = [&] {
        QStringList e;
        for (const QString &line : shown.split('\n'))
            e << QStringLiteral("[0] ") + line;
        return e;
    }();
    QVERIFY2(lines.mid(lines.size() - expected.size()) == expected, qPrintable(lines.join('\n')));
}

// The record's folder goes away during a run: the unit whose line could not
// be written is the last one written; the next write is refused (its box
// offers a retry) until the record works again, and no line is lost.
void TestProductionLine::failingRecordStopsWrites() {
    QTemporaryDir records;
    QVERIFY(QDir(records.path()).mkdir(QStringLiteral("sub")));
    const QString record = records.filePath(QStringLiteral("sub/record.csv"));
    qputenv("VELQUIST_RECORD", record.toLocal8Bit());
    LineFixture f(devices(3));
    qunsetenv("VELQUIST_RECORD");
    auto *state = f.window->findChild<QLabel *>(QStringLiteral("recordState"));
    QVERIFY(state);
    QCOMPARE(state->text(), QStringLiteral("生产记录：%1（正常）").arg(record));
    QCOMPARE(f.window->height(), 668 + f.window->statusBar()->sizeHint().height());

    QVERIFY(QDir(records.filePath(QStringLiteral("sub"))).removeRecursively());
    f.form()->lineEdit->setText(QStringLiteral("112233445566"));
    f.form()->checkBox->setChecked(true);
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QCOMPARE(f.writes(0), 1);
    QCOMPARE(f.writes(1) + f.writes(2), 0);
    QVERIFY2(state->text().startsWith(QStringLiteral("生产记录：%1（写入失败：").arg(record)),
             qPrintable(state->text()));
    QVERIFY(state->styleSheet().contains(QStringLiteral("255, 0, 0")));
    auto *retry = f.window->findChild<QAction *>(QStringLiteral("actionRetryRecord"));
    QVERIFY(retry && retry->isEnabled());
    f.form()->pushButton_11->click();  // the state follows the language
    QVERIFY2(state->text().startsWith(
                 QStringLiteral("Production record: %1 (cannot be written").arg(record)),
             qPrintable(state->text()));
    f.form()->pushButton_11->click();

    // Refused while it fails; the operator cancels.
    f.op.boxes.clear();
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QCOMPARE(f.op.questions, QStringList{QStringLiteral("重试记录|取消")});
    QVERIFY2(f.op.boxes[0].text.startsWith(QStringLiteral("生产记录 %1 无法写入").arg(record)),
             qPrintable(f.op.boxes[0].text));
    QCOMPARE(f.writes(0) + f.writes(1) + f.writes(2), 1);

    // The folder is back: the retry writes the waiting lines, then the write runs.
    QVERIFY(QDir(records.path()).mkdir(QStringLiteral("sub")));
    f.op.askAnswers << true;
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QCOMPARE(f.writes(0), 2);
    QCOMPARE(f.writes(1), 1);
    QCOMPARE(f.writes(2), 1);
    QCOMPARE(state->text(), QStringLiteral("生产记录：%1（正常）").arg(record));
    QVERIFY(!retry->isEnabled());
    QFile csv(record);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(csv.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 7);  // the header, the first run's 3 units, the second's 3
    QVERIFY2(lines[1].contains(QStringLiteral(",bt-mac,11-22-33-44-55-66,")), qPrintable(lines[1]));
    QVERIFY2(lines[2].contains(QStringLiteral("not-reached")), qPrintable(lines[2]));
    QVERIFY2(lines[4].contains(QStringLiteral(",bt-mac,11-22-33-44-55-67,")), qPrintable(lines[4]));
}

// A record in a folder that does not exist: the window says so from the
// start and no device is written until the folder is there.
void TestProductionLine::recordUnwritableAtStart() {
    QTemporaryDir records;
    const QString record = records.filePath(QStringLiteral("nodir/record.csv"));
    qputenv("VELQUIST_RECORD", record.toLocal8Bit());
    LineFixture f(devices(2));
    qunsetenv("VELQUIST_RECORD");
    auto *state = f.window->findChild<QLabel *>(QStringLiteral("recordState"));
    QVERIFY2(state->text().startsWith(QStringLiteral("生产记录：%1（写入失败：").arg(record)),
             qPrintable(state->text()));

    f.form()->lineEdit_5->setText(QStringLiteral("A1B2C3D4E5F6"));
    f.op.askAnswers << true;  // retry, but the folder is still missing
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QCOMPARE(f.op.questions.size(), 1);
    QCOMPARE(f.writes(0) + f.writes(1), 0);

    QVERIFY(QDir(records.path()).mkdir(QStringLiteral("nodir")));
    f.window->findChild<QAction *>(QStringLiteral("actionRetryRecord"))->trigger();
    QCOMPARE(state->text(), QStringLiteral("生产记录：%1（正常）").arg(record));
    f.form()->checkBox_5->setChecked(true);  // a serial for each unit
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QCOMPARE(f.writes(0) + f.writes(1), 2);
    QCOMPARE(f.op.questions.size(), 1);
}

// A new window in the same folder carries on where the last one was; the list
// is loaded again with its checks, so a list changed meanwhile decides.
// Production > Station… while a station is open brings that one forward: a
// second station on the same bench would take every unit the first lets go.
void TestProductionLine::oneStationPerWindow() {
    LineFixture f(devices(2));
    QVERIFY(f.writeFile(QStringLiteral("job.ini"),
                        "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-55-00\n"));
    const QString job = f.path(QStringLiteral("job.ini"));
    QPointer<StationWindow> first = f.window->openStation(job);
    QVERIFY(first);
    QCOMPARE(f.window->openStation(job), nullptr);
    first->close();
    QVERIFY(QTest::qWaitFor([&] { return first.isNull(); }, 5000));
    QPointer<StationWindow> second = f.window->openStation(job);
    QVERIFY(second);
    second->close();
    QVERIFY(QTest::qWaitFor([&] { return second.isNull(); }, 5000));
}

// Production > Station… opens a job that sets an engineer password only with
// that password: the window's menu is no way around the station's lock.
void TestProductionLine::stationMenuAsksTheJobsPassword_data() {
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("given");  // "" cancels the question
    QTest::addColumn<bool>("opens");
    QTest::newRow("no password set") << false << QString() << true;
    QTest::newRow("right password") << true << "line3" << true;
    QTest::newRow("wrong password") << true << "line4" << false;
    QTest::newRow("cancelled") << true << QString() << false;
}

void TestProductionLine::stationMenuAsksTheJobsPassword() {
    QFETCH(bool, locked);
    QFETCH(QString, given);
    QFETCH(bool, opens);
    LineFixture f(devices(1));
    QByteArray job = "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-22-33-44-55-00\n";
    if (locked)
        job += "[station]\nengineer = " + hashEngineerPassword("line3").toLatin1() + "\n";
    QVERIFY(f.writeFile(QStringLiteral("job.ini"), job));
    int asked = 0;
    f.window->askJobPassword = [&](bool *ok) {
        ++asked;
        *ok = !given.isEmpty();
        return given;
    };
    QPointer<StationWindow> station = f.window->openStationAsked(f.path(QStringLiteral("job.ini")));
    QCOMPARE(asked, locked ? 1 : 0);
    QCOMPARE(!station.isNull(), opens);
    if (locked && !opens && !given.isEmpty())
        QVERIFY(f.window->statusBar()->currentMessage().contains("密码错误"));
    if (station) {
        station->close();
        QVERIFY(QTest::qWaitFor([&] { return station.isNull(); }, 5000));
    }
}

void TestProductionLine::restartKeepsTheLine() {
    LineFixture f(devices(1));
    Ui::MainWindow *ui = f.form();
    ui->lineEdit->setText(QStringLiteral("112233445566"));
    ui->lineEdit_2->setText(QStringLiteral("Dev00007"));
    ui->lineEdit_3->setText(QStringLiteral("AABBCCDDEEFF"));
    ui->lineEdit_4->setText(QStringLiteral("蓝牙00003"));
    const QString list = f.path(QStringLiteral("sn.txt"));
    QVERIFY(f.writeFile(QStringLiteral("sn.txt"), "A1B2C3D4E5F7\nA1B2C3D4E5F8\nA1B2C3D4E5F9\n"));
    f.op.fileAnswers << list;
    QTest::mouseClick(ui->pushButton_10, Qt::LeftButton);
    QTest::mouseClick(ui->pushButton_6, Qt::LeftButton);
    QCOMPARE(ui->lineEdit_5->text(), QStringLiteral("A1B2C3D4E5F8"));
    ui->pushButton_11->click();  // English

    // Another program took a serial from the list meanwhile.
    f.window.reset();
    QVERIFY(f.writeFile(QStringLiteral("sn.txt"), "A1B2C3D4E5F9\n"));
    f.startSimulated(f.path(QStringLiteral("bench.json")).toLocal8Bit(), f.pacer);
    ui = f.form();
    QVERIFY(f.window->englishUi());
    QCOMPARE(ui->pushButton->text(), QStringLiteral("Write"));
    QCOMPARE(ui->lineEdit->text(), QStringLiteral("11-22-33-44-55-66"));
    QCOMPARE(ui->lineEdit_2->text(), QStringLiteral("Dev00007"));
    QCOMPARE(ui->lineEdit_3->text(), QStringLiteral("AA-BB-CC-DD-EE-FF"));
    QCOMPARE(ui->lineEdit_4->text(), QStringLiteral("蓝牙00003"));
    QCOMPARE(ui->lineEdit_SNFile->text(), list);
    QCOMPARE(ui->lineEdit_5->text(), QStringLiteral("A1B2C3D4E5F9"));
    QVERIFY(LineFixture::lines(ui->textEdit).contains(QStringLiteral("Load SN File Success!")));

    // The list is gone: it is not in use, and no serial of it is left to write.
    f.window.reset();
    QVERIFY(QFile::remove(list));
    f.op.boxes.clear();
    f.startSimulated(f.path(QStringLiteral("bench.json")).toLocal8Bit(), f.pacer);
    QCOMPARE(f.op.boxes.size(), 1);
    QCOMPARE(f.op.boxes[0].text, QStringLiteral("An error when opening SN file!"));
    QCOMPARE(f.form()->lineEdit_SNFile->text(), QString());
    QCOMPARE(f.form()->lineEdit_5->text(), QString());
    QCOMPARE(f.form()->lineEdit->text(), QStringLiteral("11-22-33-44-55-66"));
    f.window.reset();
    f.op.boxes.clear();
    f.startSimulated(f.path(QStringLiteral("bench.json")).toLocal8Bit(), f.pacer);
    QVERIFY(f.op.boxes.isEmpty());
}

// Each device's readout has its line; the picker shows the last device's
// at first, and any other the operator picks.
void TestProductionLine::readoutOfEachDevice() {
    WindowFixture f;
    RecordingPacer pacer;
    QVERIFY(f.writeFile(QStringLiteral("bench.json"),
                        R"({"interfaces":[{"flash":[{"offset":"0x1FE000","text":"SN0000000001"}]},)"
                        R"({"flash":[{"offset":"0x1FE000","text":"SN0000000002"}]}, {}]})"));
    f.startSimulated(f.path(QStringLiteral("bench.json")).toLocal8Bit(), pacer);
    QVERIFY(QMetaObject::invokeMethod(f.window.get(), "USB_BOOT_HID_USB_Update"));

    SimBackend *sim = f.window->devices().sim();
    const QStringList expected = {
        QStringLiteral("设备1 (%1)：SN0000000001").arg(sim->device(0).info.path),
        QStringLiteral("设备2 (%1)：SN0000000002").arg(sim->device(1).info.path),
        QStringLiteral("设备3 (%1)：(空)").arg(sim->device(2).info.path)};
    const QStringList log = LineFixture::lines(f.form()->textEdit);
    QCOMPARE(log.mid(log.size() - 3), expected);
    auto *picker = f.window->findChild<QComboBox *>(QStringLiteral("readoutPicker"));
    QVERIFY(picker && !picker->isHidden());
    QCOMPARE(picker->count(), 3);
    QCOMPARE(picker->currentIndex(), 2);
    QCOMPARE(picker->itemText(1), expected[1]);
    QCOMPARE(f.form()->lineEdit_7->text(), QStringLiteral("(空)"));
    QVERIFY(f.form()->label_QRPic->pixmap(Qt::ReturnByValue).isNull());

    picker->setCurrentIndex(0);
    emit picker->activated(0);
    QCOMPARE(f.form()->lineEdit_7->text(), QStringLiteral("SN0000000001"));
    const QImage shown = f.form()->label_QRPic->pixmap(Qt::ReturnByValue).toImage();
    const QImage drawn = drawQrSymbol(*encodeQr("SN0000000001"), f.form()->label_QRPic->size());
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32),
             drawn.convertToFormat(QImage::Format_ARGB32));
}

void TestProductionLine::erasedFlashReadsEmpty_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Chinese") << false << "(空)";
    QTest::newRow("English") << true << "(empty)";
}

// Erased flash reads as twelve 0xFF bytes: "(empty)", and no QR code of them.
void TestProductionLine::erasedFlashReadsEmpty() {
    QFETCH(bool, english);
    QFETCH(QString, shown);
    LineFixture f("{}", english);
    QCOMPARE(f.form()->lineEdit_7->text(), shown);
    QVERIFY(f.form()->label_QRPic->pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(f.window->findChild<QComboBox *>(QStringLiteral("readoutPicker"))->isHidden());
    // A unit with a serial after it reads as before.
    f.form()->lineEdit_5->setText(QStringLiteral("A1B2C3D4E5F6"));
    QTest::mouseClick(f.form()->pushButton_6, Qt::LeftButton);
    QTest::mouseClick(f.form()->pushButton_9, Qt::LeftButton);
    QCOMPARE(f.form()->lineEdit_7->text(), QStringLiteral("A1B2C3D4E5F6"));
    QVERIFY(!f.form()->label_QRPic->pixmap(Qt::ReturnByValue).isNull());
}

// Tab walks a page row by row, each field before its button, then the log.
void TestProductionLine::tabFollowsTheForm() {
    WindowFixture f;
    f.start();
    Ui::MainWindow *ui = f.form();
    const QList<QWidget *> page0 = {
        ui->lineEdit,        ui->pushButton,      ui->checkBox,         ui->lineEdit_2,
        ui->pushButton_2,    ui->checkBox_2,      ui->lineEdit_3,       ui->pushButton_3,
        ui->checkBox_3,      ui->lineEdit_4,      ui->pushButton_5,     ui->checkBox_4,
        ui->lineEdit_5,      ui->pushButton_6,    ui->pushButton_10,    ui->lineEdit_SNFile,
        ui->checkBox_5,      ui->textEdit,        ui->lineEdit_pid,     ui->lineEdit_vid,
        ui->lineEdit_offset, ui->lineEdit_serial, ui->lineEdit_product, ui->lineEdit_manufacturer,
        ui->pushButton_4,    ui->textEdit_2};
    QList<QWidget *> walked;
    QWidget *w = ui->lineEdit;
    for (int i = 0; i < 1000 && walked.size() < page0.size(); ++i, w = w->nextInFocusChain()) {
        if (page0.contains(w))
            walked << w;
    }
    QCOMPARE(walked, page0);
}

void TestProductionLine::productionMenuOpensWithAltP() {
    WindowFixture f;
    f.start();
    f.window->show();
    QApplication::setActiveWindow(f.window.get());
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto *menu = f.window->findChild<QMenu *>(QStringLiteral("menuProduction"));
    QVERIFY(menu && !menu->isVisible());
    QTest::keyClick(f.window.get(), Qt::Key_P, Qt::AltModifier);
    QVERIFY(menu->isVisible());
    QVERIFY(
        menu->actions().contains(f.window->findChild<QAction *>(QStringLiteral("actionVerify"))));
    menu->close();
}

#ifdef VELQUIST_HAVE_LEDGER
// With a ledger named (here by VELQUIST_DATABASE) the window's counted
// addresses step past every address the ledger has seen, and each device's
// outcome is there with its row.
void TestProductionLine::ledgerTakesTheWindowsValues() {
    QTemporaryDir folder;
    const QString location = folder.filePath(QStringLiteral("ledger.db"));
    {
        QString error, holder;
        std::unique_ptr<Ledger> ledger = Ledger::open(location, &error);
        QVERIFY2(ledger, qPrintable(error));
        LedgerClaim claim = ledgerClaimHere();
        claim.device = QStringLiteral("another station's unit");
        LedgerReservation taken;
        QCOMPARE(ledger->claimValue(QStringLiteral("bt-mac"), QStringLiteral("11-22-33-44-55-67"),
                                    claim, &taken, &holder, &error),
                 Ledger::Hold::Claimed);
        QVERIFY(ledger->written(
            taken,
            LedgerRecordRow{{"2026-01-01T08:00:00", "line2", "velquist-cli", "1.0", "hid0",
                             "HID\\1", "bt-mac", "11-22-33-44-55-67", "off", "written"}},
            &error));
    }
    qputenv("VELQUIST_DATABASE", location.toLocal8Bit());
    LineFixture f(devices(3));
    qunsetenv("VELQUIST_DATABASE");
    auto *state = f.window->findChild<QLabel *>(QStringLiteral("ledgerState"));
    QVERIFY(state);
    QCOMPARE(state->text(), QStringLiteral("数据库：sqlite:%1（正常）").arg(location));
    QVERIFY(f.window->findChild<QAction *>(QStringLiteral("actionLedger")));

    f.form()->lineEdit->setText(QStringLiteral("112233445566"));
    f.form()->checkBox->setChecked(true);
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QStringList sent;
    for (int i = 0; i < f.deviceCount(); ++i) {
        QCOMPARE(f.writes(i), 1);
        for (const HidReport &r : f.device(i).received) {
            if (r[3] == 0x20 && r[4] == 0x30)
                sent << QString::fromLatin1(
                            QByteArray(reinterpret_cast<const char *>(&r[13]), 6).toHex('-'))
                            .toUpper();
        }
    }
    QCOMPARE(sent, (QStringList{"11-22-33-44-55-66", "11-22-33-44-55-68", "11-22-33-44-55-69"}));
    QVERIFY2(f.form()->textEdit->toPlainText().contains(
                 QStringLiteral("11-22-33-44-55-67 was given out before")),
             qPrintable(f.form()->textEdit->toPlainText()));

    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(location, &error);
    QVERIFY(ledger);
    const QString rows = QString::fromUtf8(ledger->exportRecord(QDateTime(), &error));
    for (const QString &mac : sent)
        QVERIFY2(rows.contains(QStringLiteral(",velquist ledger=%1,").arg(ledger->id())) &&
                     rows.contains(QStringLiteral(",bt-mac,%1,").arg(mac)),
                 qPrintable(rows));
    // The same address typed again is refused before it is sent.
    f.form()->checkBox->setChecked(false);
    f.form()->lineEdit->setText(QStringLiteral("112233445568"));
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    for (int i = 0; i < f.deviceCount(); ++i)
        QCOMPARE(f.writes(i), 1);
}

// The window claims its values in the machine's ledger without being told:
// restarted, with its increment box unticked and the same address typed
// again, it sends that address to no device.
void TestProductionLine::restartedWindowRepeatsNoAddress() {
    QTemporaryDir machine;
    const QByteArray before = qgetenv("VELQUIST_MACHINE_LEDGER");
    qputenv("VELQUIST_MACHINE_LEDGER", QFile::encodeName(machine.path()));
    QStringList sent;
    const auto collect = [&sent](LineFixture &f) {
        for (int i = 0; i < f.deviceCount(); ++i) {
            for (const HidReport &r : f.device(i).received) {
                if (r[3] == 0x20 && r[4] == 0x30)
                    sent << QString::fromLatin1(
                                QByteArray(reinterpret_cast<const char *>(&r[13]), 6).toHex('-'))
                                .toUpper();
            }
        }
    };
    {
        LineFixture f(devices(3));
        auto *state = f.window->findChild<QLabel *>(QStringLiteral("ledgerState"));
        QVERIFY(state);
        QCOMPARE(state->text(),
                 QStringLiteral("数据库：sqlite:%1/ledger.db（正常）").arg(machine.path()));
        f.form()->lineEdit->setText(QStringLiteral("112233445566"));
        f.form()->checkBox->setChecked(true);
        QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
        collect(f);
    }
    QCOMPARE(sent.size(), 3);
    {
        LineFixture f(devices(3));
        f.form()->lineEdit->setText(QStringLiteral("112233445566"));
        f.form()->checkBox->setChecked(false);
        QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
        QCOMPARE(f.writes(0) + f.writes(1) + f.writes(2), 0);
        QVERIFY2(f.form()->textEdit->toPlainText().contains(
                     QStringLiteral("11-22-33-44-55-66 was given out before")),
                 qPrintable(f.form()->textEdit->toPlainText()));
        // Counting, it steps past what the first window wrote.
        f.form()->checkBox->setChecked(true);
        QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
        collect(f);
    }
    qputenv("VELQUIST_MACHINE_LEDGER", before);
    QCOMPARE(sent, (QStringList{"11-22-33-44-55-66", "11-22-33-44-55-67", "11-22-33-44-55-68",
                                "11-22-33-44-55-69", "11-22-33-44-55-6A", "11-22-33-44-55-6B"}));
}

// A ledger named for the window that is no ledger: a box naming it, the
// status bar saying so, and no value goes out unchecked until the operator
// chooses Production > No ledger (said in the status bar and the record).
void TestProductionLine::ledgerThatCannotBeOpened() {
    QTemporaryDir folder;
    const QString location = folder.filePath(QStringLiteral("notes.txt"));
    QFile notes(location);
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("not a ledger\n");
    notes.close();
    qputenv("VELQUIST_DATABASE", location.toLocal8Bit());
    LineFixture f(devices(2));
    qunsetenv("VELQUIST_DATABASE");
    QCOMPARE(f.op.boxes.size(), 1);
    QVERIFY2(
        f.op.boxes[0].text.startsWith(QStringLiteral("无法使用数据库 sqlite:%1：").arg(location)),
        qPrintable(f.op.boxes[0].text));
    auto *state = f.window->findChild<QLabel *>(QStringLiteral("ledgerState"));
    QVERIFY(state);
    QVERIFY2(state->text().startsWith(QStringLiteral("无法使用数据库 sqlite:%1").arg(location)),
             qPrintable(state->text()));
    f.form()->lineEdit->setText(QStringLiteral("112233445566"));
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QCOMPARE(f.writes(0) + f.writes(1), 0);
    QCOMPARE(f.op.boxes.size(), 2);

    auto *none = f.window->findChild<QAction *>(QStringLiteral("actionNoLedger"));
    QVERIFY(none && !none->isChecked());
    none->trigger();
    QVERIFY(none->isChecked());
    QCOMPARE(state->text(), QStringLiteral("数据库：不使用 — 数值不与其他程序核对"));
    f.form()->checkBox->setChecked(true);
    QTest::mouseClick(f.form()->pushButton, Qt::LeftButton);
    QCOMPARE(f.writes(0) + f.writes(1), 2);
}
#endif

QTEST_MAIN(TestProductionLine)
#include "tst_productionline.moc"
