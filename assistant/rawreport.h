// The raw-report assistant: one unframed report to every usable interface,
// each interface's answer shown as it comes. No handshake, no checksum, no
// restart: whatever the interface returns is shown.
#pragma once

#include "hid/hidlink.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace velquist {

constexpr int kMaxRawPayload = 256;

extern const char *const kNoDeviceText;        // "No USB Device is linked!"
extern const char *const kEmptySendingText;    // "Sending Area data is empty!"
extern const char *const kPayloadTooLongText;  // "Currently, it does not support more than 256B."
extern const char *const kSendErrorText;       // "Send error !"

// Where the assistant's boxes and answers go: the window's boxes and reading
// area, the CLI's stderr and stdout, a recorder in tests.
class RawReportView {
public:
    virtual ~RawReportView() = default;
    // A modal box with title "Warning".
    virtual void warning(const QString &text) = 0;
    // One paragraph for the reading area, already in the chosen view.
    virtual void showAnswer(const HidInterfaceInfo &from, const QString &paragraph) = 0;
};

struct RawSendOptions {
    bool sendingHex = false;  // checkBox_6: the text is in the hex view
    bool readingHex = false;  // checkBox_7: answers in the hex view
};

enum class RawSendStatus { NoDevice, EmptyText, Sent };

struct RawSendResult {
    RawSendStatus status = RawSendStatus::Sent;
    int answered = 0;  // interfaces whose answer was shown
    int failed = 0;    // interfaces skipped for an oversized payload or a failed exchange
};

// The bytes the text stands for, or nothing when over the 256-byte limit. In
// the hex view the limit counts the digits (spaces removed, as UTF-8) and the
// pairs are decoded into the bytes they show, as the view's toggle does.
std::optional<QByteArray> rawPayload(const QString &text, bool sendingHex);

// Checks link.presence, then sends to every interface the scan yields (its
// FlashBoot notes go to `scanPane`).
RawSendResult sendRawReport(HidLink &link, LogPane &scanPane, const QString &text,
                            const RawSendOptions &options, RawReportView &view);

}  // namespace velquist
