// The simulated bench's scenario file: JSON parsing, the number forms ("0x…",
// decimal strings, JSON numbers) and their ranges, flash blocks and faults.
// A bench that is built then runs an address write and a readout, so the
// faults it describes are applied too.
//
// Input: the scenario file.
#include "fuzzsupport.h"

#include "hid/hidlink.h"
#include "hid/pacer.h"
#include "protocol/operator.h"
#include "protocol/parameters.h"
#include "protocol/session.h"
#include "sim/simdevice.h"
#include "sn/readout.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <sanitizer/lsan_interface.h>

using namespace velquist;
using namespace velquist::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));

    // Qt 5.15's JSON parser loses the earlier value of a duplicated key when
    // that value is an array or object ({"a":[1],"a":2}). Its frames carry no
    // frame pointers, so a suppression could not name it reliably here: the
    // parse runs with leak checking off instead. Memory errors are still
    // caught; the project's own code below runs with leak checking on.
    QString error;
    QJsonParseError parseError;
    QJsonDocument doc;
    std::unique_ptr<SimBackend> fromFile;
    {
        ScratchDir dir;
        const QString path = dir.write(QStringLiteral("bench.json"), input);
        __lsan_disable();
        doc = QJsonDocument::fromJson(input, &parseError);
        // The entry the CLI and the window use, from the file.
        fromFile = SimBackend::fromSwitch(path, &error);
        __lsan_enable();
    }
    if (!fromFile && error.isEmpty())
        fail("a refused scenario gives no reason");
    if (!doc.isObject()) {
        if (fromFile)
            fail("a file that is no JSON object was accepted");
        return 0;
    }

    error.clear();
    std::unique_ptr<SimBackend> sim = SimBackend::fromScenario(doc.object(), &error);
    if (!sim) {
        if (error.isEmpty())
            fail("a refused scenario gives no reason");
        if (fromFile)
            fail("the file was accepted, the same JSON object refused");
        return 0;
    }
    if (!fromFile || fromFile->deviceCount() != sim->deviceCount())
        fail("the file and the same JSON object give different benches");
    // Benches of thousands of interfaces teach nothing more than a few do.
    if (sim->deviceCount() > 16)
        return 0;

    RecordingPacer pacer;
    HidLink link(*sim, pacer);
    link.presence = link.probePresence();
    RecordingOperator op;
    DeviceSession session(link, op);
    session.processEvents = nullptr;
    RecordingLogPane pane;
    {
        DeviceSession::Scope scope(session);
        ValueField field(QStringLiteral("11-22-33-44-55-66"));
        ValueToggle increment(true);
        writeMacAddress(session, pane, MacKind::Bt, field, increment);
    }
    {
        DeviceSession::Scope scope(session);
        RecordingLogPane noDevicePane;
        RecordingReadoutView view(QSize(48, 40));
        readData(session, pane, noDevicePane, ReadoutInputs{QByteArray::fromHex("1FE00000"), 12},
                 view);
    }
    return 0;
}
