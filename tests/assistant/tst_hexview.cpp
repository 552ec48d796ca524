// The assistant's text and hexadecimal views and the toggles between them.
#include "assistant/hexview.h"

#include <QtTest>

using namespace velquist;

namespace {

// Builds the string one UTF-16 code unit at a time, so an expected value can hold control
// characters such as U+0004 that a literal would hide.
QString chars(std::initializer_list<ushort> codes) {
    QString s;
    for (ushort c : codes)
        s.append(QChar(c));
    return s;
}

}  // namespace

class TestHexView : public QObject {
    Q_OBJECT

private slots:
    void toHex_data();
    void toHex();
    void fromHex_data();
    void fromHex();
    void roundTrip();
    void answerViews();
};

void TestHexView::toHex_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");

    QTest::newRow("ABC") << QStringLiteral("ABC") << QStringLiteral("41 42 43");
    QTest::newRow("é is two UTF-8 bytes") << QStringLiteral("é") << QStringLiteral("c3 a9");
    QTest::newRow("Chinese") << QStringLiteral("烧") << QStringLiteral("e7 83 a7");
    QTest::newRow("line break kept as a byte")
        << QStringLiteral("A\nB") << QStringLiteral("41 0a 42");
    QTest::newRow("empty") << QString() << QString();
}

void TestHexView::toHex() {
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QCOMPARE(textToHexView(text), hex);
}

void TestHexView::fromHex_data() {
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("text");

    QTest::newRow("41 42 43") << QStringLiteral("41 42 43") << QStringLiteral("ABC");
    QTest::newRow("upper-case digits") << QStringLiteral("4A 4b") << QStringLiteral("JK");
    // Decoding maps each byte to the character of the same code and does not read UTF-8, so only
    // ASCII survives a round trip.
    QTest::newRow("é stays two characters") << QStringLiteral("c3 a9") << chars({0x00C3, 0x00A9});
    // An invalid pair still yields a character: the expected string is one U+0000 long, not empty.
    QTest::newRow("4G is not hex") << QStringLiteral("4G") << QString(QChar(0x0000));
    // A lone last digit counts as the low one: 4 gives U+0004, not 0x40.
    QTest::newRow("odd digit count") << QStringLiteral("41 4") << chars({'A', 0x0004});
    // Without its spaces the input is 4142, which pairs up as 41 42.
    QTest::newRow("spaces ignored, pairs from the start")
        << QStringLiteral("4 14 2") << QStringLiteral("AB");
    QTest::newRow("paragraphs decoded apart")
        << QStringLiteral("41 42\n43") << QStringLiteral("AB\nC");
    QTest::newRow("empty") << QString() << QString();
}

void TestHexView::fromHex() {
    QFETCH(QString, hex);
    QFETCH(QString, text);
    QCOMPARE(hexViewToText(hex), text);
}

void TestHexView::roundTrip() {
    // ASCII comes back as it was; é does not (see fromHex).
    const QString text = QStringLiteral("Z OK\nline 2");
    // The line break travels as the pair 0a here, so it comes back by decoding and not by the
    // paragraph split.
    QCOMPARE(hexViewToText(textToHexView(text)), text);
}

void TestHexView::answerViews() {
    HidReport answer = makeReport();
    const quint8 head[] = {0xA5, 0x5A, 0x20, 0x11, 0x4F, 0x4B};
    std::copy(std::begin(head), std::end(head), answer.begin() + 1);
    // A5 and 11 are not printable ASCII and drop out; 5A 20 4F 4B remain as "Z OK".
    QCOMPARE(answerTextView(answer), QStringLiteral("Z OK"));

    const QString hex = answerHexView(answer);
    const QStringList pairs = hex.split(QLatin1Char(' '));
    QCOMPARE(pairs.size(), kReportSize);
    QCOMPARE(pairs.mid(0, 7).join(' '), QStringLiteral("00 a5 5a 20 11 4f 4b"));
    QVERIFY(!hex.startsWith(' ') && !hex.endsWith(' '));

    // 0x7F and 0x1F are left out; the report ID never shows in text view.
    HidReport edges = makeReport();
    // A printable report ID shows that byte 0 is skipped for its position, not its value.
    edges[0] = 'X';
    edges[1] = 0x1F;
    edges[2] = 0x20;
    edges[3] = 0x7E;
    edges[4] = 0x7F;
    // The last byte of the report: the zeros before it are left out but do not end the text.
    edges[256] = 'E';
    QCOMPARE(answerTextView(edges), QStringLiteral(" ~E"));
}

QTEST_APPLESS_MAIN(TestHexView)
#include "tst_hexview.moc"
