// The device's answers to the data readout: handshake, the read answer's
// length field (bytes 11-12) and data, their UTF-8 decoding and QR picture.
//
// Input: the SN length byte, a length byte and that many bytes put into every
// device's flash at the SN offset, the bench (answerbackend.h), then one
// script per report.
#include "answerbackend.h"
#include "fuzzsupport.h"

#include "hid/hidlink.h"
#include "hid/pacer.h"
#include "protocol/operator.h"
#include "protocol/session.h"
#include "settings/settingsfiles.h"
#include "sn/readout.h"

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
    ReadoutInputs inputs;
    inputs.snOffset = snOffsetFromText(QStringLiteral("0x1FE000"));
    inputs.snLength = in.byte();
    const QByteArray stored = in.bytes(in.byte());

    AnswerBackend backend(in);
    for (int i = 0; i < backend.sim().deviceCount(); ++i)
        backend.sim().device(i).writeFlash(0x1FE000, stored);

    RecordingPacer pacer;
    HidLink link(backend, pacer);
    link.presence = link.probePresence();
    RecordingOperator op;
    DeviceSession session(link, op);
    session.processEvents = nullptr;
    RecordingLogPane pane;
    RecordingLogPane noDevicePane;
    // Small, so drawing the picture does not dominate the run.
    RecordingReadoutView view(QSize(48, 40));

    DeviceSession::Scope scope(session);
    const OpStatus status = readData(session, pane, noDevicePane, inputs, view);
    if (status == OpStatus::Succeeded && (view.picture.isNull() || view.hidden))
        fail("readout succeeded without showing its picture");
    if (!view.picture.isNull() && view.picture.size() != view.size)
        fail("picture drawn at another size than the view's");
    return 0;
}
