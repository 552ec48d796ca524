/*
 * Puts a fuzz-driven layer between the host code and a simulated bench. The constructor spends the
 * first input bytes on choosing the interfaces, and open() wraps each simulated handle. From then
 * on a send reads one script byte, and the next receive applies it to the device's answer. The
 * backend and its handles draw on one ByteReader, so the order of calls decides which byte means
 * what, and the reader has to outlive them.
 */
#include "answerbackend.h"

#include <QStringList>

namespace velquist::fuzz {

namespace {

// The values are the low three bits of the script byte, so reordering these names changes what
// existing inputs do.
enum class Script { AsIs, Patch, Replace, FailSend, FailReceive };

class AnswerHandle : public HidHandle {
public:
    AnswerHandle(std::unique_ptr<HidHandle> device, ByteReader &in)
        : device_(std::move(device)), in_(in)
    {
    }

    bool sendOutputReport(const HidReport &report) override
    {
        script_ = in_.byte();
        if (Script(script_ & 0x07) == Script::FailSend)
            return false;
        return device_->sendOutputReport(report);
    }

    bool getInputReport(HidReport &report) override
    {
        // The device always gets to answer, so its state moves on exactly as
        // it would have; the input only changes what reaches the host.
        const bool answered = device_->getInputReport(report);
        const quint8 script = script_;
        // A script is good for one receive; a second one without a new send gets the device's
        // answer unchanged.
        script_ = 0;
        switch (script & 0x07) {
        case int(Script::Patch): {
            // For example 0x19 has low bits 1 (Patch) and bits 3-4 equal to 3, so four bytes are
            // changed.
            const int count = 1 + ((script >> 3) & 0x03);
            for (int i = 0; i < count; ++i) {
                const int offset = in_.word() % kReportSize;
                report[offset] = in_.byte();
            }
            return true;
        }
        case int(Script::Replace): {
            const QByteArray bytes = in_.bytes(kReportSize);
            // Clears the device's answer first, so none of it shows behind a short replacement.
            report.fill(0);
            std::copy(bytes.begin(), bytes.end(), report.begin());
            return true;
        }
        case int(Script::FailReceive):
            return false;
        default:
            return answered;
        }
    }

private:
    std::unique_ptr<HidHandle> device_;
    ByteReader &in_;
    quint8 script_ = 0;
};

}  // namespace

AnswerBackend::AnswerBackend(ByteReader &in) : in_(in)
{
    static const QStringList kinds{QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB_ID"),
                                   QStringLiteral("FlashBoot"), QStringLiteral("keyboard")};
    // A byte of 5 gives 5 % 3 + 1 = 3 interfaces.
    const int count = in_.byte() % 3 + 1;
    for (int i = 0; i < count; ++i)
        sim_.addDevice(kinds[in_.byte() % kinds.size()]);
}

std::unique_ptr<HidHandle> AnswerBackend::open(const HidInterfaceInfo &info)
{
    std::unique_ptr<HidHandle> device = sim_.open(info);
    if (!device)
        return nullptr;
    return std::make_unique<AnswerHandle>(std::move(device), in_);
}

}  // namespace velquist::fuzz
