/*
 * Picks a HID backend from the environment or from explicit strings, then builds the link on it
 * and the session on the link. Both constructors finish in connectLink(), which dereferences
 * backend_, so each path before it has to leave a backend in place, if only the empty one. A bad
 * scenario or transcript does not stop construction; it is kept as text for the caller to read.
 */
#include "device/devicecontext.h"

#include "sim/simdevice.h"
#ifdef Q_OS_LINUX
#include "hid/linux/hidrawbackend.h"
#elif defined(Q_OS_WIN)
#include "hid/windows/windowsbackend.h"
#endif

namespace velquist {

namespace {

// Stands in where there is no usable backend: it lists no interfaces and opens none, so the link
// and session need no null check.
class NoBackend : public HidBackend {
public:
    QList<HidInterfaceInfo> enumerate() override { return {}; }
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &) override { return nullptr; }
};

}  // namespace

std::unique_ptr<HidBackend> createSystemBackend() {
#ifdef Q_OS_LINUX
    return std::make_unique<HidrawBackend>();
#elif defined(Q_OS_WIN)
    return createWindowsBackend();
#else
    return nullptr;
#endif
}

bool simulateFromEnvironment(QString *value) {
    *value = qEnvironmentVariable("VELQUIST_SIMULATE");
    // An unset variable and an empty one both read as "", so the second call tells them apart:
    // unset gives true, set but empty gives false, "1" gives true.
    return !(value->isEmpty() && qEnvironmentVariableIsSet("VELQUIST_SIMULATE"));
}

QString emptySimulateText() {
    return QStringLiteral(
        "VELQUIST_SIMULATE is set but empty; set it to 1 or a scenario file, or unset it to use "
        "the devices on the USB bus.");
}

DeviceContext::DeviceContext(Operator &op) {
    QString simulate;
    if (simulateFromEnvironment(&simulate)) {
        chooseBackend(simulate);
    } else {
        error_ = emptySimulateText();
        op.warning(QStringLiteral("Warning"), error_);
        backend_ = std::make_unique<NoBackend>();
    }
    connectLink(op, qEnvironmentVariable("VELQUIST_TRANSCRIPT"));
}

DeviceContext::DeviceContext(Operator &op, const QString &simulate, const QString &transcript) {
    chooseBackend(simulate);
    connectLink(op, transcript);
}

void DeviceContext::chooseBackend(const QString &simulate) {
    if (simulate.isEmpty()) {
        backend_ = createSystemBackend();
        if (!backend_)
            backend_ = std::make_unique<NoBackend>();
        return;
    }
    std::unique_ptr<SimBackend> sim = SimBackend::fromSwitch(simulate, &error_);
    if (!sim) {
        // Keep the window usable with nothing attached; the caller shows the error.
        backend_ = std::make_unique<NoBackend>();
    } else {
        // The raw pointer is taken before the move empties sim; backend_ keeps the object alive.
        sim_ = sim.get();
        backend_ = std::move(sim);
    }
}

void DeviceContext::connectLink(Operator &op, const QString &transcript) {
    link_ = std::make_unique<HidLink>(*backend_, sleeper_);
    if (!transcript.isEmpty() && !link_->setTranscriptFile(transcript, &errorReason_))
        error_ = QStringLiteral("cannot open transcript %1").arg(transcript);
    // The callback holds op by reference, so the operator has to outlive the link.
    link_->onTranscriptWriteError = [&op](const QString &file, const QString &reason) {
        op.warning(QStringLiteral("Warning"),
                   QStringLiteral("Cannot write the transcript %1: %2. The reports from here on "
                                  "are not in it.")
                       .arg(file, reason));
    };
    session_ = std::make_unique<DeviceSession>(*link_, op);
}

// Members are destroyed in reverse order of declaration: session, link, pacer, backend, so each
// goes before what it was built on.
DeviceContext::~DeviceContext() = default;

}  // namespace velquist
