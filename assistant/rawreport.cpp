/*
 * Sends one piece of text as a raw report to each interface the scan yields and passes every
 * answer to the view. Presence is checked first, then empty text, and both end the call before
 * anything is sent. After that a failure costs only its own interface: it is counted and the scan
 * moves on.
 */
#include "assistant/rawreport.h"

#include "assistant/hexview.h"
#include "hid/access.h"

#include <algorithm>

namespace velquist {

const char *const kNoDeviceText = "No USB Device is linked!";
const char *const kEmptySendingText = "Sending Area data is empty!";
const char *const kPayloadTooLongText = "Currently, it does not support more than 256B.";
const char *const kSendErrorText = "Send error !";

std::optional<QByteArray> rawPayload(const QString &text, bool sendingHex) {
    if (!sendingHex) {
        // Latin-1 takes one byte per character, so this count is also the payload's size.
        if (text.size() > kMaxRawPayload)
            return std::nullopt;
        return text.toLatin1();
    }
    QString digits = text;
    digits.remove(QLatin1Char(' '));
    // Counts digits, not decoded bytes: 256 digits on one line pass and become 128 bytes. Decoding
    // never yields more bytes than were counted here, so the result fits the report too.
    if (digits.toUtf8().size() > kMaxRawPayload)
        return std::nullopt;
    return hexViewToText(digits).toLatin1();
}

RawSendResult sendRawReport(HidLink &link, LogPane &scanPane, const QString &text,
                            const RawSendOptions &options, RawReportView &view) {
    // The status starts as Sent and stays so even when every exchange fails; the two counters tell
    // how the interfaces fared.
    RawSendResult result;
    if (!link.presence.any()) {
        QString text = QString::fromLatin1(kNoDeviceText);
        // With no device present, interfaces that exist but cannot be opened are listed in the
        // same box, along with how to fix the access.
        const QList<InaccessibleInterface> denied = findInaccessible(link.backend());
        if (!denied.isEmpty())
            text += QLatin1Char('\n') +
                    (accessProblemLines(denied) << accessFixText()).join(QLatin1Char('\n'));
        view.warning(text);
        result.status = RawSendStatus::NoDevice;
        return result;
    }
    if (text.isEmpty()) {
        view.warning(QString::fromLatin1(kEmptySendingText));
        result.status = RawSendStatus::EmptyText;
        return result;
    }
    link.scanHidInterfaces(scanPane, [&](HidDevice &device) {
        // The limit is met per interface, so each usable interface shows the box.
        const std::optional<QByteArray> payload = rawPayload(text, options.sendingHex);
        if (!payload) {
            view.warning(QString::fromLatin1(kPayloadTooLongText));
            ++result.failed;
            return ScanStep::Next;
        }
        HidReport report = makeReport();
        // Byte 0 keeps the report ID; a full payload of 256 bytes fills the remaining 256 of the
        // 257.
        std::copy(payload->cbegin(), payload->cend(), report.begin() + 1);
        // The answer lands in the request's own buffer, over the bytes sent.
        if (link.exchangeReport(device, report, report) != ExchangeResult::Success) {
            view.warning(QString::fromLatin1(kSendErrorText));
            ++result.failed;
            return ScanStep::Next;
        }
        view.showAnswer(device.info,
                        options.readingHex ? answerHexView(report) : answerTextView(report));
        ++result.answered;
        return ScanStep::Next;
    });
    return result;
}

}  // namespace velquist
