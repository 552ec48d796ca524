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

// What one interface got from one operation (its nested restarts included).
// NotReached: the scan found the interface but the operation ended (or was
// stopped) before its turn; nothing was sent to it.
enum class DeviceResult { Written, Refused, Failed, NotReached };

struct DeviceOutcome {
    QString path;
    QString instanceId;
    DeviceResult result = DeviceResult::Failed;
    QString value;         // what the device was sent (address, name, serial, ...)
    QString detail;        // why it failed, in the log's words
    bool retried = false;  // its handshake answer was lost once and the retry got through
    // "passed", "failed", "off", or why there is none ("not possible: ...")
    QString verification;
    QString operation;  // the command that produced it: "bt-mac", "sn", "upgrade", ...
    // The value went out and its fate is unknown (answer lost, wrong answer,
    // read back wrong): it may be in the device and is never given out again.
    bool mayHaveLanded = false;
};

// One outcome per interface for the whole operation. A nested restart shares
// them with its outer run, so a device that already has an outcome is not
// handled again and consumes no second value.
class OperationOutcomes {
public:
    void clear();
    bool has(const QString &path) const;
    // The first outcome of an interface stands; later ones are ignored.
    void record(const HidInterfaceInfo &info, DeviceResult result, const QString &value = {},
                const QString &detail = {}, const QString &verification = {});
    // Told of every outcome as it is recorded (the production record).
    std::function<void(const DeviceOutcome &)> recorded;
    QString operation;
    void noteLostAnswer(const QString &path) { lost_.append(path); }
    // Marks the next outcome recorded for `path` as one whose value may have landed.
    void noteMayHaveLanded(const QString &path) { landed_.append(path); }
    const QList<DeviceOutcome> &devices() const { return devices_; }
    int count(DeviceResult result) const;
    // Every usable interface written: Succeeded; none reached: NoDevice;
    // otherwise Failed. An operation that ended early fails.
    OpStatus status() const;
    bool ended = false;
    bool interrupted = false;  // stopped on request before every device was done

private:
    QList<DeviceOutcome> devices_;
    QStringList lost_;
    QStringList landed_;
};

// "written", "refused", "failed", "not-reached"
QString deviceResultName(DeviceResult result);

// What an operation did, device by device: its status, one outcome per
// interface, and the value the next device would get (with auto-increment or
// a list; empty otherwise).
struct OperationResult {
    OpStatus status = OpStatus::NoDevice;
    QList<DeviceOutcome> devices;
    QString next;
};
// The outcome as the machine interface names it: "written" ("read" for the
// readout), "refused", "verify-failed" (read back wrong), "lost" (sent, its
// fate unknown), "failed", "not-reached".
QString outcomeName(const DeviceOutcome &outcome);

enum class HandshakeResult { Passed, NextDevice, EndOperation, StartOver };
// NotSent and AnswerLost both go on with the next device; they differ in
// whether the command may have reached the device.
enum class CommandResult { Answered, NotSent, AnswerLost, EndOperation };

// The USB identity record ends quietly on a wrong handshake header.
enum class HeaderMismatch { WarningBox, Silent };

constexpr int kRestartWaitMs = 1000;
// Restarts after an unanswered handshake stop here, so a silent device cannot
// exhaust the stack. The bound counts every restart of one operation, not only
// the nesting depth: with several silent interfaces each nested run would
// otherwise restart once per interface again, and the runs would multiply.
constexpr int kMaxRestartDepth = 3;

// Where the values given to devices are kept when a ledger is in use: a value
// is claimed before its frame goes out, so that no value reaches two devices;
// the value's fate is settled from the device's outcome (settle()).
class ValueKeeper {
public:
    virtual ~ValueKeeper() = default;
    enum class Claim { Claimed, Held, Failed };
    // Held: the value was given out before; *why names where it went.
    // Failed: the keeper cannot be used; *why says why.
    virtual Claim claim(const QString &kind, const QString &value, const HidInterfaceInfo &info,
                        QString *why) = 0;
    // The outcome of an interface; a claimed value becomes written (with its
    // record row), free again or spoiled. Empty, or why its fate could not be
    // kept (no further device is written then).
    virtual QString settle(const DeviceOutcome &outcome) = 0;
    // Whether a fate could not be kept: the operation stops before its next report.
    virtual bool failed() const = 0;
};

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
        ~Scope() {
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

    // Asked between reports (never inside an exchange): true stops the
    // operation cleanly before its next report (Ctrl-C in the CLI).
    std::function<bool()> interruptRequested;
    // Checks the request and marks the operation as interrupted (and ended).
    bool interruptedNow();

    int restartDepth() const { return restartDepth_; }
    bool nested() const { return restartDepth_ > 0; }

    // The outcomes of the operation in progress (or the last one).
    OperationOutcomes outcomes;
    // Every operation calls this first: a run that is not a nested restart
    // starts with no outcomes and a fresh restart bound. `operation` names it
    // in the outcomes ("bt-mac", "sn", "upgrade", ...).
    void startRun(const QString &operation = {});
    // After an operation: an interface another program had is recorded as
    // not reached ("in use by …"); after one that ended early or was
    // stopped, so is every usable interface its scans found without an outcome.
    void settleNotReached();

    // Read written serials and identity records back and compare them.
    bool verifyAfterWrite = false;
    // The ledger's side of the writes, when one is in use (not owned).
    ValueKeeper *keeper = nullptr;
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
// when neither presence flag is set. Matching interfaces that cannot be
// opened are named after it, in both, with the way to get access.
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
// The restart path for `device`: run the operation nested (it retries this
// device); past the restart bound the device fails with no handshake answer.
void restartAfterLostAnswer(DeviceSession &session, HidDevice &device, LogPane &pane,
                            const std::function<void()> &startOver, bool waitAfter);

TurnResult handshakeAndExchange(DeviceSession &session, HidDevice &device, LogPane &pane,
                                HidReport &answer, const std::function<void()> &startOver,
                                bool waitAfterRestart = true);

// How a data write hands out its values, one per device. Every callback is
// optional: without `prepare` every device is sent commandBuffer as built.
struct WriteValues {
    // After a device's handshake passed: build commandBuffer for it and name
    // the value it carries. False when there is no value to give; `why` is
    // that device's failure and the loop stops.
    std::function<bool(QString *value, QString *why)> prepare;
    // The device wrote the value: consume it (advance the field or the list).
    // A non-empty return is a failure of that device after all (the list
    // could not be updated).
    std::function<QString()> written;
    // The value certainly did not land (refused, or the frame was not sent):
    // it goes to the next device.
    std::function<void()> refused;
    // The frame went out but its answer was lost: the value may have landed
    // and is never handed out again.
    std::function<void()> lost;
    // Values that must never reach two devices are claimed from the session's
    // keeper under this kind ("bt-mac", "sn", ...) before their frame goes
    // out; empty: the value is not claimed (a name given to every device).
    QString uniqueKind;
    // The value prepared was given out before: drop it and move on to the
    // next one (the counter steps past it, the list loses the line). False
    // when there is no other value to give.
    std::function<bool()> skip;
    // The operation's log line for a frame; logged again before a device that
    // is sent a frame other than the last one logged.
    std::function<QString(const HidReport &)> logLine;
    // Reads the value back after the device said it wrote it (when the
    // session verifies): empty when it matches, else the mismatch text.
    // Without it the record says the target cannot be read back.
    std::function<QString(HidDevice &device, const QString &value)> verify;
};

// Handshake and commandBuffer on every usable interface that has no outcome
// yet in this operation; records one outcome per interface and returns the
// operation's status made from all of them.
OpStatus writeToDevices(DeviceSession &session, LogPane &pane,
                        const std::function<void()> &startOver, const WriteValues &values = {});

}  // namespace velquist
