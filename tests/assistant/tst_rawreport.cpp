// Sending one raw report to every usable interface and showing the answers.
#include "assistant/rawreport.h"
#include "common/simbench.h"

#include <QtTest>

using namespace velquist;

// Lets the enum travel through a QVariant, which addColumn and QFETCH use for the status column.
// The macro specialises a Qt template, so it stands outside the anonymous namespace and names the
// type in full.
Q_DECLARE_METATYPE(velquist::RawSendStatus)

namespace {

// Boxes and answers go into one list, told apart by a prefix, so a single comparison checks both
// their texts and the order they came in.
class RecordingRawView : public RawReportView {
public:
    void warning(const QString &text) override { events.append(QStringLiteral("box ") + text); }
    void showAnswer(const HidInterfaceInfo &from, const QString &paragraph) override {
        events.append(QStringLiteral("answer ") + paragraph);
        // Kept apart from the text because two interfaces echoing the same report give identical
        // events; the path tells which one answered.
        answeredBy.append(from.path);
    }
    QStringList events;
    QStringList answeredBy;
};

// A simulated bench with one device per entry of kinds, in that order, so device(i) is the
// interface made from kinds[i]. The view lives as long as the bench, so events of repeated sends
// add up.
struct Bench : SimBench {
    explicit Bench(const QStringList &kinds) : SimBench(kinds, Presence::Probed) {}
    RawSendResult send(const QString &text, bool sendingHex = false, bool readingHex = false) {
        RawSendOptions o;
        o.sendingHex = sendingHex;
        o.readingHex = readingHex;
        return sendRawReport(link, pane, text, o, view);
    }
    RecordingRawView view;
};

// The payload starts at byte 1, after the report ID. It may hold at most 256 bytes, because
// std::copy does not check the end of the report.
HidReport reportWith(const QByteArray &payload) {
    HidReport r = makeReport();
    std::copy(payload.cbegin(), payload.cend(), r.begin() + 1);
    return r;
}

const QString kTooLong = QStringLiteral("box Currently, it does not support more than 256B.");

}  // namespace

class TestRawReport : public QObject {
    Q_OBJECT

private slots:
    void payload_data();
    void payload();
    void sendsToEveryUsableInterface();
    void refusals_data();
    void refusals();
    void limitIsCheckedPerInterface_data();
    void limitIsCheckedPerInterface();
    void answerViews_data();
    void answerViews();
    void failedExchangeGoesOn_data();
    void failedExchangeGoesOn();
};

void TestRawReport::payload_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sendingHex");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("ABC") << QStringLiteral("ABC") << false << true << QByteArray("ABC");
    // As plain text é goes out as the byte E9, unlike in the hexadecimal view, where it is the
    // UTF-8 pair c3 a9.
    QTest::newRow("Latin-1 é is one byte")
        << QStringLiteral("é") << false << true << QByteArray("\xe9");
    QTest::newRow("beyond Latin-1 becomes ?")
        << QStringLiteral("烧1") << false << true << QByteArray("?1");
    // 256 is what a 257-byte report holds beside its ID, so this row and the next sit on both
    // sides of the limit.
    QTest::newRow("256 characters") << QString(256, 'x') << false << true << QByteArray(256, 'x');
    QTest::newRow("257 characters") << QString(257, 'x') << false << false << QByteArray();
    QTest::newRow("hex pairs are decoded")
        << QStringLiteral("41 42 43") << true << true << QByteArray("ABC");
    // Two digits make one byte: 256 sevens become 128 times 0x77, which is 'w'.
    QTest::newRow("hex, 256 digits") << QString(256, '7') << true << true << QByteArray(128, 'w');
    // The limit applies to the digits before decoding, so this is refused although its bytes would
    // fill only about half a report.
    QTest::newRow("hex, 257 digits") << QString(257, '7') << true << false << QByteArray();
    // The text is 512 characters long, but the 256 left without spaces are what is measured.
    QTest::newRow("hex, spaces do not count")
        << QStringLiteral("7 ").repeated(256) << true << true << QByteArray(128, 'w');
    // The limit counts UTF-8: 128 two-byte characters fill it.
    QTest::newRow("hex, 129 two-byte characters")
        << QString(129, QChar(0xE9)) << true << false << QByteArray();
}

void TestRawReport::payload() {
    QFETCH(QString, text);
    QFETCH(bool, sendingHex);
    QFETCH(bool, fits);
    QFETCH(QByteArray, bytes);

    const std::optional<QByteArray> got = rawPayload(text, sendingHex);
    QCOMPARE(got.has_value(), fits);
    // A refused text has no value, and dereferencing the empty optional would be undefined.
    if (fits)
        QCOMPARE(*got, bytes);
}

void TestRawReport::sendsToEveryUsableInterface() {
    Bench b({QStringLiteral("SDK_USB"), QStringLiteral("FlashBoot"), QStringLiteral("keyboard"),
             QStringLiteral("SDK_USB_ID")});
    const RawSendResult r = b.send(QStringLiteral("ABC"));
    QCOMPARE(r.status, RawSendStatus::Sent);
    // The two interfaces that are passed over count neither as answered nor as failed.
    QCOMPARE(r.answered, 2);
    QCOMPARE(r.failed, 0);

    const HidReport expected = reportWith("ABC");
    QCOMPARE(b.sim.device(0).received, QList<HidReport>{expected});
    QCOMPARE(b.sim.device(3).received, QList<HidReport>{expected});
    QVERIFY(b.sim.device(1).received.isEmpty());
    QVERIFY(b.sim.device(2).received.isEmpty());
    // The two interfaces passed over leave a single line in the pane between them, and no box.
    QCOMPARE(b.pane.lines, QStringList{QStringLiteral("GetData Erro2646")});
    // The sim echoes raw reports.
    QCOMPARE(b.view.events,
             QStringList({QStringLiteral("answer ABC"), QStringLiteral("answer ABC")}));
    QCOMPARE(b.view.answeredBy,
             QStringList({b.sim.device(0).info.path, b.sim.device(3).info.path}));
    // One wait per exchange, so the interfaces passed over add none.
    QCOMPARE(b.pacer.waits, QList<int>({50, 50}));
}

void TestRawReport::refusals_data() {
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("text");
    QTest::addColumn<RawSendStatus>("status");
    QTest::addColumn<QString>("event");

    QTest::newRow("no device") << QStringList() << QStringLiteral("ABC") << RawSendStatus::NoDevice
                               << QStringLiteral("box No USB Device is linked!");
    // Both reasons to refuse hold here; the expected box shows that the device check comes first.
    QTest::newRow("no device beats empty text")
        << QStringList() << QString() << RawSendStatus::NoDevice
        << QStringLiteral("box No USB Device is linked!");
    QTest::newRow("empty text") << QStringList{QStringLiteral("SDK_USB")} << QString()
                                << RawSendStatus::EmptyText
                                << QStringLiteral("box Sending Area data is empty!");
}

void TestRawReport::refusals() {
    QFETCH(QStringList, kinds);
    QFETCH(QString, text);
    QFETCH(RawSendStatus, status);
    QFETCH(QString, event);

    Bench b(kinds);
    QCOMPARE(b.send(text).status, status);
    QCOMPARE(b.view.events, QStringList{event});
    QVERIFY(b.pane.lines.isEmpty());
    // Has an effect only in the empty text row; without devices the loop body never runs.
    for (int i = 0; i < b.sim.deviceCount(); ++i)
        QVERIFY(b.sim.device(i).received.isEmpty());
}

void TestRawReport::limitIsCheckedPerInterface_data() {
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sendingHex");
    QTest::addColumn<QStringList>("events");

    const QStringList two{QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB")};
    // The length is checked inside the loop over the interfaces, so one long text brings up the
    // same box once for each usable interface.
    QTest::newRow("257 characters, two interfaces")
        << two << QString(257, 'x') << false << QStringList({kTooLong, kTooLong});
    QTest::newRow("257 hex digits, two interfaces")
        << two << QString(257, 'a') << true << QStringList({kTooLong, kTooLong});
    // An interface that is not usable is passed over before the length check, so nothing is shown
    // and nothing counts as failed.
    QTest::newRow("257 characters, FlashBoot only: no box")
        << QStringList{QStringLiteral("FlashBoot")} << QString(257, 'x') << false << QStringList();
}

void TestRawReport::limitIsCheckedPerInterface() {
    QFETCH(QStringList, kinds);
    QFETCH(QString, text);
    QFETCH(bool, sendingHex);
    QFETCH(QStringList, events);

    Bench b(kinds);
    const RawSendResult r = b.send(text, sendingHex);
    QCOMPARE(b.view.events, events);
    // Each box stands for one interface that failed, so the length of the expected list is also
    // the expected count, 0 for FlashBoot alone.
    QCOMPARE(r.failed, events.size());
    QCOMPARE(r.answered, 0);
    for (int i = 0; i < b.sim.deviceCount(); ++i)
        QVERIFY(b.sim.device(i).received.isEmpty());
}

void TestRawReport::answerViews_data() {
    QTest::addColumn<bool>("readingHex");
    QTest::addColumn<QString>("shown");

    QTest::newRow("text view") << false << QStringLiteral("answer Z OK");
    QString hex = QStringLiteral("answer 00 a5 5a 20 11 4f 4b");
    // The literal above covers bytes 0 to 6; the loop adds the 250 pairs from 7 to 256, which
    // makes 257.
    for (int i = 7; i < kReportSize; ++i)
        hex += QStringLiteral(" 00");
    QTest::newRow("hex view: 257 pairs, report ID first") << true << hex;
}

void TestRawReport::answerViews() {
    QFETCH(bool, readingHex);
    QFETCH(QString, shown);

    Bench b({QStringLiteral("SDK_USB")});
    // A device that answers with a handshake-like report whatever it gets.
    SimFault f;
    const quint8 head[] = {0xA5, 0x5A, 0x20, 0x11, 0x4F, 0x4B};
    // Keys of answerBytes are positions in the whole report, so the first head byte goes to 1,
    // after the report ID.
    for (int i = 0; i < 6; ++i)
        f.answerBytes.insert(i + 1, head[i]);
    // The sim echoes what it received, so without these zeros the '!' bytes sent below would stay
    // in the answer and show up in both views.
    for (int i = 7; i < kReportSize; ++i)
        f.answerBytes.insert(i, 0x00);
    b.sim.device(0).faults.append(f);

    b.send(QString(256, QLatin1Char('!')), false, readingHex);
    QCOMPARE(b.sim.device(0).received, QList<HidReport>{reportWith(QByteArray(256, '!'))});
    QCOMPARE(b.view.events, QStringList{shown});
}

void TestRawReport::failedExchangeGoesOn_data() {
    QTest::addColumn<bool>("failSend");
    QTest::newRow("send fails") << true;
    QTest::newRow("receive fails") << false;
}

void TestRawReport::failedExchangeGoesOn() {
    QFETCH(bool, failSend);

    Bench b({QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB")});
    SimFault f;
    f.failSend = failSend;
    // Exactly one of the two faults is set in each row, and only on the first device; the second
    // one shows that the loop goes on.
    f.failReceive = !failSend;
    b.sim.device(0).faults.append(f);

    // Sent as hexadecimal but read as text, so the echo of bytes 41 42 is shown as AB.
    const RawSendResult r = b.send(QStringLiteral("41 42"), true);
    QCOMPARE(b.view.events,
             QStringList({QStringLiteral("box Send error !"), QStringLiteral("answer AB")}));
    QCOMPARE(r.failed, 1);
    QCOMPARE(r.answered, 1);
    QCOMPARE(b.sim.device(1).received, QList<HidReport>{reportWith("AB")});
    // The wait lies between send and receive: a failed send skips it, leaving only the second
    // interface's, while a failed receive comes after it, which makes two.
    QCOMPARE(b.pacer.waits.size(), failSend ? 1 : 2);
}

QTEST_APPLESS_MAIN(TestRawReport)
#include "tst_rawreport.moc"
