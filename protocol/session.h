// The device loop shared by every operation: the no-device guard, the
// handshake, one command exchange, writeToDevices, and the restart path after
// a handshake answer that could not be read. A DeviceSession holds what the
// operations share: the link, the operator, commandBuffer and the busy gate.
#pragma once

#include "hid/hidlink.h"
#include "protocol/frame.h"
#include "protocol/operator.h"

#include <functional>

namespace velquist {

// How an operation ended, for callers that report a status (the CLI).
enum class OpStatus { Succeeded, Failed, NoDevice };

enum class HandshakeResult { Passed, NextDevice, EndOperation, StartOver };
enum class CommandResult { Answered, NextDevice, EndOperation };

// The USB identity record ends quietly on a wrong handshake header.
enum class HeaderMismatch { WarningBox, Silent };

constexpr int kRestartWaitMs = 1000;
// Restarts after an unanswered handshake stop here, so a silent device cannot
// exhaust the stack. The bound counts every restart of one operation, not only
// the nesting depth: with several silent interfaces each nested run would
// otherwise restart once per interface again, and the runs would multiply.
constexpr int kMaxRestartDepth = 3;

class DeviceSession {
public:
    DeviceSession(HidLink &link, Operator &op);

    HidLink &link() { return link_; }
    Operator &op() { return op_; }

    // The one report buffer in which every device operation builds its command.
    HidReport commandBuffer{};

    // One device operation at a time. An operation's slot calls tryBegin()
    // first and refuses to start when it fails; the nested run of a restart is
    // the same operation and does not pass through the gate again.
    bool busy() const { return busyDepth_ > 0; }
    bool tryBegin();
    void end();
    class Scope {
    public:
        explicit Scope(DeviceSession &s) : s_(s), began_(s.tryBegin()) {}
        ~Scope()
        {
            if (began_)
                s_.end();
        }
        bool began() const { return began_; }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        DeviceSession &s_;
        bool began_;
    };
    // Told when the gate opens or closes (the window disables its device buttons).
    std::function<void(bool busy)> busyChanged;

    // Lets pending events run on the restart path and between upgrade packets.
    std::function<void()> processEvents;

    int restartDepth() const { return restartDepth_; }
    int maxRestartDepth = kMaxRestartDepth;

    // The restart path: process events, run `startOver` nested, then wait
    // 1000 ms unless told not to. Once the operation (from tryBegin) has
    // restarted maxRestartDepth times, logs one line instead and returns false.
    bool restart(LogPane &pane, const std::function<void()> &startOver, bool waitAfter = true);

private:
    HidLink &link_;
    Operator &op_;
    int busyDepth_ = 0;
    int restartDepth_ = 0;
    int restartsInOperation_ = 0;
};

extern const char *const kRestartLimitLine;

// False (after "No USB Device is linked!" in `pane` and the "Warning" box)
// when neither presence flag is set.
bool noDeviceGuard(DeviceSession &session, LogPane &pane);

HandshakeResult runHandshake(DeviceSession &session, HidDevice &device, LogPane &pane,
                             HeaderMismatch onMismatch = HeaderMismatch::WarningBox);

// Sends commandBuffer and reads the answer into `answer` (prefilled with 0xBB);
// the header must be A5 5A channel command+1.
CommandResult exchangeCommand(DeviceSession &session, HidDevice &device, LogPane &pane,
                              HidReport &answer);

// One device's turn on the parameter channel up to the command's answer: the
// handshake (taking the restart path when its answer is lost), then
// commandBuffer. Answered leaves the device's answer in `answer`; otherwise
// the scan goes on with the next device (Next) or the operation ends (Stop).
enum class TurnResult { Answered, Next, Stop };
TurnResult handshakeAndExchange(DeviceSession &session, HidDevice &device, LogPane &pane,
                                HidReport &answer, const std::function<void()> &startOver,
                                bool waitAfterRestart = true);

// Handshake and commandBuffer on every usable interface; true when the last
// device that reached the result check wrote and the loop ran to its end.
bool writeToDevices(DeviceSession &session, LogPane &pane, const std::function<void()> &startOver,
                    const std::function<void()> &onWritten = {});

}  // namespace velquist
