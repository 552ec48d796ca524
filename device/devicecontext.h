// What the window's and the CLI's device operations share: the backend chosen
// at start (hidraw, or the simulated device under VELQUIST_SIMULATE), the
// link with its pacer and transcript, and the device session.
#pragma once

#include "hid/hidlink.h"
#include "protocol/session.h"

#include <memory>

namespace velquist {

class SimBackend;

// VELQUIST_SIMULATE as the environment has it, into *value (empty when unset). False when it is
// set but empty: a script whose scenario variable expanded to nothing must not reach the real
// devices, so that is refused rather than read as "unset".
bool simulateFromEnvironment(QString *value);
// Why an empty VELQUIST_SIMULATE is refused.
QString emptySimulateText();

class DeviceContext {
public:
    // Reads VELQUIST_SIMULATE and VELQUIST_TRANSCRIPT. A scenario that cannot
    // be read leaves an empty bench and says why in error(); so does an empty
    // VELQUIST_SIMULATE, with a warning box as well. A transcript line that
    // cannot be written is told in a warning box, once.
    explicit DeviceContext(Operator &op);
    // simulate: "" = the OS backend, "1" = one simulated device, else a scenario file.
    DeviceContext(Operator &op, const QString &simulate, const QString &transcript);
    ~DeviceContext();

    QString error() const { return error_; }
    // Why, when error() is about a file: what is at its name, or the system's reason.
    QString errorReason() const { return errorReason_; }

    HidLink &link() { return *link_; }
    DeviceSession &session() { return *session_; }
    // The simulated device, when one is in use.
    SimBackend *sim() const { return sim_; }
    // Tests replace the waits so nothing sleeps.
    void setPacer(Pacer &pacer) { link_->setPacer(pacer); }

private:
    void chooseBackend(const QString &simulate);
    void connectLink(Operator &op, const QString &transcript);

    std::unique_ptr<HidBackend> backend_;
    SleepingPacer sleeper_;
    std::unique_ptr<HidLink> link_;
    std::unique_ptr<DeviceSession> session_;
    SimBackend *sim_ = nullptr;
    QString error_;
    QString errorReason_;
};

// The platform's own backend (hidraw on Linux); nullptr where there is none.
std::unique_ptr<HidBackend> createSystemBackend();

}  // namespace velquist
