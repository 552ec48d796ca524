// The uhid adapter without a kernel: what velquist-sim tells the kernel when
// it creates a device, and how the model's answers and faults turn into the
// replies to the kernel's report requests. The run through the real kernel is
// the kernel-labelled test next to this one.
#include "hid/linux/reportdescriptor.h"
#include "sim/uhid/uhiddevice.h"

#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace velquist;

namespace {

HidReport handshakeRequest() {
    HidReport r = makeReport();
    r[1] = 0xA5;
    r[2] = 0x5A;
    r[3] = 0x20;
    r[4] = 0x10;
    return r;
}

uhid_event outputEvent(const HidReport &report) {
    uhid_event ev{};
    ev.type = UHID_OUTPUT;
    ev.u.output.size = kReportSize;
    ev.u.output.rtype = UHID_OUTPUT_REPORT;
    std::memcpy(ev.u.output.data, report.data(), kReportSize);
    return ev;
}

uhid_event setReportEvent(const HidReport &report, quint32 id) {
    uhid_event ev{};
    ev.type = UHID_SET_REPORT;
    ev.u.set_report.id = id;
    ev.u.set_report.rtype = UHID_OUTPUT_REPORT;
    ev.u.set_report.size = kReportSize;
    std::memcpy(ev.u.set_report.data, report.data(), kReportSize);
    return ev;
}

uhid_event getReportEvent(quint32 id) {
    uhid_event ev{};
    ev.type = UHID_GET_REPORT;
    ev.u.get_report.id = id;
    ev.u.get_report.rtype = UHID_INPUT_REPORT;
    return ev;
}

HidReport replyData(const uhid_event &reply) {
    HidReport r;
    std::memcpy(r.data(), reply.u.get_report_reply.data, kReportSize);
    return r;
}

}  // namespace

class TestUhidAnswer : public QObject {
    Q_OBJECT
private slots:
    void createEvent_data();
    void createEvent();
    void outputThenGetReport_data();
    void outputThenGetReport();
    void setReportFault();
    void eventsWithoutReply();
};

void TestUhidAnswer::createEvent_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint16>("usage");
    QTest::addColumn<quint32>("product");
    QTest::newRow("SDK_USB") << "SDK_USB" << quint16(0x55AA) << quint32(0x1234);
    QTest::newRow("SDK_USB by ID") << "SDK_USB_ID" << quint16(0x0001) << quint32(0x1234);
    QTest::newRow("FlashBoot") << "FlashBoot" << quint16(0xAA55) << quint32(0x1235);
}

// The kernel gets the kind's collection and IDs; hidraw reads the usage back
// from this very descriptor, so it must parse as the backend parses it.
void TestUhidAnswer::createEvent() {
    QFETCH(QString, kind);
    QFETCH(quint16, usage);
    QFETCH(quint32, product);
    SimBackend sim;
    SimDeviceModel &model = sim.addDevice(kind);
    const uhid_event ev = uhidCreateEvent(model.info, QStringLiteral("Velquist simulated"));
    QCOMPARE(ev.type, quint32(UHID_CREATE2));
    const auto &c = ev.u.create2;
    QCOMPARE(c.bus, quint16(0x03));
    QCOMPARE(c.vendor, quint32(0x8888));
    QCOMPARE(c.product, product);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(c.name)), QByteArray("Velquist simulated"));
    const QByteArray descriptor(reinterpret_cast<const char *>(c.rd_data), c.rd_size);
    QCOMPARE(descriptor, uhidReportDescriptor(0xFF00, usage));
    const auto parsed = parseTopLevelUsage(descriptor);
    QVERIFY(parsed.has_value());
    QCOMPARE(parsed->usagePage, quint16(0xFF00));
    QCOMPARE(parsed->usage, usage);
}

void TestUhidAnswer::outputThenGetReport_data() {
    QTest::addColumn<bool>("viaSetReport");
    QTest::newRow("UHID_OUTPUT") << false;
    QTest::newRow("UHID_SET_REPORT") << true;
}

// An output report reaches the model whole, report ID byte included, and the
// next GET_REPORT carries its answer; a second GET_REPORT has none to give.
void TestUhidAnswer::outputThenGetReport() {
    QFETCH(bool, viaSetReport);
    SimBackend sim;
    SimDeviceModel &model = sim.addDevice(QStringLiteral("SDK_USB"));
    const HidReport request = handshakeRequest();

    const auto ack =
        uhidAnswer(model, viaSetReport ? setReportEvent(request, 7) : outputEvent(request));
    QCOMPARE(ack.has_value(), viaSetReport);
    if (viaSetReport) {
        QCOMPARE(ack->type, quint32(UHID_SET_REPORT_REPLY));
        QCOMPARE(ack->u.set_report_reply.id, quint32(7));
        QCOMPARE(ack->u.set_report_reply.err, quint16(0));
    }
    QCOMPARE(model.received.size(), 1);
    QCOMPARE(model.received.first(), request);

    const auto reply = uhidAnswer(model, getReportEvent(9));
    QVERIFY(reply.has_value());
    QCOMPARE(reply->type, quint32(UHID_GET_REPORT_REPLY));
    QCOMPARE(reply->u.get_report_reply.id, quint32(9));
    QCOMPARE(reply->u.get_report_reply.err, quint16(0));
    QCOMPARE(reply->u.get_report_reply.size, quint16(kReportSize));
    const HidReport answer = replyData(*reply);
    QCOMPARE(answer[0], quint8(0x00));
    QCOMPARE(answer[3], quint8(0x20));
    QCOMPARE(answer[4], quint8(0x11));
    QCOMPARE(answer[7], quint8('O'));
    QCOMPARE(answer[8], quint8('K'));

    const auto again = uhidAnswer(model, getReportEvent(10));
    QVERIFY(again.has_value());
    QCOMPARE(again->u.get_report_reply.err, quint16(EIO));
}

// A report the device refuses fails the kernel's SET_REPORT; one whose
// answer never comes fails the GET_REPORT at once.
void TestUhidAnswer::setReportFault() {
    SimBackend sim;
    SimDeviceModel &model = sim.addDevice(QStringLiteral("SDK_USB"));
    SimFault refuse;
    refuse.report = 1;
    refuse.failSend = true;
    SimFault silence;
    silence.report = 2;
    silence.failReceive = true;
    model.faults << refuse << silence;

    const auto refused = uhidAnswer(model, setReportEvent(handshakeRequest(), 1));
    QCOMPARE(refused->u.set_report_reply.err, quint16(EIO));
    QVERIFY(model.received.isEmpty());

    QVERIFY(!uhidAnswer(model, outputEvent(handshakeRequest())).has_value());
    QCOMPARE(model.received.size(), 1);
    QCOMPARE(uhidAnswer(model, getReportEvent(2))->u.get_report_reply.err, quint16(EIO));
}

void TestUhidAnswer::eventsWithoutReply() {
    SimBackend sim;
    SimDeviceModel &model = sim.addDevice(QStringLiteral("SDK_USB"));
    for (quint32 type : {UHID_START, UHID_STOP, UHID_OPEN, UHID_CLOSE}) {
        uhid_event ev{};
        ev.type = type;
        QVERIFY(!uhidAnswer(model, ev).has_value());
    }
    QVERIFY(model.received.isEmpty());
}

QTEST_GUILESS_MAIN(TestUhidAnswer)
#include "tst_uhidanswer.moc"
