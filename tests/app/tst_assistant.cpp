// The HID usb page: sending raw reports, the two views and their toggles,
// the clear buttons and every box.
#include <QCheckBox>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include "device/devicecontext.h"
#include "sim/simdevice.h"
#include "windowfixture.h"

using namespace velquist;

namespace {

// A window over a simulated bench that has one interface per entry in the list of kinds, in that
// order, ready to send as soon as it is constructed.
class AssistantFixture : public WindowFixture {
public:
    // Two kinds, SDK_USB and FlashBoot, give {"interfaces":
    // [{"kind":"SDK_USB"},{"kind":"FlashBoot"}]}; an empty list gives an empty array. The kinds go
    // in unescaped, so they must not hold quotes or backslashes.
    explicit AssistantFixture(const QStringList &kinds) {
        QByteArray json = "{\"interfaces\": [";
        for (int i = 0; i < kinds.size(); ++i)
            json += (i ? ",{\"kind\":\"" : "{\"kind\":\"") + kinds[i].toUtf8() + "\"}";
        json += "]}";
        writeFile(QStringLiteral("bench.json"), json);
        startSimulated(path(QStringLiteral("bench.json")).toUtf8(), pacer);
        // Probed here rather than left to a monitor tick, so the first send already sees the
        // bench.
        window->devices().link().presence = window->devices().link().probePresence();
    }
    SimBackend &sim() { return *window->devices().sim(); }
    // Invokes the slot by name instead of clicking, so the call gets through even while the button
    // is disabled; sendRefusedWhileAnotherOperationRuns depends on that. A failing QVERIFY leaves
    // only this helper, and the test goes on.
    void send(const QString &text) {
        form()->textEdit_5->setPlainText(text);
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_pushButton_14_clicked"));
    }
    // Flattens each box to "title/text", so one comparison covers number, order and wording.
    QStringList boxes() const {
        QStringList texts;
        for (const RecordingOperator::Box &b : op.boxes)
            texts.append(b.title + QLatin1Char('/') + b.text);
        return texts;
    }
    RecordingPacer pacer;
};

// The report expected on the device: byte 0 stays as makeReport sets it and the payload starts at
// byte 1, so "ABC" fills bytes 1 to 3. std::copy checks no bounds, so the payload must fit behind
// byte 0.
HidReport reportWith(const QByteArray &payload) {
    HidReport r = makeReport();
    std::copy(payload.cbegin(), payload.cend(), r.begin() + 1);
    return r;
}

// Makes one character per code: {0xC3, 0xA9} gives two characters, not the single é those bytes
// encode in UTF-8.
QString chars(std::initializer_list<ushort> codes) {
    QString s;
    for (ushort c : codes)
        s.append(QChar(c));
    return s;
}

const QString kTooLong = QStringLiteral("Warning/Currently, it does not support more than 256B.");

}  // namespace

class TestAssistant : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initShell(); }

    void sendShowsEachAnswer();
    void sendLimits_data();
    void sendLimits();
    void refusals_data();
    void refusals();
    void readingHexShowsWholeReport();
    void answerStaysPlainText();
    void sendingHexSendsTheBytesShown();
    void sendRefusedWhileAnotherOperationRuns();
    void toggles_data();
    void toggles();
    void clearButtons();
};

// FlashBoot sits between the two others to show that an interface which takes no report does not
// stop the loop before the last one.
void TestAssistant::sendShowsEachAnswer() {
    AssistantFixture fx(
        {QStringLiteral("SDK_USB"), QStringLiteral("FlashBoot"), QStringLiteral("SDK_USB")});
    fx.send(QStringLiteral("ABC"));
    QCOMPARE(fx.sim().device(0).received, QList<HidReport>{reportWith("ABC")});
    QCOMPARE(fx.sim().device(2).received, QList<HidReport>{reportWith("ABC")});
    QVERIFY(fx.sim().device(1).received.isEmpty());
    // The sim echoes: one paragraph per interface.
    QCOMPARE(fx.form()->textEdit_4->toPlainText(), QStringLiteral("ABC\nABC"));
    QCOMPARE(fx.form()->textEdit->toPlainText(), QStringLiteral("GetData Erro2646"));
    QVERIFY(fx.op.boxes.isEmpty());
    // One wait for each interface that was sent a report, none for FlashBoot.
    QCOMPARE(fx.pacer.waits, QList<int>({50, 50}));
}

void TestAssistant::sendLimits_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<QStringList>("boxes");

    QTest::newRow("256 characters go out") << 256 << QStringList();
    // The length is refused per interface, so two interfaces give the same box twice.
    QTest::newRow("257 characters: one box per interface")
        << 257 << QStringList({kTooLong, kTooLong});
}

void TestAssistant::sendLimits() {
    QFETCH(int, length);
    QFETCH(QStringList, boxes);

    AssistantFixture fx({QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB")});
    fx.send(QString(length, QLatin1Char('x')));
    QCOMPARE(fx.boxes(), boxes);
    // Both interfaces get the report or neither does; the content check below needs this guard, as
    // received is empty after a refusal.
    const int sent = boxes.isEmpty() ? 1 : 0;
    QCOMPARE(fx.sim().device(0).received.size(), sent);
    QCOMPARE(fx.sim().device(1).received.size(), sent);
    if (sent)
        QCOMPARE(fx.sim().device(0).received[0], reportWith(QByteArray(256, 'x')));
}

void TestAssistant::refusals_data() {
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("boxes");

    QTest::newRow("no device") << QStringList() << QStringLiteral("ABC")
                               << QStringList{QStringLiteral("Warning/No USB Device is linked!")};
    QTest::newRow("empty sending area")
        << QStringList{QStringLiteral("SDK_USB")} << QString()
        << QStringList{QStringLiteral("Warning/Sending Area data is empty!")};
    // The length limit raises no box where the only interface is one that takes no reports.
    QTest::newRow("FlashBoot only: 257 characters, no box")
        << QStringList{QStringLiteral("FlashBoot")} << QString(257, 'x') << QStringList();
}

// For an empty list kinds.value(0) is an empty string, so the last check expects an empty textEdit
// in the first two rows and a message there only for FlashBoot.
void TestAssistant::refusals() {
    QFETCH(QStringList, kinds);
    QFETCH(QString, text);
    QFETCH(QStringList, boxes);

    AssistantFixture fx(kinds);
    fx.send(text);
    QCOMPARE(fx.boxes(), boxes);
    QVERIFY(fx.form()->textEdit_4->toPlainText().isEmpty());
    for (int i = 0; i < fx.sim().deviceCount(); ++i)
        QVERIFY(fx.sim().device(i).received.isEmpty());
    // Nothing of the refusal goes to a log pane.
    QCOMPARE(fx.form()->textEdit->toPlainText().isEmpty(), kinds.value(0) != "FlashBoot");
}

void TestAssistant::readingHexShowsWholeReport() {
    AssistantFixture fx({QStringLiteral("SDK_USB")});
    SimFault answer;
    const quint8 head[] = {0xA5, 0x5A, 0x20, 0x11, 0x4F, 0x4B};
    // Sets every byte after byte 0, six from head and the rest zero, so the answer does not depend
    // on the text sent.
    for (int i = 0; i < kReportSize - 1; ++i)
        answer.answerBytes.insert(i + 1, i < 6 ? head[i] : 0x00);
    fx.sim().device(0).faults.append(answer);

    fx.send(QStringLiteral("ABC"));
    QCOMPARE(fx.form()->textEdit_4->toPlainText(), QStringLiteral("Z OK"));

    fx.form()->checkBox_7->setChecked(true);
    // Drops the first answer, so that the split below counts the pairs of one report only.
    fx.form()->textEdit_4->clear();
    fx.send(QStringLiteral("ABC"));
    const QStringList pairs = fx.form()->textEdit_4->toPlainText().split(QLatin1Char(' '));
    QCOMPARE(pairs.size(), kReportSize);
    // The leading 00 is byte 0 of the report, which the hex view includes; the six head bytes
    // follow it.
    QCOMPARE(pairs.mid(0, 7).join(' '), QStringLiteral("00 a5 5a 20 11 4f 4b"));
    QCOMPARE(pairs.mid(7).join(QString()), QString((kReportSize - 7) * 2, QLatin1Char('0')));
}

// Read as rich text, these answers would come back from toPlainText as "bold" and "&".
void TestAssistant::answerStaysPlainText() {
    AssistantFixture fx({QStringLiteral("SDK_USB")});
    fx.send(QStringLiteral("<b>bold</b>"));
    fx.send(QStringLiteral("&amp;"));
    QCOMPARE(fx.form()->textEdit_4->toPlainText(), QStringLiteral("<b>bold</b>\n&amp;"));
}

// The hex view must be decoded before sending: three bytes go out, not the eight characters of "41
// 42 43". The slot is invoked directly because send() would overwrite the converted text.
void TestAssistant::sendingHexSendsTheBytesShown() {
    AssistantFixture fx({QStringLiteral("SDK_USB")});
    fx.form()->textEdit_5->setPlainText(QStringLiteral("ABC"));
    fx.form()->checkBox_6->click();
    QCOMPARE(fx.form()->textEdit_5->toPlainText(), QStringLiteral("41 42 43"));
    QVERIFY(QMetaObject::invokeMethod(fx.window.get(), "on_pushButton_14_clicked"));
    QCOMPARE(fx.sim().device(0).received, QList<HidReport>{reportWith("ABC")});
}

void TestAssistant::sendRefusedWhileAnotherOperationRuns() {
    AssistantFixture fx({QStringLiteral("SDK_USB")});
    // Holds the session until the test ends, standing in for a running operation; the send is then
    // dropped without a box.
    DeviceSession::Scope other(fx.window->devices().session());
    QVERIFY(other.began());
    QVERIFY(!fx.form()->pushButton_14->isEnabled());
    fx.send(QStringLiteral("ABC"));
    QVERIFY(fx.sim().device(0).received.isEmpty());
    QVERIFY(fx.op.boxes.isEmpty());
}

// The way back makes one character of each byte, so ASCII survives the round trip while é returns
// as two characters.
void TestAssistant::toggles_data() {
    QTest::addColumn<bool>("readingArea");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("back");

    for (bool reading : {false, true}) {
        const char *area = reading ? "reading: " : "sending: ";
        QTest::newRow(QByteArray(area) + "ABC")
            << reading << QStringLiteral("ABC") << QStringLiteral("41 42 43")
            << QStringLiteral("ABC");
        QTest::newRow(QByteArray(area) + "é")
            << reading << QStringLiteral("é") << QStringLiteral("c3 a9") << chars({0xC3, 0xA9});
    }
}

void TestAssistant::toggles() {
    QFETCH(bool, readingArea);
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QFETCH(QString, back);

    AssistantFixture fx({});
    QTextEdit *area = readingArea ? fx.form()->textEdit_4 : fx.form()->textEdit_5;
    QCheckBox *box = readingArea ? fx.form()->checkBox_7 : fx.form()->checkBox_6;
    area->setPlainText(text);
    // A real click, since setChecked emits no clicked signal.
    box->click();
    QVERIFY(box->isChecked());
    QCOMPARE(area->toPlainText(), hex);
    box->click();
    QVERIFY(!box->isChecked());
    QCOMPARE(area->toPlainText(), back);
}

void TestAssistant::clearButtons() {
    AssistantFixture fx({});
    fx.form()->textEdit_4->setPlainText(QStringLiteral("41"));
    fx.form()->textEdit_5->setPlainText(QStringLiteral("42"));
    // Ticking by setChecked leaves the texts alone; a conversion would turn "41" into "34 31" and
    // fail the check below.
    fx.form()->checkBox_6->setChecked(true);
    fx.form()->checkBox_7->setChecked(true);

    fx.form()->pushButton_12->click();
    QVERIFY(fx.form()->textEdit_5->toPlainText().isEmpty());
    QCOMPARE(fx.form()->textEdit_4->toPlainText(), QStringLiteral("41"));
    fx.form()->pushButton_13->click();
    QVERIFY(fx.form()->textEdit_4->toPlainText().isEmpty());
    // Clearing empties the text but keeps the chosen view.
    QVERIFY(fx.form()->checkBox_6->isChecked());
    QVERIFY(fx.form()->checkBox_7->isChecked());
}

QTEST_MAIN(TestAssistant)
#include "tst_assistant.moc"
