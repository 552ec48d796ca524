// The device's answers during an upgrade: the start answer's size echo, the
// per-packet confirmations, the finish verdict, and the restart after a lost
// start answer.
//
// Input: the package size (two bytes, high first, taken modulo 1024: up to
// four full packets and a remainder), the bench (answerbackend.h), then one
// script per report. The package itself is made here, with the CRC the
// device checks, so that an unchanged run ends with a positive verdict.
#include "answerbackend.h"
#include "fuzzsupport.h"

#include "hid/hidlink.h"
#include "hid/pacer.h"
#include "package/upgrade.h"
#include "protocol/operator.h"
#include "protocol/session.h"

using namespace velquist;
using namespace velquist::fuzz;

namespace {

QByteArray makePackage(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 31 + 7);
    if (size >= 4) {
        const quint16 crc = simCrc16Xmodem(data.left(size - 4));
        data[size - 4] = char(crc & 0xFF);
        data[size - 3] = char(crc >> 8);
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteReader in(data, size);
    PackageStore store;
    store.replace(makePackage(in.word() % 1024));

    AnswerBackend backend(in);
    RecordingPacer pacer;
    HidLink link(backend, pacer);
    link.presence = link.probePresence();
    RecordingOperator op;
    DeviceSession session(link, op);
    session.processEvents = nullptr;
    RecordingLogPane pane;
    RecordingLogPane scanPane;
    RecordingProgress progress;

    DeviceSession::Scope scope(session);
    const OpStatus status = upgradeDevices(session, store, pane, scanPane, progress);

    for (int value : qAsConst(progress.values)) {
        if (value < 0 || value > 100)
            fail("progress outside 0..100");
    }
    if (store.locked())
        fail("the package store is still locked after the upgrade");
    if (status == OpStatus::Succeeded && store.image().isEmpty())
        fail("an upgrade without a package succeeded");
    return 0;
}
