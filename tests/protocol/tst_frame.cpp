// The frame's arithmetic on its own: the additive checksum with its start
// value and the includeSelf doubling, the length field orders and the data
// frame's limit.
#include "protocol/frame.h"

#include <QtTest>

using namespace velquist;

class TestFrame : public QObject {
    Q_OBJECT

private slots:
    void accumulateChecksum_data();
    void accumulateChecksum();
    void dataFrameLengthOrder_data();
    void dataFrameLengthOrder();
    void dataBeyondTheFrameIsNotSent();
};

void TestFrame::accumulateChecksum_data() {
    QTest::addColumn<QByteArray>("body");  // bytes 1.. up to the checksum byte
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("includeSelf");
    QTest::addColumn<int>("expected");

    QTest::newRow("plain sum") << QByteArray::fromHex("010203") << 0 << false << 0x06;
    QTest::newRow("self doubles the sum") << QByteArray::fromHex("010203") << 0 << true << 0x0C;
    QTest::newRow("start value, plain") << QByteArray::fromHex("010203") << 0x10 << false << 0x16;
    // The start value is part of what gets doubled.
    QTest::newRow("start value, self") << QByteArray::fromHex("010203") << 0x10 << true << 0x2C;
    QTest::newRow("wraps modulo 256") << QByteArray::fromHex("ffff") << 0 << true << 0xFC;
    QTest::newRow("handshake request")
        << QByteArray::fromHex("a55a2010000181") << 0 << false << 0xB1;
    QTest::newRow("BT MAC worked example")
        << QByteArray::fromHex("a55a2030000db1b5b6810006112233445566") << 0 << true << 0xC8;
}

void TestFrame::accumulateChecksum() {
    QFETCH(QByteArray, body);
    QFETCH(int, start);
    QFETCH(bool, includeSelf);
    QFETCH(int, expected);

    HidReport frame = makeReport();
    for (int i = 0; i < body.size(); ++i)
        frame[1 + i] = quint8(body[i]);
    const int position = 1 + body.size();
    frame[position] = quint8(start);
    frame[position + 1] = 0x77;  // bytes after the checksum are not counted
    velquist::accumulateChecksum(frame, position, includeSelf);
    QCOMPARE(int(frame[position]), expected);
    QCOMPARE(int(frame[position + 1]), 0x77);
    QCOMPARE(int(frame[0]), 0);
}

void TestFrame::dataFrameLengthOrder_data() {
    QTest::addColumn<int>("order");
    QTest::addColumn<int>("byte5");
    QTest::addColumn<int>("byte6");
    QTest::newRow("HighFirst") << int(LengthOrder::HighFirst) << 0x00 << 0x0A;
    QTest::newRow("LowFirst") << int(LengthOrder::LowFirst) << 0x0A << 0x00;
}

void TestFrame::dataFrameLengthOrder() {
    QFETCH(int, order);
    QFETCH(int, byte5);
    QFETCH(int, byte6);
    HidReport buffer = makeReport(0xEE);  // leftovers of an earlier command
    buildDataFrame(buffer, kBtNameTarget, QByteArray("abc"), LengthOrder(order));
    QCOMPARE(int(buffer[5]), byte5);
    QCOMPARE(int(buffer[6]), byte6);
    for (int i = 17; i < kReportSize; ++i)
        QCOMPARE(int(buffer[i]), 0);
}

void TestFrame::dataBeyondTheFrameIsNotSent() {
    HidReport buffer = makeReport();
    buildDataFrame(buffer, kBtNameTarget, QByteArray(300, 'x'), LengthOrder::LowFirst);
    QCOMPARE(int(buffer[5]), kMaxDataBytes + 7);
    QCOMPARE(int(buffer[12]), kMaxDataBytes);
    QCOMPARE(int(buffer[13 + kMaxDataBytes - 1]), int('x'));
    // The checksum sits right after the last data byte, in the report's last byte.
    QCOMPARE(13 + kMaxDataBytes, kReportSize - 1);
    HidReport check = buffer;
    check[13 + kMaxDataBytes] = 0;
    velquist::accumulateChecksum(check, 13 + kMaxDataBytes, true);
    QCOMPARE(buffer[13 + kMaxDataBytes], check[13 + kMaxDataBytes]);
}

QTEST_APPLESS_MAIN(TestFrame)
#include "tst_frame.moc"
