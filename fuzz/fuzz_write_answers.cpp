// The device's answers to an address or name write: the handshake answer
// (header, "OK", status), the command answer and its result byte, and the
// restart path after an answer that never came.
//
// Input: one flags byte (bit 0 name instead of address, bit 1 BLE instead of
// BT, bit 2 auto-increment, bit 3 the field's text from the input: a length
// byte and that many UTF-8 bytes), the bench (answerbackend.h), the field's
// text if flagged, then one script per report.
#include "answerbackend.h"
#include "fuzzsupport.h"

#include "hid/hidlink.h"
#include "hid/pacer.h"
#include "protocol/operator.h"
#include "protocol/parameters.h"
#include "protocol/session.h"

using namespace velquist;
using namespace velquist::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteReader in(data, size);
    const quint8 flags = in.byte();
    const bool name = flags & 0x01;
    const bool ble = flags & 0x02;

    AnswerBackend backend(in);
    ValueField field(name ? QStringLiteral("Velquist00001") : QStringLiteral("11-22-33-44-55-66"));
    if (flags & 0x08)
        field.value = QString::fromUtf8(in.bytes(in.byte()));
    ValueToggle autoIncrement(flags & 0x04);

    RecordingPacer pacer;
    HidLink link(backend, pacer);
    link.presence = link.probePresence();
    RecordingOperator op;
    DeviceSession session(link, op);
    session.processEvents = nullptr;
    RecordingLogPane pane;

    DeviceSession::Scope scope(session);
    if (name)
        writeName(session, pane, ble ? NameKind::Ble : NameKind::Bt, field, autoIncrement);
    else
        writeMacAddress(session, pane, ble ? MacKind::Ble : MacKind::Bt, field, autoIncrement);

    // An unanswered handshake restarts the whole operation, at most
    // maxRestartDepth times, and each run shakes hands once per interface.
    int handshakes = 0;
    for (int i = 0; i < backend.sim().deviceCount(); ++i) {
        for (const HidReport &r : backend.sim().device(i).received)
            handshakes += classifyReport(r) == SimReportKind::Handshake;
    }
    if (handshakes > backend.sim().deviceCount() * (session.maxRestartDepth + 1))
        fail("more handshakes than the restart bound allows");
    return 0;
}
