// The data readout against the simulated device: the request, what the
// answer's data becomes as text, and a QR picture that a real decoder reads.
#include "qrdecode.h"
#include "sn/readout.h"
#include "snbench.h"

#include <QtTest>

using namespace velquist;

namespace {

// Tests fill the simulated flash at this address, while the request takes its offset from
// defaultSnOffset(). The two must name the same place, or the text read back would not be what was
// written.
constexpr quint32 kSnAddress = 0x1FE000;

// Twelve is the length of the serials used here; tests with longer, shorter or no data pass their
// own length.
ReadoutInputs defaultInputs(int length = 12) {
    return ReadoutInputs{defaultSnOffset(), length};
}

// Every pixel is either fully transparent or opaque black: no anti-aliasing.
bool onlyBlackAndClear(const QImage &image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // The colour of a clear pixel does not matter, so its alpha alone is checked, while a
            // dark pixel must match in all four channels.
            if (p != qRgba(0, 0, 0, 255) && qAlpha(p) != 0)
                return false;
        }
    }
    return true;
}

// Fills the largest read with a repeating A to Z, so that a cut or shifted answer no longer equals
// it.
QByteArray longestData() {
    QByteArray data;
    for (int i = 0; i < kMaxReadBytes; ++i)
        data += char('A' + i % 26);
    return data;
}

}  // namespace

// The class keeps no state: every case that talks to a device builds its own SimBench, so faults,
// received reports and recorded waits never carry over.
class TestReadout : public QObject {
    Q_OBJECT

private slots:
    void request();
    void answers_data();
    void answers();
    void noData();
    void dataLengthBeyondTheReport();
    void pictureFillsTheLabel();
    void unencodableTextEndsTheReadout();
    void noDevice();
    void restartDoesNotWaitAfter();
    void wrongAnswerHeaderEnds();
};

void TestReadout::request() {
    // The buffer starts full of 0xEE, so a byte the builder leaves unset shows up in the
    // comparisons below.
    HidReport buffer = makeReport(0xEE);
    buildReadRequest(buffer, defaultSnOffset(), 12);
    // The offset 1F E0 00 and the length 00 0C (12) stand high byte first. The final 0x50 is the
    // low byte of the sum of all bytes before it, 0x250, so changing the offset or length here
    // changes that byte too.
    QCOMPARE(reportBytes(buffer, 0, 14).toHex(' '),
             QByteArray::fromHex("00 A5 5A 20 20 06 00 00 1F E0 00 00 0C 50").toHex(' '));
    QCOMPARE(reportBytes(buffer, 14, kReportSize - 14), QByteArray(kReportSize - 14, '\0'));

    // What actually goes out, after the handshake.
    SimBench bench;
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    readData(bench.session, bench.pane, noDevicePane, defaultInputs(), view);
    QCOMPARE(bench.device().received.size(), 2);
    // Report 0 is the handshake. Report 1 must equal the buffer built by hand above, which ties
    // readData() to buildReadRequest().
    QCOMPARE(bench.device().received[1], buffer);
    QCOMPARE(bench.pacer.waits, (QList<int>{50, 50}));
}

void TestReadout::answers_data() {
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded");  // what the QR code holds

    QTest::newRow("serial") << QByteArray("A1B2C3D4E5F6") << "A1B2C3D4E5F6"
                            << QByteArray("A1B2C3D4E5F6");
    QTest::newRow("lower case kept")
        << QByteArray("abcdef123456") << "abcdef123456" << QByteArray("abcdef123456");
    // Bytes that are not valid UTF-8 become one U+FFFD each. The QR code holds that replaced text,
    // 12 x 3 = 36 bytes, and not the raw 0xFF bytes.
    QTest::newRow("erased flash") << QByteArray(12, '\xff') << QString(12, QChar(0xFFFD))
                                  << QString(12, QChar(0xFFFD)).toUtf8();
    // The shown text keeps all 12 characters, but the QR code ends before the NUL. The explicit
    // length is needed because a plain C string would stop there as well.
    QTest::newRow("NUL in the middle")
        << QByteArray("A1B2C3\0D4E5F", 12) << QString::fromLatin1("A1B2C3\0D4E5F", 12)
        << QByteArray("A1B2C3");
    // The read length counts bytes: three characters of three bytes plus ABC make 12.
    QTest::newRow("UTF-8 text") << QByteArray("序列号ABC") << QString::fromUtf8("序列号ABC")
                                << QByteArray("序列号ABC");
    QTest::newRow("longest data") << longestData() << QString::fromLatin1(longestData())
                                  << longestData();
}

void TestReadout::answers() {
    QFETCH(QByteArray, flash);
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);

    SimBench bench;
    bench.device().writeFlash(kSnAddress, flash);
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    // The length asked for is the size of the flash data, so rows may differ in length without a
    // column for it.
    QCOMPARE(readData(bench.session, bench.pane, noDevicePane, defaultInputs(flash.size()), view),
             OpStatus::Succeeded);
    QCOMPARE(view.text, text);
    QVERIFY(!view.hidden);
    QCOMPARE(view.picture.size(), QSize(431, 351));
    QCOMPARE(decodeQrPicture(view.picture), encoded);
    QVERIFY(bench.pane.lines.isEmpty());
    QVERIFY(noDevicePane.lines.isEmpty());
}

// A length of 0 fails with a log line. The old text stays while the old picture is cleared, so
// both are set beforehand to tell "kept" from "never set".
void TestReadout::noData() {
    SimBench bench;
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    view.text = QStringLiteral("shown before");
    view.picture = QImage(431, 351, QImage::Format_ARGB32);
    QCOMPARE(readData(bench.session, bench.pane, noDevicePane, defaultInputs(0), view),
             OpStatus::Failed);
    QCOMPARE(bench.pane.lines, QStringList{QStringLiteral("获取数据 :NO data erro")});
    QCOMPARE(view.text, QStringLiteral("shown before"));
    QVERIFY(view.picture.isNull());
    QVERIFY(!view.hidden);
}

// A device that claims 300 bytes: only what the report holds is taken.
void TestReadout::dataLengthBeyondTheReport() {
    SimBench bench;
    bench.device().writeFlash(kSnAddress, longestData());
    SimFault f;
    f.on = SimReportKind::Read;
    // Bytes 11 and 12 of the answer carry the data length, high byte first: 0x012C is 300.
    f.answerBytes[11] = 0x01;
    f.answerBytes[12] = 0x2C;
    bench.device().faults << f;
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    QCOMPARE(readData(bench.session, bench.pane, noDevicePane, defaultInputs(244), view),
             OpStatus::Succeeded);
    QCOMPARE(view.text, QString::fromLatin1(longestData()));

    // The same limit without a device: a claimed length of 0xFFFF (65535) still yields
    // kMaxReadBytes bytes.
    HidReport answer = makeReport(0x41);
    answer[11] = 0xFF;
    answer[12] = 0xFF;
    QCOMPARE(readoutData(answer), QByteArray(kMaxReadBytes, 'A'));
}

// Version 7 (45 modules) stretched over 431 x 351: modules of 9.58 x 7.8
// pixels, the finder patterns in three corners touching the edges, light
// modules transparent.
void TestReadout::pictureFillsTheLabel() {
    const std::optional<QrSymbol> symbol = encodeQr("A1B2C3D4E5F6");
    QVERIFY(symbol);
    // A QR symbol is 17 + 4 x version modules wide, so version 7 gives 45. The pixel positions
    // below depend on this width.
    QCOMPARE(symbol->version, 7);
    QCOMPARE(symbol->width, 45);

    const QImage picture = drawQrSymbol(*symbol, QSize(431, 351));
    QCOMPARE(picture.size(), QSize(431, 351));
    QVERIFY(picture.hasAlphaChannel());
    const QRgb black = qRgba(0, 0, 0, 255);
    QCOMPARE(picture.pixel(0, 0), black);
    QCOMPARE(picture.pixel(430, 0), black);
    QCOMPARE(picture.pixel(0, 350), black);
    QCOMPARE(qAlpha(picture.pixel(430, 350)), 0);  // no finder pattern in that corner
    // Row 1 of the finder pattern: dark module 0, light modules 1..5, dark 6.
    QCOMPARE(picture.pixel(5, 10), black);
    QCOMPARE(qAlpha(picture.pixel(15, 10)), 0);
    QCOMPARE(qAlpha(picture.pixel(50, 10)), 0);
    QCOMPARE(picture.pixel(63, 10), black);
    QVERIFY(onlyBlackAndClear(picture));

    QCOMPARE(decodeQrPicture(picture), QByteArray("A1B2C3D4E5F6"));
}

// Text that begins with NUL leaves nothing to encode: the label stays hidden
// and empty and the next device is not asked.
void TestReadout::unencodableTextEndsTheReadout() {
    // The second device is there to show that the failure ends the whole readout, not just the
    // first device's turn.
    SimBench bench(2);
    bench.device(0).writeFlash(kSnAddress, QByteArray("\0B2C3D4E5F6", 12));
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    QCOMPARE(readData(bench.session, bench.pane, noDevicePane, defaultInputs(), view),
             OpStatus::Failed);
    // The text is set before the encoding is tried, so it is shown in full although no picture
    // follows.
    QCOMPARE(view.text, QString::fromLatin1("\0B2C3D4E5F6", 12));
    QVERIFY(view.hidden);
    QVERIFY(view.picture.isNull());
    QVERIFY(bench.device(1).received.isEmpty());
    QVERIFY(bench.pane.lines.isEmpty());
}

// Without a device the message goes to the separate pane and to a warning box, the ordinary log
// stays empty, and a picture from an earlier readout is cleared.
void TestReadout::noDevice() {
    SimBench bench;
    bench.link.presence = Presence();
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    view.picture = QImage(431, 351, QImage::Format_ARGB32);
    QCOMPARE(readData(bench.session, bench.pane, noDevicePane, defaultInputs(), view),
             OpStatus::NoDevice);
    QCOMPARE(noDevicePane.lines, QStringList{QStringLiteral("No USB Device is linked!")});
    QVERIFY(bench.pane.lines.isEmpty());
    QCOMPARE(bench.op.boxes.size(), 1);
    QCOMPARE(bench.op.boxes[0].title, QStringLiteral("Warning"));
    QCOMPARE(bench.op.boxes[0].text, QStringLiteral("No USB Device is linked!"));
    QVERIFY(view.picture.isNull());
    QVERIFY(bench.device().received.isEmpty());
}

// The first handshake gets no answer and the readout starts again by itself. The text must still
// be set just once.
void TestReadout::restartDoesNotWaitAfter() {
    SimBench bench;
    bench.device().writeFlash(kSnAddress, "A1B2C3D4E5F6");
    SimFault silent;
    silent.on = SimReportKind::Handshake;
    silent.nth = 1;
    silent.failReceive = true;
    bench.device().faults << silent;
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    readData(bench.session, bench.pane, noDevicePane, defaultInputs(), view);
    QCOMPARE(view.text, QStringLiteral("A1B2C3D4E5F6"));
    QCOMPARE(view.texts, 1);
    // A clean readout waits twice, as in request(). The third wait is all the failed handshake
    // adds; a pause after the restart would show up as a fourth entry.
    QCOMPARE(bench.pacer.waits, (QList<int>{50, 50, 50}));
}

// An answer with a wrong header fails without a log line and without touching the text, and the
// second device is not asked.
void TestReadout::wrongAnswerHeaderEnds() {
    SimBench bench(2);
    bench.device(0).writeFlash(kSnAddress, "A1B2C3D4E5F6");
    SimFault f;
    f.on = SimReportKind::Read;
    // Byte 4 is 0x20 in the request, so 0x31 makes the answer's header differ.
    f.answerBytes[4] = 0x31;
    bench.device(0).faults << f;
    RecordingLogPane noDevicePane;
    RecordingReadoutView view;
    QCOMPARE(readData(bench.session, bench.pane, noDevicePane, defaultInputs(), view),
             OpStatus::Failed);
    QVERIFY(bench.pane.lines.isEmpty());
    QCOMPARE(view.texts, 0);
    QVERIFY(bench.device(1).received.isEmpty());
}

QTEST_MAIN(TestReadout)
#include "tst_readout.moc"
