/*
 * Puts together what the window needs to talk to devices: a backend, a link on top of it and a
 * session on top of the link. The backend is the simulator when a switch text is given, else the
 * system's own. Each layer is built from a reference to the one before, so the order of
 * construction matters.
 */
#include "app/devicecontext.h"

#include "sim/simdevice.h"
#ifdef Q_OS_LINUX
#include "hid/linux/hidrawbackend.h"
#endif

namespace velquist {

namespace {

// Stands in where there is no usable backend: it lists no interfaces and opens none, so the link
// has an object to refer to.
class NoBackend : public HidBackend {
public:
    QList<HidInterfaceInfo> enumerate() override { return {}; }
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &) override { return nullptr; }
};

}  // namespace

std::unique_ptr<HidBackend> createSystemBackend() {
#ifdef Q_OS_LINUX
    return std::make_unique<HidrawBackend>();
#else
    return nullptr;
#endif
}

DeviceContext::DeviceContext(Operator &op)
    : DeviceContext(op, qEnvironmentVariable("VELQUIST_SIMULATE"),
                    qEnvironmentVariable("VELQUIST_TRANSCRIPT")) {}

DeviceContext::DeviceContext(Operator &op, const QString &simulate, const QString &transcript) {
    if (simulate.isEmpty()) {
        backend_ = createSystemBackend();
        if (!backend_)
            backend_ = std::make_unique<NoBackend>();
    } else {
        std::unique_ptr<SimBackend> sim = SimBackend::fromSwitch(simulate, &error_);
        if (!sim) {
            // Keep the window usable with nothing attached; the caller shows the error.
            backend_ = std::make_unique<NoBackend>();
        } else {
            // The plain pointer is taken before ownership moves to backend_; the move leaves the
            // object where it is, so sim_ stays valid as long as backend_ holds it.
            sim_ = sim.get();
            backend_ = std::move(sim);
        }
    }
    link_ = std::make_unique<HidLink>(*backend_, sleeper_);
    if (!transcript.isEmpty() && !link_->setTranscriptFile(transcript))
        error_ = QStringLiteral("cannot open transcript %1").arg(transcript);
    session_ = std::make_unique<DeviceSession>(*link_, op);
}

DeviceContext::~DeviceContext() = default;

}  // namespace velquist
