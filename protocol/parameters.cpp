/*
 * Writes Bluetooth addresses and names to devices, and counts them up from one device to the next.
 * Each write starts a run, checks that a device is there, builds the first frame from the field,
 * logs it and hands writeToDevices a set of callbacks made by fieldValues. Those callbacks share
 * the field: prepare reads it for a frame, written and lost advance it, skip passes over a value.
 * The frame itself travels in the session's commandBuffer, which each build overwrites. The
 * request overloads wrap plain values in fields and read the next value back from them afterwards.
 */
#include "protocol/parameters.h"

#include <limits>

#include <QRegularExpression>
#include <QStringList>

namespace velquist {

const char *const kMacLengthErrorText = "长度错误，请保证长度是12位！！！";

namespace {

constexpr int kMacDigits = 12;
constexpr int kHalfDigits = 6;
constexpr quint32 kHalfMax = 0xFFFFFF;
constexpr int kCounterDigits = 5;
constexpr int kLogBytes = 12;

QString withoutDashes(const QString &text) {
    QString digits = text;
    digits.remove(QLatin1Char('-'));
    return digits;
}

// Needed before a toUInt in base 16, which would also accept a 0x prefix. An empty string passes,
// so callers check the length themselves.
bool isHexDigits(const QString &s) {
    for (QChar c : s) {
        const ushort u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

QString hex6(quint32 value) {
    return QStringLiteral("%1").arg(value, kHalfDigits, 16, QLatin1Char('0')).toUpper();
}

// ASCII only: QChar::isDigit would also pass the digits of other scripts. True for an empty
// string, which is why nextName tests for that first.
bool isAsciiDigits(const QString &s) {
    for (QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Per device: the frame from the field as it is now; after a device took the
// value (or may have taken it), the field advances when the box is checked,
// so each device gets its own value and the field shows the next unused one.
WriteValues fieldValues(TextField &field, const Toggle &autoIncrement,
                        const std::function<bool(const QString &, QString *, QString *)> &build,
                        const std::function<QString(const QString &)> &advance,
                        const std::function<QString(const HidReport &)> &logLine) {
    // The callbacks hold the field and the check box by reference, so both must outlive the
    // returned values.
    WriteValues v;
    // A counter that has given its last value gives none again: the next
    // device is told so rather than sent that value a second time.
    auto ended = std::make_shared<QString>();
    v.prepare = [&field, build, ended](QString *value, QString *why) {
        if (!ended->isEmpty()) {
            // The value as the log shows it (an address with dashes).
            QString shown, unused;
            // build is called here for the display text alone; if it refuses the value, the raw
            // text is shown instead.
            if (!build(*ended, &shown, &unused))
                shown = *ended;
            *why = QStringLiteral("%1 was the last value of its counter; nothing was sent")
                       .arg(shown);
            return false;
        }
        return build(field.text(), value, why);
    };
    // Counts up from what the field holds now, not from the value that was sent, so the field must
    // not change between prepare and this call. The box is read here too, so unticking it during a
    // run stops the counting.
    const auto consume = [&field, &autoIncrement, advance, ended] {
        const QString text = field.text();
        if (text.isEmpty() || !autoIncrement.isChecked())
            return;
        // With blockEnds, 112233FFFFFF has no successor: the field goes on showing it and ended
        // remembers it, so the next prepare refuses. Names do not get here, as nextName gives at
        // least one character for a positive width.
        const QString next = advance(text);
        if (!next.isEmpty())
            field.setText(next);
        else
            *ended = text;
    };
    v.written = [consume] {
        consume();
        return QString();
    };
    // A lost answer uses the value up just as a success does, because the device may have stored
    // it.
    v.lost = consume;
    // Past a value given out before: only a counting field has another one.
    v.skip = [&field, &autoIncrement, advance] {
        const QString text = field.text();
        if (text.isEmpty() || !autoIncrement.isChecked())
            return false;
        const QString next = advance(text);
        // A successor cut to the field's width can equal the text it came from: 22 letters plus
        // 00001, cut to 22, are the same 22 letters. Reporting that as a step forward would offer
        // the same value again.
        if (next.isEmpty() || next == text)
            return false;
        field.setText(next);
        return true;
    };
    v.logLine = logLine;
    return v;
}

}  // namespace

int nameMaxLength(NameKind kind) {
    return kind == NameKind::Bt ? kBtNameMaxLength : kBleNameMaxLength;
}

Target macTarget(MacKind kind) {
    return kind == MacKind::Bt ? kBtMacTarget : kBleMacTarget;
}

// Of the four writes only the BT address puts the high byte first. Its length of 13 goes out as 00
// 0D, that of a BLE address as 0D 00.
LengthOrder macLengthOrder(MacKind kind) {
    return kind == MacKind::Bt ? LengthOrder::HighFirst : LengthOrder::LowFirst;
}

Target nameTarget(NameKind kind) {
    return kind == NameKind::Bt ? kBtNameTarget : kBleNameTarget;
}

QString macLogPrefix(MacKind kind) {
    return kind == MacKind::Bt ? QStringLiteral("写BT MAC->: ") : QStringLiteral("写BLE MAC->: ");
}

QString nameLogPrefix(NameKind kind) {
    return kind == NameKind::Bt ? QStringLiteral("写BT NAME->: ")
                                : QStringLiteral("写BLE NAME->: ");
}

// The window of twelve bytes is fixed, whatever the data's length. For an address it shows the six
// address bytes (13 to 18), the checksum at 19 and five zeros; a name longer than twelve bytes is
// shown only in part.
QString parameterLogLine(const QString &prefix, const HidReport &frame) {
    QStringList pairs;
    for (int i = 13; i < 13 + kLogBytes; ++i)
        pairs << QStringLiteral("%1").arg(frame[i], 2, 16, QLatin1Char('0')).toUpper();
    return prefix + QStringLiteral("0x") + pairs.join(QLatin1Char('-'));
}

// Splits without checking: an odd count leaves a single digit at the end, as 12345 gives 12-34-5.
QString dashedMacAddress(const QString &digits) {
    QStringList pairs;
    for (int i = 0; i < digits.size(); i += 2)
        pairs << digits.mid(i, 2);
    return pairs.join(QLatin1Char('-'));
}

QString normalisedMacAddress(const QString &text) {
    // Anchored on the whole text: "$" would also match before a final line feed.
    static const QRegularExpression plain(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{12}")));
    // The first separator is captured and must come back in the other four places, so
    // 11:22-33-44-55-66 does not match.
    static const QRegularExpression separated(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{2}([-:])[0-9A-Fa-f]{2}(\\1[0-9A-Fa-f]{2}){4}")));
    QString digits;
    if (plain.match(text).hasMatch())
        digits = text;
    else if (separated.match(text).hasMatch())
        digits = QString(text).remove(QLatin1Char('-')).remove(QLatin1Char(':'));
    else
        return QString();
    return dashedMacAddress(digits.toUpper());
}

QString nextMacAddress(const QString &text) {
    const QString digits = withoutDashes(text);
    if (digits.size() != kMacDigits || !isHexDigits(digits))
        return QString();
    const QString upperText = digits.left(kHalfDigits);
    const quint32 upper = upperText.toUInt(nullptr, 16);
    const quint32 lower = digits.mid(kHalfDigits).toUInt(nullptr, 16);
    // The sum is held in 32 bits, so FFFFFF + 1 gives 0x1000000 and fails this test instead of
    // wrapping to zero. FFFFFE still passes and gives FFFFFF.
    if (lower + 1 <= kHalfMax)
        return upperText + hex6(lower + 1);
    // The lower half restarts at 000001, not 000000: the device never gets an
    // address ending in 00-00-00 from the counter.
    return hex6((upper + 1) & kHalfMax) + hex6(lower + 1 - kHalfMax);
}

// Only the last five characters count, so the number parsed is at most 99999 and cannot overflow.
// AB00009 gives AB00010, and Box gives Box00001. AB99999 gives AB100000, one character longer, so
// even a name that already ends in a counter can outgrow its field.
QString nextName(const QString &text, int maxLength) {
    const QString tail = text.right(kCounterDigits);
    QString next;
    if (!tail.isEmpty() && isAsciiDigits(tail)) {
        const int value = tail.toInt();
        const QString head =
            text.size() < kCounterDigits ? text : text.left(text.size() - kCounterDigits);
        next = head + QStringLiteral("%1").arg(value + 1, kCounterDigits, 10, QLatin1Char('0'));
    } else {
        next = text + QStringLiteral("00001");
    }
    return next.left(maxLength);
}

// Counts UTF-16 units, not bytes. A unit takes at most three bytes in UTF-8, so 40 of them need no
// more than 120, and a name that passes here also fits one frame.
QString nameProblem(NameKind kind, const QString &name) {
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    const int maxLength = nameMaxLength(kind);
    if (name.size() > maxLength)
        return QStringLiteral("the name has %1 characters; at most %2 fit")
            .arg(name.size())
            .arg(maxLength);
    return QString();
}

QString nameCounterProblem(NameKind kind, const QString &name) {
    const int maxLength = nameMaxLength(kind);
    // Asked for without a width limit, so that the full length shows. A BLE name of 20 letters
    // would become 25 characters, more than the 22 that fit, and is refused.
    const QString next = nextName(name, std::numeric_limits<int>::max());
    if (next.size() > maxLength)
        return QStringLiteral(
                   "counting '%1' up needs %2 characters (its next name is '%3'); at "
                   "most %4 fit, so the counter would be cut off")
            .arg(name)
            .arg(next.size())
            .arg(next)
            .arg(maxLength);
    return QString();
}

QByteArray nameBytes(const QString &name) {
    QByteArray bytes = name.toUtf8();
    if (bytes.size() <= kMaxDataBytes)
        return bytes;
    // Never send half a character: drop continuation bytes back to a lead byte.
    int cut = kMaxDataBytes;
    // Looks at the first byte that would be dropped. If a three-byte character fills bytes 242 to
    // 244, byte 243 is a continuation byte, so the cut moves back to 242 and the whole character
    // goes.
    while (cut > 0 && (quint8(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(cut);
    return bytes;
}

OpStatus writeMacAddress(DeviceSession &session, LogPane &pane, MacKind kind, TextField &field,
                         const Toggle &autoIncrement, bool blockEnds) {
    session.startRun(kind == MacKind::Bt ? QStringLiteral("bt-mac") : QStringLiteral("ble-mac"));
    if (!noDeviceGuard(session, pane))
        return OpStatus::NoDevice;
    // The field's input mask admits hex digits only; anything else reads as 0.
    const auto build = [&session, kind](const QString &text, QString *value, QString *why) {
        const QString digits = withoutDashes(text);
        if (digits.size() != kMacDigits) {
            *why = QString::fromUtf8(kMacLengthErrorText);
            return false;
        }
        QByteArray address;
        // Each pair of digits becomes one byte, so twelve digits give the six bytes of the
        // address.
        for (int i = 0; i < kMacDigits; i += 2)
            address.append(char(digits.mid(i, 2).toUInt(nullptr, 16)));
        buildDataFrame(session.commandBuffer, macTarget(kind), address, macLengthOrder(kind));
        *value = QString::fromLatin1(address.toHex('-').toUpper());
        return true;
    };
    QString value;
    QString why;
    // Builds once before any device is contacted: a bad field costs one warning and sends nothing,
    // and the log line below needs the frame this leaves in commandBuffer.
    if (!build(field.text(), &value, &why)) {
        session.op().warning(QStringLiteral("Warning"), why);
        return OpStatus::Failed;
    }
    const auto logLine = [kind](const HidReport &frame) {
        return parameterLogLine(macLogPrefix(kind), frame);
    };
    pane.append(logLine(session.commandBuffer));
    // A restart runs the whole operation again, so it reads the field afresh and makes new
    // callbacks with an empty ended. Its status is dropped here.
    const auto startOver = [&] {
        writeMacAddress(session, pane, kind, field, autoIncrement, blockEnds);
    };
    // The block (the upper half) ends at its FFFFFF when asked (the station's
    // rule); the window's counter carries into the next block.
    const auto advance = [blockEnds](const QString &text) {
        if (blockEnds && withoutDashes(text).right(6).compare(QLatin1String("FFFFFF"),
                                                              Qt::CaseInsensitive) == 0)
            return QString();
        return nextMacAddress(text);
    };
    WriteValues values = fieldValues(field, autoIncrement, build, advance, logLine);
    // Set even when the box is not checked, since an address belongs to one device whether it is
    // counted or not.
    values.uniqueKind = kind == MacKind::Bt ? QStringLiteral("bt-mac") : QStringLiteral("ble-mac");
    return writeToDevices(session, pane, startOver, values);
}

OperationResult writeMacAddress(DeviceSession &session, LogPane &pane,
                                const MacWriteRequest &request) {
    ValueField field(request.address);
    ValueToggle increment(request.autoIncrement);
    OperationResult result;
    // The last argument stops the counter at the end of its block, so a plain request does not run
    // on into addresses under another upper half.
    result.status = writeMacAddress(session, pane, request.kind, field, increment, true);
    result.devices = session.outcomes.devices();
    // No next one past the end of the block.
    const QString last = QString(field.value).remove(QLatin1Char('-'));
    bool lastWritten = false;  // or sent, its answer lost
    // A failed result counts as well as a written one. The dashes are removed because the
    // outcome's value has them, while a counted field holds bare digits.
    for (const DeviceOutcome &d : result.devices)
        lastWritten = lastWritten || ((d.result == DeviceResult::Written ||
                                       d.result == DeviceResult::Failed) &&
                                      QString(d.value).remove(QLatin1Char('-')) == last);
    // The field alone cannot tell whether FFFFFF is still free. If 11-22-33-FF-FF-FE was written
    // and no device followed, the field holds 112233FFFFFF and that address is returned as next;
    // once a device has taken it, next is empty.
    if (request.autoIncrement)
        result.next = lastWritten && last.right(6).compare(QLatin1String("FFFFFF"),
                                                           Qt::CaseInsensitive) == 0
                          ? QString()
                          : dashedMacAddress(last);
    return result;
}

OperationResult writeName(DeviceSession &session, LogPane &pane, const NameWriteRequest &request) {
    ValueField field(request.name);
    ValueToggle increment(request.autoIncrement);
    OperationResult result;
    result.status = writeName(session, pane, request.kind, field, increment);
    result.devices = session.outcomes.devices();
    // If no device used the name, the field has not moved and next is the name that was asked for.
    if (request.autoIncrement)
        result.next = field.value;
    return result;
}

OpStatus writeName(DeviceSession &session, LogPane &pane, NameKind kind, TextField &field,
                   const Toggle &autoIncrement) {
    session.startRun(kind == NameKind::Bt ? QStringLiteral("bt-name") : QStringLiteral("ble-name"));
    if (!noDeviceGuard(session, pane))
        return OpStatus::NoDevice;
    // A counter cut off by the field's width would give the next device the
    // same name again (or one already handed out): no device gets a name
    // whose successor cannot be counted.
    const auto build = [&session, kind, &autoIncrement](const QString &text, QString *value,
                                                        QString *why) {
        // Tested for each frame and not just the first, since the name grows as it counts: a
        // 22-character BLE name ending in 99998 may be sent, but its successor, ending in 99999,
        // is refused because the one after it needs 23.
        if (autoIncrement.isChecked()) {
            const QString problem = nameCounterProblem(kind, text);
            if (!problem.isEmpty()) {
                *why = problem;
                return false;
            }
        }
        // Both name kinds send the length low byte first, unlike addresses, where the order
        // depends on the kind.
        buildDataFrame(session.commandBuffer, nameTarget(kind), nameBytes(text),
                       LengthOrder::LowFirst);
        *value = text;
        return true;
    };
    QString value;
    QString why;
    if (!build(field.text(), &value, &why)) {
        session.op().warning(QStringLiteral("Warning"), why);
        return OpStatus::Failed;
    }
    const auto logLine = [kind](const HidReport &frame) {
        return parameterLogLine(nameLogPrefix(kind), frame);
    };
    pane.append(logLine(session.commandBuffer));
    const auto startOver = [&] { writeName(session, pane, kind, field, autoIncrement); };
    const int maxLength = nameMaxLength(kind);
    // The cut to maxLength in nextName loses nothing for a name that build has accepted, because
    // build refuses a counted name whose successor would not fit.
    WriteValues values = fieldValues(
        field, autoIncrement, build,
        [maxLength](const QString &text) { return nextName(text, maxLength); }, logLine);
    // A name given to every device is no unique value; a counted one is.
    if (autoIncrement.isChecked())
        values.uniqueKind = session.outcomes.operation;
    return writeToDevices(session, pane, startOver, values);
}

}  // namespace velquist
