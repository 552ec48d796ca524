/*
 * Checks the main window from the outside: its texts in two languages, the settings file it reads
 * or creates at start, and the look, limits and wiring of its widgets. Most tests follow one path:
 * a WindowFixture gives them a folder of their own, they write any input files there, start()
 * builds the window, and the form and the recorded message boxes are then compared. The files have
 * to be in place before start(), because the window's first state comes from them. The remaining
 * tests need no window and check the light style, the log pane, the port class, the slot table and
 * the built-in resources directly.
 */
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QMenuBar>
#include <QMetaMethod>
#include <QProgressBar>
#include <QRegExpValidator>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include "app/hidport.h"
#include "app/ledstate.h"
#include "app/texteditlogpane.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// These are 46 bytes: 7, 11 and 19 for the first three lines with their CR LF, and 9 for the last,
// which has no line end. The spacing around the equals signs differs between lines and is part of
// what is compared.
const char kDefaultSn[] = "[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12";

// The style sheets from here on are compared character by character with what the widgets hold.
// Tabs, blank lines and trailing spaces therefore count, even where they change nothing on screen.
const char kS1[] = "background-color: rgb(221, 221, 221);";
const char kS2[] =
    "QTextEdit\n{\n  \tbackground-color:rgb(211, 211, 211);\n\tcolor: black;   \n\tborder-radius: "
    "5px;  \n\tborder: 1px groove gray;\n\tborder-style: outset;\n}";
const char kS3[] =
    "QPushButton{border-image: url(:/background_button.png);}\nQPushButton:hover{border-image: "
    "url(:/hover_button.png);}\nQPushButton:pressed{border-image: url(:/pressed_button.png);}";
const char kS4[] =
    "\nQGroupBox{\nborder:1px solid;\n\nborder-radius:5px;\nmargin-top:3ex;\n}\n\nQGroupBox::"
    "title{\n\nsubcontrol-origin:margin;\nposition:relative;\nleft:10px;\n}";
// The text opens with two ideographic spaces (U+3000), which are not ASCII, so it has to be
// decoded as UTF-8 before it is compared.
const char kS5[] =
    "\u3000\u3000QProgressBar {\n   border: 2px solid ;\n\n   border-radius: 5px;\n   "
    "background-color: #FFFFFF;\n}\n\nQProgressBar::chunk {\n   \n\n   width: 20px;\n\n}\n"
    "QProgressBar {\n\n\n   text-align: center;}";
const char kS6[] = "background-color: rgb(255, 255, 255);";
const char kS7[] = "color: rgb(255, 0, 0);";
const char kS8[] = "background-color: transparent;";

// This is the style for state 0 at size 16. The radius is half the side, which turns the square
// label into a disc.
const char kRedLed[] =
    "min-width: 16px;min-height: 16px;max-width: 16px;max-height: 16px;border-radius: "
    "8px;border:1px solid black;background-color:rgb(255,0,0)";

// The titles come in tab order, so one comparison covers their number, order and wording.
QStringList titlesOf(const Ui::MainWindow *form) {
    QStringList titles;
    for (int i = 0; i < form->tabWidget->count(); ++i)
        titles << form->tabWidget->tabText(i);
    return titles;
}

}  // namespace

// Each test builds a fresh fixture and window, so no language choice, typed text or settings file
// carries over from one test or data row to the next.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the shared setup is done before any window
    // exists.
    void initTestCase() { initShell(); }

    void titleAndFixedSize();
    void startsOnFirstTab();
    void tabTitles_data();
    void tabTitles();
    void languageButtonToggles();
    void snNameShownAfterStart_data();
    void snNameShownAfterStart();
    void defaultSettingsFileCreated();
    void settingsApplied_data();
    void settingsApplied();
    void nonDecimalLengthAcceptsNothing();
    void warningWhenSettingsFileIsAFolder();
    void warningInReadOnlyFolder();

    void styleSheets_data();
    void styleSheets();
    void geometryAndParents_data();
    void geometryAndParents();
    void fonts_data();
    void fonts();
    void inputLimits_data();
    void inputLimits();
    void addressMaskTyping();
    void packagePathValidator_data();
    void packagePathValidator();
    void editableAndReadOnlyPanes();
    void languageButtonAndMenuBar();
    void lightsAtStart();
    void ledStyle_data();
    void ledStyle();
    void scanTimerRunning();
    void slotsInOrder();
    void hidPortIsBare();
    void logPaneAppendsParagraphs();
    void resources_data();
    void resources();
    void qtConfText();
};

void TestMainWindow::titleAndFixedSize() {
    // The released title and the window's own title are two separate texts: after start() the
    // window still carries the form's "MainWindow", and the released text comes from this
    // function.
    QCOMPARE(windowTitleText(), QStringLiteral("Velquist_V1.1.9 Released:2025-05-27"));

    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    QCOMPARE(w->windowTitle(), QStringLiteral("MainWindow"));
    // The form's 497 x 668, and the status bar below it that names the ledger.
    const QSize size(497, 668 + w->statusBar()->sizeHint().height());
    // With a bar of no height the expected size would shrink to the bare form, and the comparisons
    // below would no longer show that room was made for the bar.
    QVERIFY(w->statusBar()->sizeHint().height() > 0);
    QCOMPARE(w->minimumSize(), size);
    QCOMPARE(w->maximumSize(), size);
    w->show();
    // The size is read once the window system has shown the window, since it could still change
    // before that.
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(w->size(), size);
    // Minimum and maximum are equal, so Qt clamps this request back to the same size.
    w->resize(800, 800);
    QCOMPARE(w->size(), size);
}

void TestMainWindow::startsOnFirstTab() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    fx.start();
    QCOMPARE(fx.form()->tabWidget->count(), 5);
    QCOMPARE(fx.form()->tabWidget->currentIndex(), 0);
    // Comparing page pointers at both ends catches reordered pages, which the tab count would
    // miss.
    QCOMPARE(fx.form()->tabWidget->widget(0), fx.form()->tab);
    QCOMPARE(fx.form()->tabWidget->widget(4), fx.form()->tab_5);
    QVERIFY(fx.op.boxes.isEmpty());
}

void TestMainWindow::tabTitles_data() {
    QTest::addColumn<QByteArray>("languageFile");  // empty: no file
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("titles");

    const QStringList chinese = {"参数修改", "设备信息", "双bank升级", "获取数据", "HID usb"};
    const QStringList english = {"Parameter modification", "Device info", "Upgrade two bank",
                                 "GetDate", "HID usb"};
    QTest::newRow("no language file") << QByteArray() << false << chinese;
    QTest::newRow("first line 1") << QByteArray("1\r\n") << true << english;
    // The first line is compared as text and not as a number: "1" selects English, but "01" leaves
    // the window in Chinese. The row above shows that a CR LF after the 1 does no harm.
    QTest::newRow("first line 01") << QByteArray("01\n") << false << chinese;
}

void TestMainWindow::tabTitles() {
    QFETCH(QByteArray, languageFile);
    QFETCH(bool, english);
    QFETCH(QStringList, titles);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    // An empty array means that no file is written, which is the case of a first start, and the
    // window then comes up in Chinese.
    if (!languageFile.isEmpty())
        QVERIFY(fx.writeFile("ZKAssistant.ini", languageFile));
    MainWindow *w = fx.start();
    QCOMPARE(w->englishUi(), english);
    QCOMPARE(titlesOf(fx.form()), titles);
}

void TestMainWindow::languageButtonToggles() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    Ui::MainWindow *f = fx.form();
    QVERIFY(!w->englishUi());
    // The icon is kept from before the first click, so that its cache key can be compared after
    // both switches.
    const QIcon icon = f->pushButton_11->icon();

    // click() runs the connected slot before it returns, so the texts can be compared on the next
    // line without waiting.
    f->pushButton_11->click();
    QVERIFY(w->englishUi());
    QCOMPARE(titlesOf(f), QStringList({"Parameter modification", "Device info", "Upgrade two bank",
                                       "GetDate", "HID usb"}));
    QCOMPARE(f->label->text(), QStringLiteral("BTAddress:"));
    QCOMPARE(f->label_12->text(), QStringLiteral("BLEName:"));
    QCOMPARE(f->checkBox_5->text(), QStringLiteral("Addself"));
    QCOMPARE(f->pushButton_4->text(), QStringLiteral("Write"));
    QCOMPARE(f->pushButton_7->text(), QStringLiteral("ImportZKA"));
    QCOMPARE(f->pushButton_9->text(), QStringLiteral("GetQrcode"));
    QCOMPARE(f->pushButton_10->text(), QStringLiteral("Import"));
    QCOMPARE(f->groupBox->title(), QStringLiteral("Device Info"));
    QCOMPARE(f->label_14->text(),
             QStringLiteral("Tips: \n 1.Ensure that custom data (SN) has been burned \n during "
                            "parameter modification. \n 2.The obtained data is the offset "
                            "address \n in the ini file."));

    // The second click has to bring back the Chinese texts, which shows that the button toggles
    // and does not merely set English.
    f->pushButton_11->click();
    QVERIFY(!w->englishUi());
    QCOMPARE(titlesOf(f),
             QStringList({"参数修改", "设备信息", "双bank升级", "获取数据", "HID usb"}));
    QCOMPARE(f->label->text(), QStringLiteral("BT地址:"));
    QCOMPARE(f->label_3->text(), QStringLiteral("BLE地址:"));
    QCOMPARE(f->checkBox->text(), QStringLiteral("自增"));
    QCOMPARE(f->pushButton_8->text(), QStringLiteral("烧写"));
    QCOMPARE(f->pushButton_7->text(), QStringLiteral("导入ZKA包"));
    QCOMPARE(f->groupBox->title(), QStringLiteral("设备信息"));
    QCOMPARE(f->label_14->text(), QStringLiteral("Tips：\n 1.确保参数修改有烧录过自定义数据(SN) \n "
                                                 "2.获取的数据是ini文件中的偏移地址."));

    // Page 4, the device field labels and the button itself never change.
    QCOMPARE(f->label_4->text(), QStringLiteral("PID:"));
    QCOMPARE(f->label_11->text(), QStringLiteral("Offset:0X"));
    QCOMPARE(f->groupBox_2->title(), QStringLiteral("Reading Area"));
    QCOMPARE(f->pushButton_14->text(), QStringLiteral("Send"));
    QCOMPARE(f->label_15->text(), QStringLiteral("USB Is Disconnect"));
    QVERIFY(f->pushButton_11->text().isEmpty());
    // An equal cache key means that this is still the same icon and not an identical one loaded
    // again.
    QCOMPARE(f->pushButton_11->icon().cacheKey(), icon.cacheKey());
}

// The two colons differ. The name from the settings file is followed by a full-width colon, while
// the language texts end in an ASCII one, so "SN：" and "SN:" are different labels.
void TestMainWindow::snNameShownAfterStart_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("afterClick");
    QTest::newRow("chinese start") << false << "SN:";
    QTest::newRow("english start") << true << "滚码:";
}

void TestMainWindow::snNameShownAfterStart() {
    QFETCH(bool, english);
    QFETCH(QString, afterClick);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    if (english)
        QVERIFY(fx.writeFile("ZKAssistant.ini", "1"));
    fx.start();
    // In both languages the label at start comes from the settings file. The first click replaces
    // it with the text of the language switched to: "SN:" after a Chinese start, "滚码:" after an
    // English one.
    QCOMPARE(fx.form()->label_13->text(), QStringLiteral("SN："));
    fx.form()->pushButton_11->click();
    QCOMPARE(fx.form()->label_13->text(), afterClick);
    fx.form()->pushButton_11->click();
    // Back in the starting language, the name from the file does not return. It is shown only
    // until the first switch.
    QVERIFY(fx.form()->label_13->text() != QStringLiteral("SN："));
}

void TestMainWindow::defaultSettingsFileCreated() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();

    QFile file(fx.path("ZK_SN.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The size is compared first because a wrong count is easier to read in a failure than two
    // long byte arrays.
    QCOMPARE(bytes.size(), 46);
    QCOMPARE(bytes, QByteArray(kDefaultSn));
    // Starting creates the serial settings but leaves the language file absent, so a bench without
    // one keeps the default language.
    QVERIFY(!QFileInfo::exists(fx.path("ZKAssistant.ini")));

    QVERIFY(fx.op.boxes.isEmpty());
    // The offset is kept as four bytes: the hex digits padded on the left to six, then a zero
    // byte. 0x1FE000 thus gives 1f e0 00 00.
    QCOMPARE(w->snOffset().toHex(), QByteArray("1fe00000"));
    QCOMPARE(w->snLength(), 12);
    QCOMPARE(fx.form()->lineEdit_5->maxLength(), 12);
}

// Each row pairs a settings file with the state it must lead to. length is the value the window
// keeps, and maxLength is what the serial input accepts. They differ when the length is missing: 0
// is kept and the input stays at 12.
void TestMainWindow::settingsApplied_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("label13");
    QTest::addColumn<QByteArray>("offsetHex");  // empty: no offset, the SN write refuses
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<bool>("warned");  // the read-failure box

    QTest::newRow("length 20") << QByteArray("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=20")
                               << "SN：" << QByteArray("1fe00000") << 20 << 20 << false;
    // An upper-case 0X prefix is accepted, and the five digits FE000 are padded to 0FE000. The
    // file has no name, so the label shows the Chinese default.
    QTest::newRow("0XFE000") << QByteArray("[SN1]\noffset = 0XFE000\nlength=8\n")
                             << "滚码:" << QByteArray("0fe00000") << 8 << 8 << false;
    // The six characters include the 0x, so there are four digits. 1FE0 becomes 001FE0, and with
    // the closing zero byte the result is 00 1f e0 00.
    QTest::newRow("six-character offset") << QByteArray("[SN1]\noffset = 0x1FE0\nlength=8\n")
                                          << "滚码:" << QByteArray("001fe000") << 8 << 8 << false;
    // Without an offset that is a number a serial would go to address 0.
    QTest::newRow("utf-8 name, no offset or length")
        << QStringLiteral("[SN1]\nname = 序列号\n").toUtf8() << "序列号：" << QByteArray() << 0
        << 12 << true;
    // The offset is valid here, yet it stays empty: a missing length is a failed read for both
    // values and raises the warning.
    QTest::newRow("no length") << QByteArray("[SN1]\noffset = 0x1FE000\n")
                               << "滚码:" << QByteArray() << 0 << 12 << true;
    // The length was readable and is kept at 12, but the offset stays empty. One bad value does
    // not discard the other in this direction.
    QTest::newRow("offset not hex") << QByteArray("[SN1]\noffset = zzzz\nlength=12\n")
                                    << "滚码:" << QByteArray() << 12 << 12 << true;
    QTest::newRow("offset empty") << QByteArray("[SN1]\noffset =\nlength=12\n")
                                  << "滚码:" << QByteArray() << 12 << 12 << true;
    // None of these keys is recognised, so the result is the same as for a group without keys:
    // default label, no offset, length 0 and a warning.
    QTest::newRow("keys are case-sensitive")
        << QByteArray("[SN1]\nName = Big\nOffset = 0x12345678\nLENGTH=30\n")
        << "滚码:" << QByteArray() << 0 << 12 << true;
    // Only the group SN1 counts. The name and length in SN2 must not reach the label or the input.
    QTest::newRow("other group only")
        << QByteArray("[SN2]\nname = X\nlength=5\n") << "滚码:" << QByteArray() << 0 << 12 << true;
}

void TestMainWindow::settingsApplied() {
    QFETCH(QByteArray, ini);
    QFETCH(QString, label13);
    QFETCH(QByteArray, offsetHex);
    QFETCH(int, length);
    QFETCH(int, maxLength);
    QFETCH(bool, warned);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    // The file has to exist before start(), because otherwise the default one would be created and
    // read in its place.
    QVERIFY(fx.writeFile("ZK_SN.ini", ini));
    MainWindow *w = fx.start();
    if (warned) {
        // There is exactly one box even when both offset and length are missing, so the operator
        // has a single message to dismiss.
        QCOMPARE(fx.op.boxes.size(), 1);
        QCOMPARE(fx.op.boxes[0].text, QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
    } else {
        QVERIFY(fx.op.boxes.isEmpty());
    }
    QCOMPARE(fx.form()->label_13->text(), label13);
    QCOMPARE(w->snOffset().toHex(), offsetHex);
    QCOMPARE(w->snLength(), length);
    QCOMPARE(fx.form()->lineEdit_5->maxLength(), maxLength);

    // The file the bench was given is never rewritten.
    QFile file(fx.path("ZK_SN.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // This holds for the rows that failed to read as well: a file with mistakes is left byte for
    // byte as it was.
    QCOMPARE(file.readAll(), ini);
}

void TestMainWindow::nonDecimalLengthAcceptsNothing() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    // The length is present but not a number. That differs from a missing length, which leaves the
    // input at 12: here the text converts to 0 and the 0 is applied.
    QVERIFY(fx.writeFile("ZK_SN.ini", "[SN1]\r\nname = SN\r\nlength=twelve\r\n"));
    MainWindow *w = fx.start();
    QCOMPARE(w->snLength(), 0);
    QCOMPARE(fx.form()->lineEdit_5->maxLength(), 0);
    // With a maximum length of 0 the input drops every key, so no serial can be typed until the
    // file is corrected.
    QTest::keyClicks(fx.form()->lineEdit_5, "ABC123");
    QCOMPARE(fx.form()->lineEdit_5->text(), QString());
}

void TestMainWindow::warningWhenSettingsFileIsAFolder() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    // A folder in its place: the file can be neither found nor created.
    QVERIFY(QDir(fx.dir.path()).mkdir("ZK_SN.ini"));
    // start() has to come through with a usable window although the settings can be neither read
    // nor written. The failure shows up as a box, not as a failed start.
    MainWindow *w = fx.start();

    QCOMPARE(fx.op.boxes.size(), 1);
    QCOMPARE(fx.op.boxes[0].kind, Operator::BoxKind::Warning);
    QCOMPARE(fx.op.boxes[0].title, QStringLiteral("warning"));
    QCOMPARE(fx.op.boxes[0].text, QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
    QCOMPARE(fx.form()->label_13->text(), QStringLiteral("滚码:"));
    // The input keeps its 12 characters although the stored length is 0, so this number alone does
    // not tell whether the settings were read.
    QCOMPARE(fx.form()->lineEdit_5->maxLength(), 12);
    QCOMPARE(w->snLength(), 0);
    QVERIFY(w->snOffset().isEmpty());  // no address 0 in its place
}

void TestMainWindow::warningInReadOnlyFolder() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    QFile folder(fx.dir.path());
    const QFile::Permissions writable = folder.permissions();
    // Reading and entering stay allowed and just writing is taken away, so the window can look for
    // its file but cannot create it.
    QVERIFY(folder.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    // Permission bits do not bind root, so a trial write finds out whether the folder is really
    // closed.
    const bool stillWritable = fx.writeFile("probe", "x");
    if (stillWritable) {
        QFile::remove(fx.path("probe"));
        // The permission is given back before QSKIP, which leaves the function at once. The
        // temporary folder could not be emptied afterwards without it.
        folder.setPermissions(writable);
        QSKIP("The folder stays writable for this user (root), so creation cannot fail here");
    }
    QVERIFY(fx.writeFile("ZKAssistant.ini", "1") == false);
    fx.start();
    // Writing is restored before the comparisons below, because a failed QCOMPARE returns
    // immediately and would leave a folder that cannot be cleaned up.
    folder.setPermissions(writable);

    QCOMPARE(fx.op.boxes.size(), 1);
    QCOMPARE(fx.op.boxes[0].title, QStringLiteral("warning"));
    QCOMPARE(fx.op.boxes[0].text, QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
    // The missing file confirms that creation really failed and that the box was not raised for
    // some other reason.
    QVERIFY(!QFileInfo::exists(fx.path("ZK_SN.ini")));
    QCOMPARE(fx.form()->label_13->text(), QStringLiteral("滚码:"));
}

// The rows take samples from the widgets that share a sheet, such as the first and a later button,
// instead of listing them all.
void TestMainWindow::styleSheets_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("styleSheet");

    QTest::newRow("window S1") << "MainWindow" << kS1;
    QTest::newRow("tabWidget S1") << "tabWidget" << kS1;
    QTest::newRow("textEdit S2") << "textEdit" << kS2;
    QTest::newRow("textEdit_5 S2") << "textEdit_5" << kS2;
    QTest::newRow("pushButton S3") << "pushButton" << kS3;
    QTest::newRow("pushButton_13 S3") << "pushButton_13" << kS3;
    QTest::newRow("groupBox S4") << "groupBox" << kS4;
    QTest::newRow("groupBox_4 S4") << "groupBox_4" << kS4;
    QTest::newRow("progressBar S5") << "progressBar" << QString::fromUtf8(kS5);
    QTest::newRow("lineEdit S6") << "lineEdit" << kS6;
    QTest::newRow("lineEdit_SNFile S6") << "lineEdit_SNFile" << kS6;
    QTest::newRow("label_14 S7") << "label_14" << kS7;
    QTest::newRow("label_15 S7") << "label_15" << kS7;
    QTest::newRow("pushButton_11 S8") << "pushButton_11" << kS8;
    // This label has no sheet of its own. What it inherits from its parents is not reported by
    // styleSheet().
    QTest::newRow("label_13 none") << "label_13"
                                   << "";
}

void TestMainWindow::styleSheets() {
    QFETCH(QString, object);
    QFETCH(QString, styleSheet);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    // findChild() looks at descendants and not at the object it is called on, so the window itself
    // has to be chosen by hand.
    QWidget *widget = object == "MainWindow" ? w : w->findChild<QWidget *>(object);
    QVERIFY(widget);
    QCOMPARE(widget->styleSheet(), styleSheet);
    if (object == "progressBar")
        QCOMPARE(widget->styleSheet().left(2), QString(2, QChar(0x3000)));
}

// Positions are relative to the parent named in the row, so moving a widget into another box
// changes its meaning even when the numbers stay the same.
void TestMainWindow::geometryAndParents_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("tabWidget") << "tabWidget"
                               << "QTabWidget"
                               << "centralWidget" << QRect(0, 0, 491, 631);
    QTest::newRow("textEdit") << "textEdit"
                              << "QTextEdit"
                              << "tab" << QRect(10, 350, 471, 251);
    QTest::newRow("lineEdit") << "lineEdit"
                              << "QLineEdit"
                              << "tab" << QRect(100, 9, 291, 31);
    QTest::newRow("label_13") << "label_13"
                              << "QLabel"
                              << "tab" << QRect(10, 270, 91, 41);
    QTest::newRow("lineEdit_SNFile") << "lineEdit_SNFile"
                                     << "QLineEdit"
                                     << "tab" << QRect(130, 320, 261, 20);
    QTest::newRow("groupBox") << "groupBox"
                              << "QGroupBox"
                              << "tab_2" << QRect(10, 10, 461, 181);
    QTest::newRow("lineEdit_manufacturer") << "lineEdit_manufacturer"
                                           << "QLineEdit"
                                           << "groupBox" << QRect(130, 110, 301, 21);
    // Only the fourth light keeps its form size; the lit ones take their round style.
    QTest::newRow("label_led1_4") << "label_led1_4"
                                  << "QLabel"
                                  << "tab_4" << QRect(330, 540, 31, 21);
    QTest::newRow("textEdit_2") << "textEdit_2"
                                << "QTextEdit"
                                << "tab_2" << QRect(10, 200, 461, 391);
    QTest::newRow("progressBar") << "progressBar"
                                 << "QProgressBar"
                                 << "tab_3" << QRect(10, 180, 461, 31);
    QTest::newRow("label_QRPic") << "label_QRPic"
                                 << "QLabel"
                                 << "tab_4" << QRect(30, 140, 431, 351);
    QTest::newRow("lineEdit_7") << "lineEdit_7"
                                << "QLineEdit"
                                << "tab_4" << QRect(20, 520, 301, 51);
    QTest::newRow("textEdit_4") << "textEdit_4"
                                << "QTextEdit"
                                << "groupBox_2" << QRect(10, 30, 441, 171);
    QTest::newRow("pushButton_14") << "pushButton_14"
                                   << "QPushButton"
                                   << "groupBox_3" << QRect(370, 220, 81, 41);
    QTest::newRow("checkBox_7") << "checkBox_7"
                                << "QCheckBox"
                                << "groupBox_4" << QRect(20, 50, 91, 16);
    QTest::newRow("label_15") << "label_15"
                              << "QLabel"
                              << "groupBox_4" << QRect(353, 52, 101, 20);
    // The button belongs to the central widget and not to a page, so it stays visible on every
    // tab. It spans 630 to 660 from the top, which fits in the form's height of 668.
    QTest::newRow("pushButton_11") << "pushButton_11"
                                   << "QPushButton"
                                   << "centralWidget" << QRect(460, 630, 30, 30);
}

void TestMainWindow::geometryAndParents() {
    QFETCH(QString, object);
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    QWidget *widget = w->findChild<QWidget *>(object);
    QVERIFY(widget);
    // The class name comes from the object itself, so a subclass with its own Q_OBJECT put in
    // place of the plain Qt widget would show up here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QVERIFY(widget->parentWidget());
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    // The window has not been shown, so this is the geometry set while it was built.
    QCOMPARE(widget->geometry(), geometry);
}

// QFont::family() returns the family that was asked for and not the one used for drawing. The rows
// therefore hold on a machine where these fonts are not installed.
void TestMainWindow::fonts_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize");

    QTest::newRow("lineEdit F1") << "lineEdit"
                                 << "新宋体" << 14;
    QTest::newRow("lineEdit_5 F1") << "lineEdit_5"
                                   << "新宋体" << 14;
    QTest::newRow("label F2") << "label"
                              << "Agency FB" << 12;
    QTest::newRow("checkBox_5 F2") << "checkBox_5"
                                   << "Agency FB" << 12;
    QTest::newRow("label_14 F3") << "label_14"
                                 << "新宋体" << 12;
}

void TestMainWindow::fonts() {
    QFETCH(QString, object);
    QFETCH(QString, family);
    QFETCH(int, pointSize);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    QWidget *widget = fx.start()->findChild<QWidget *>(object);
    QVERIFY(widget);
    QCOMPARE(widget->font().family(), family);
    QCOMPARE(widget->font().pointSize(), pointSize);
}

void TestMainWindow::inputLimits_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("text");

    QTest::newRow("lineEdit_2") << "lineEdit_2" << 40 << "";
    QTest::newRow("lineEdit_4") << "lineEdit_4" << 22 << "";
    QTest::newRow("lineEdit_pid") << "lineEdit_pid" << 4 << "";
    QTest::newRow("lineEdit_vid") << "lineEdit_vid" << 4 << "";
    QTest::newRow("lineEdit_serial") << "lineEdit_serial" << 126 << "";
    QTest::newRow("lineEdit_product") << "lineEdit_product" << 126 << "";
    QTest::newRow("lineEdit_manufacturer") << "lineEdit_manufacturer" << 126 << "";
    // This input starts filled. Its six characters fit the offset 1FE000, the same value that the
    // default settings file carries.
    QTest::newRow("lineEdit_offset") << "lineEdit_offset" << 6 << "1FE000";
}

void TestMainWindow::inputLimits() {
    QFETCH(QString, object);
    QFETCH(int, maxLength);
    QFETCH(QString, text);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    auto *edit = fx.start()->findChild<QLineEdit *>(object);
    QVERIFY(edit);
    QCOMPARE(edit->maxLength(), maxLength);
    QCOMPARE(edit->text(), text);
    // An input mask would decide the maximum length by itself, so its absence shows that the limit
    // above was set directly.
    QVERIFY(edit->inputMask().isEmpty());
}

void TestMainWindow::addressMaskTyping() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    fx.start();
    for (QLineEdit *edit : {fx.form()->lineEdit, fx.form()->lineEdit_3}) {
        // In the mask, > turns letters to upper case, H demands a hex digit and # stands for a
        // position still empty. Twelve digits and five dashes give the length of 17.
        QCOMPARE(edit->inputMask(), QStringLiteral(">HH-HH-HH-HH-HH-HH;#"));
        QCOMPARE(edit->maxLength(), 17);
        edit->clear();
        // Typing into a masked input begins at the cursor, so it is put back to the first digit
        // before the keys are sent.
        edit->setCursorPosition(0);
        // Fourteen characters are typed for twelve places. The dashes are skipped by the mask, and
        // the last two letters find no room and are dropped.
        QTest::keyClicks(edit, "a1b2c3d4e5f6ff");
        QCOMPARE(edit->text(), QStringLiteral("A1-B2-C3-D4-E5-F6"));
        QCOMPARE(edit->displayText(), QStringLiteral("A1-B2-C3-D4-E5-F6"));
        edit->clear();
        edit->setCursorPosition(0);
        // z is not a hex digit, so both keys are refused and the ten open places go on showing #.
        QTest::keyClicks(edit, "12zz");
        QCOMPARE(edit->displayText(), QStringLiteral("12-##-##-##-##-##"));
    }
}

void TestMainWindow::packagePathValidator_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");

    QTest::newRow("hex and underscore") << "0aF9_b"
                                        << "0aF9_b";
    // The refused G does not end the input: the 4 typed after it is still taken, which leaves 124.
    QTest::newRow("stops at a non-hex letter") << "12G4"
                                               << "124";
    QTest::newRow("slash refused") << "/tmp"
                                   << "";
    QTest::newRow("space refused") << "A B"
                                   << "AB";
}

void TestMainWindow::packagePathValidator() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    WindowFixture fx;
    QVERIFY(fx.isValid());
    fx.start();
    QLineEdit *edit = fx.form()->lineEdit_6;
    auto *validator = qobject_cast<const QRegExpValidator *>(edit->validator());
    QVERIFY(validator);
    // The input owns its validator, so the two are deleted together.
    QCOMPARE(validator->parent(), edit);
    // The validator judges the whole text after each key, so the expression needs no ^ at its
    // start. Both letter cases are listed because the match is case-sensitive.
    QCOMPARE(validator->regExp().pattern(), QStringLiteral("[0-9a-fA-F_]+$"));
    QCOMPARE(validator->regExp().caseSensitivity(), Qt::CaseSensitive);

    // The keys go in one at a time, and each is kept or refused on its own. That is why "A B" ends
    // up as "AB" and not as an empty text.
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);

    // The program's own path goes in unchecked.
    edit->setText("/home/bench/fw 2/app.ZKA");
    QCOMPARE(edit->text(), QStringLiteral("/home/bench/fw 2/app.ZKA"));
}

void TestMainWindow::editableAndReadOnlyPanes() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    fx.start();
    Ui::MainWindow *f = fx.form();
    QVERIFY(f->lineEdit_SNFile->isReadOnly());
    // The logs, the reading area and the readout's text are not the operator's
    // to edit, but their lines can be selected and copied by mouse and keys.
    for (QTextEdit *pane : {f->textEdit, f->textEdit_2, f->textEdit_3, f->textEdit_4}) {
        QVERIFY(pane->isReadOnly());
        // The flags are compared as a whole, so an added one, such as editing or clickable links,
        // fails the test too.
        QCOMPARE(pane->textInteractionFlags(),
                 Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    QVERIFY(f->lineEdit_7->isReadOnly());
    // This pane is the exception among the text panes and has to stay open for typing.
    QVERIFY(!f->textEdit_5->isReadOnly());
    QCOMPARE(f->progressBar->value(), 0);
    QCOMPARE(f->progressBar->minimum(), 0);
    QCOMPARE(f->progressBar->maximum(), 100);
    QCOMPARE(f->tabWidget->iconSize(), QSize(16, 16));
}

void TestMainWindow::languageButtonAndMenuBar() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    Ui::MainWindow *f = fx.form();
    QCOMPARE(f->pushButton_11->minimumSize(), QSize(30, 30));
    QCOMPARE(f->pushButton_11->maximumSize(), QSize(30, 30));
    QCOMPARE(f->pushButton_11->iconSize(), QSize(30, 30));
    QVERIFY(!f->pushButton_11->icon().isNull());
    // An icon can be non-null although its picture does not load. Asking for a pixmap shows that
    // there is something to draw.
    QVERIFY(!f->pushButton_11->icon().pixmap(30, 30).isNull());

    QCOMPARE(w->centralWidget(), f->centralWidget);
    QCOMPARE(w->menuBar(), f->menuBar);
    // The form's bar is empty; the program adds only the production menu.
    QCOMPARE(f->menuBar->actions().size(), 1);
    // Alt+P opens it.
    QCOMPARE(f->menuBar->actions().first()->text(), QStringLiteral("&Production"));
}

void TestMainWindow::lightsAtStart() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    fx.start();
    for (QLabel *led : {fx.form()->label_led1, fx.form()->label_led1_2, fx.form()->label_led1_3}) {
        // The whole sheet is compared and not just the colour, which ties the window to state 0
        // and size 16 of setLedState().
        QCOMPARE(led->styleSheet(), QString::fromLatin1(kRedLed));
        QVERIFY(led->text().isEmpty());
    }
    QVERIFY(fx.form()->label_led1_4->styleSheet().isEmpty());
}

// The rows give the exact sheet for a state and a side length in pixels: 0 is red, 1 is green.
void TestMainWindow::ledStyle_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("style");

    QTest::newRow("off 16") << 0 << 16 << kRedLed;
    QTest::newRow("on 16") << 1 << 16
                           << "min-width: 16px;min-height: 16px;max-width: 16px;max-height: "
                              "16px;border-radius: 8px;border:1px solid black;"
                              "background-color:rgb(0,255,0)";
    // The radius is the side divided by two in whole numbers, so 15 gives 7.
    QTest::newRow("odd size rounds the radius down")
        << 1 << 15
        << "min-width: 15px;min-height: 15px;max-width: 15px;max-height: 15px;border-radius: "
           "7px;border:1px solid black;background-color:rgb(0,255,0)";
    // A state other than 0 and 1 still gets the size and the border, but the colour value stays
    // empty, so the sheet ends right after the colon.
    QTest::newRow("unknown state has no colour")
        << 2 << 16
        << "min-width: 16px;min-height: 16px;max-width: 16px;max-height: 16px;border-radius: "
           "8px;border:1px solid black;background-color:";
}

void TestMainWindow::ledStyle() {
    QFETCH(int, state);
    QFETCH(int, size);
    QFETCH(QString, style);

    // The label starts with a text so that the last check can show that setting a light also
    // clears it.
    QLabel label("text before");
    setLedState(&label, state, size);
    QCOMPARE(label.styleSheet(), style);
    QVERIFY(label.text().isEmpty());
}

void TestMainWindow::scanTimerRunning() {
    WindowFixture fx;
    QVERIFY(fx.isValid());
    MainWindow *w = fx.start();
    // Only the window's own timers are searched. Widgets inside it may own timers too, and those
    // must not be taken for this one.
    const QList<QTimer *> timers = w->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QTimer *scan = nullptr;
    for (QTimer *t : timers) {
        // The timer is recognised by its interval of 500 ms, twice a second. A change of the scan
        // rate therefore has to be made here as well.
        if (t->interval() == 500)
            scan = t;
    }
    QVERIFY(scan);
    QVERIFY(scan->isActive());
    // A single-shot timer would be active at this moment too, but it would look for devices just
    // once.
    QVERIFY(!scan->isSingleShot());
}

// Names of the form on_object_clicked are what Qt's connectSlotsByName() matches against the
// form's object names. Renaming a slot or a button breaks such a connection without a compile
// error, while a changed slot name fails here.
void TestMainWindow::slotsInOrder() {
    const QStringList expected = {
        "USB_BOOT_HID_USB_Update()",  "on_pushButton_clicked()",    "on_pushButton_2_clicked()",
        "on_pushButton_3_clicked()",  "on_pushButton_4_clicked()",  "on_pushButton_5_clicked()",
        "on_pushButton_6_clicked()",  "on_pushButton_7_clicked()",  "on_pushButton_8_clicked()",
        "on_pushButton_9_clicked()",  "on_pushButton_10_clicked()", "on_pushButton_11_clicked()",
        "on_pushButton_12_clicked()", "on_pushButton_13_clicked()", "on_pushButton_14_clicked()",
        "on_checkBox_6_clicked()",    "on_checkBox_7_clicked()"};

    const QMetaObject &meta = MainWindow::staticMetaObject;
    QStringList found;
    // methodOffset() skips what is inherited from QMainWindow, so the loop sees just the methods
    // declared in this class. No window is needed, since the table is static.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // A signal or an invokable method added to the window fails here, even before the list of
        // names is compared.
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.parameterCount(), 0);
        found << QString::fromLatin1(method.methodSignature());
    }
    // The lists are compared in order, and moc keeps the order of declaration, so moving a slot in
    // the header is noticed as well as adding one.
    QCOMPARE(found, expected);
}

void TestMainWindow::hidPortIsBare() {
    HidPort port;
    const QMetaObject *meta = port.metaObject();
    // The class name may carry its namespace in front, so just the end is compared.
    QVERIFY(QByteArray(meta->className()).endsWith("HidPort"));
    // Equal counts mean that the class adds no signal, slot or property to those of QObject.
    QCOMPARE(meta->methodCount(), QObject::staticMetaObject.methodCount());
    QCOMPARE(meta->propertyCount(), QObject::staticMetaObject.propertyCount());
    QVERIFY(!port.parent());
}

void TestMainWindow::logPaneAppendsParagraphs() {
    QTextEdit edit;
    TextEditLogPane pane(&edit);
    pane.append(" ---->SDK_USB is linked ");
    pane.append("烧写成功！！！");
    // Two calls have to give two paragraphs. The first one fills the empty block that a new
    // document already has, so no blank line stands at the top.
    QCOMPARE(edit.document()->blockCount(), 2);
    // The leading and trailing spaces of a message must survive, as must its non-ASCII characters.
    QCOMPARE(edit.toPlainText(), QStringLiteral(" ---->SDK_USB is linked \n烧写成功！！！"));
}

// The paths are the ones compiled into the program. The three button faces are the files that the
// button style sheet names, so a missing one would leave a button state without its picture.
void TestMainWindow::resources_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("transparent");

    QTest::newRow("normal face") << ":/background_button.png" << QSize(128, 128) << true;
    QTest::newRow("hover face") << ":/hover_button.png" << QSize(128, 128) << true;
    QTest::newRow("pressed face") << ":/pressed_button.png" << QSize(128, 128) << true;
    QTest::newRow("language icon") << ":/ChEn.png" << QSize(282, 282) << true;
    QTest::newRow("background") << ":/background.png" << QSize(1704, 1629) << false;
    QTest::newRow("emblem") << ":/favicon.ico" << QSize(128, 128) << true;
}

void TestMainWindow::resources() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(bool, transparent);

    const QImage image(path);
    // A path that does not exist gives a null image and no error, so the path is printed with the
    // failure.
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.hasAlphaChannel(), transparent);
    if (transparent)
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    // Something is drawn: more than one colour.
    QImage small = image.convertToFormat(QImage::Format_ARGB32);
    // The corner pixel is the reference. In the transparent pictures it is see-through, so any
    // visible pixel counts as a difference.
    const QRgb first = small.pixel(0, 0);
    bool varied = false;
    // Every third pixel in both directions is enough and keeps the large background quick: 568 by
    // 543 samples at most instead of all 1704 by 1629. The loops end at the first pixel that
    // differs.
    for (int y = 0; y < small.height() && !varied; y += 3) {
        for (int x = 0; x < small.width() && !varied; x += 3)
            varied = small.pixel(x, y) != first;
    }
    QVERIFY(varied);
}

void TestMainWindow::qtConfText() {
    // This is the resource path where Qt itself looks for its configuration, so the file works by
    // its place and name, without any code that reads it.
    QFile conf(":/qt/etc/qt.conf");
    QVERIFY(conf.open(QIODevice::ReadOnly));
    // The text is compared byte for byte, including the line end. The setting is an argument for
    // Qt's Windows platform plugin and has no effect on other platforms.
    QCOMPARE(conf.readAll(), QByteArray("[Platforms]\nWindowsArguments=dpiawareness=0\n"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
