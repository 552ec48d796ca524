/*
 * Turns a serial into the frame that writes it, counts serials up in hexadecimal or decimal, and
 * drives a write with serials from a field or an SN list. writeSn opens and settles the list where
 * one is needed, then writeSnRun checks the next serial and gives writeToDevices a set of
 * callbacks. Those callbacks share the serial field, the session's command buffer and the list's
 * taken serial. A serial is taken in prepare and then settled by written, skip, refused or lost,
 * so each outcome either consumes it or puts it back.
 */
#include "sn/snwrite.h"

#include "protocol/readback.h"
#include "sn/snfile.h"
#include "sn/snlist.h"

#include <QRegularExpression>
#include <cctype>
#include <memory>

#include <QDebug>

namespace velquist {

namespace {

// Bytes missing from a short offset read as zero, so indexing stays inside the array. writeSnRun
// still refuses an offset that is not four bytes long before it builds a frame.
quint8 offsetByte(const QByteArray &snOffset, int i) {
    return i < snOffset.size() ? quint8(snOffset[i]) : 0;
}

// A character outside 0-9, A-Z, a-z turns the whole half into all ones, so
// that the half plus one wraps to zero.
quint64 readHalf(const QString &half) {
    // Each character shifts the value by one hexadecimal place: "1A" gives 1 * 16 + 10 = 26.
    // Letters past F are taken too, G as 16 up to Z as 35, so callers that need real hexadecimal
    // must check for it first. Empty text gives 0.
    quint64 value = 0;
    for (const QChar c : half) {
        const ushort u = c.unicode();
        quint64 digit;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'A' && u <= 'Z')
            digit = u - 'A' + 10;
        else if (u >= 'a' && u <= 'z')
            digit = u - 'a' + 10;
        else
            return ~quint64(0);
        value = value * 16 + digit;
    }
    return value;
}

// Upper case, padded with zeros and cut to the low 24 bits: 0x1A gives "00001A", and 0x1000000
// gives "000000".
QString lastSixDigits(quint64 value) {
    return QString::number(value, 16).toUpper().rightJustified(12, QLatin1Char('0')).right(6);
}

}  // namespace

// The target takes the offset bytes in the order 3, 0, 1, 2. Characters beyond Latin-1 have no
// byte in toLatin1(), so the serial must have passed unwritableSerialCharacters before it comes
// here.
void buildSnFrame(HidReport &buffer, const QByteArray &snOffset, const QString &serial) {
    const Target target{offsetByte(snOffset, 3), offsetByte(snOffset, 0), offsetByte(snOffset, 1),
                        offsetByte(snOffset, 2)};
    buildDataFrame(buffer, target, serial.toLatin1(), LengthOrder::LowFirst);
}

// Counts the last six characters and carries into the first six. Without a carry the first half is
// kept exactly as typed, letter case included. The halves meet without overlap or gap only in a
// serial of twelve characters.
QString countUpSerial(const QString &serial) {
    const quint64 high = readHalf(serial.left(6));
    const quint64 low = readHalf(serial.right(6));
    if (low + 1 <= 0xFFFFFF)
        return serial.left(6) + lastSixDigits(low + 1);
    // The low half restarts at 1, not 0: FFFFFF - FFFFFE = 1, so "0000FFFFFFFF" is followed by
    // "000100000001". hexCount relies on this skipped zero.
    return lastSixDigits(high + 1) + lastSixDigits(low - 0xFFFFFE);
}

namespace {

// Characters beyond ASCII are passed as 0, because isxdigit is undefined for values that do not
// fit an unsigned char. Empty text passes.
bool hexDigits(const QString &text) {
    for (const QChar c : text) {
        if (!std::isxdigit(c.unicode() < 0x80 ? int(c.unicode()) : 0))
            return false;
    }
    return true;
}

// How many serials the SN counter gives from `first` to `last`: 0 when it
// never reaches it; *problem when it cannot count them.
quint64 hexCount(const QString &first, const QString &last, QString *problem) {
    // A return of 0 is ambiguous by itself: callers must look at *problem to tell "cannot count"
    // from "never reaches it".
    if (first.size() != 12 || last.size() != 12) {
        *problem = QStringLiteral("the SN counter counts serials of 12 characters in hexadecimal");
        return 0;
    }
    const QString high1 = first.left(6), high2 = last.left(6);
    // When both serials share the high half, the count never carries into it, so it may hold any
    // characters. Only differing high halves must be hexadecimal.
    const bool sameHigh = high1.compare(high2, Qt::CaseInsensitive) == 0;
    if (!hexDigits(first.right(6)) || !hexDigits(last.right(6)) ||
        (!sameHigh && (!hexDigits(high1) || !hexDigits(high2)))) {
        *problem = QStringLiteral("%1 and %2 are not hexadecimal where the SN counter counts")
                       .arg(first, last);
        return 0;
    }
    const quint64 l1 = readHalf(first.right(6)), l2 = readHalf(last.right(6));
    if (sameHigh)
        return l2 >= l1 ? l2 - l1 + 1 : 0;
    const quint64 h1 = readHalf(high1), h2 = readHalf(high2);
    // Past FFFFFF the low half goes on at 000001 in the next high half.
    if (h2 < h1 || l2 == 0)
        return 0;
    // The rest of the first half, the full halves between, then the start of the last one. From
    // 000000FFFFFE to 000001000002 that is 2 + 0 + 2 = 4 serials. A full half holds FFFFFF
    // serials, since 000000 is skipped. The high halves differ here and h2 is not below h1, so h2
    // - h1 - 1 cannot wrap.
    return (0xFFFFFF - l1 + 1) + (h2 - h1 - 1) * 0xFFFFFF + l2;
}

// The serial split into what stays and its trailing digits.
struct DecimalSerial {
    // For "AB-0099" the prefix is "AB-" and the digits are "0099". The digits stay text so that
    // their leading zeros and width survive.
    QString prefix;
    QString digits;
};

// Scans back from the end. isDigit() also accepts digits of other scripts, so the ASCII test keeps
// those in the prefix. A serial that does not end in a digit gets empty digits.
DecimalSerial decimalSerial(const QString &serial) {
    int start = serial.size();
    while (start > 0 && serial[start - 1].isDigit() && serial[start - 1].unicode() < 0x80)
        --start;
    return {serial.left(start), serial.mid(start)};
}

// The same for decimal counting of the trailing digits, kept at their width.
quint64 decimalCount(const QString &first, const QString &last, QString *problem) {
    const DecimalSerial a = decimalSerial(first), b = decimalSerial(last);
    // Equal widths mean that counting up never has to add a digit, and at most 18 digits fit a
    // quint64 with room for the plus one.
    if (a.digits.isEmpty() || a.prefix != b.prefix || a.digits.size() != b.digits.size() ||
        a.digits.size() > 18) {
        *problem = QStringLiteral("%1 and %2 do not differ only in their trailing digits")
                       .arg(first, last);
        return 0;
    }
    const quint64 d1 = a.digits.toULongLong(), d2 = b.digits.toULongLong();
    return d2 >= d1 ? d2 - d1 + 1 : 0;
}

// Padding restores the leading zeros: "A009" becomes "A010". All nines would grow by a digit,
// which serialRange does not reach because its last serial has the same width.
QString countUpDecimal(const QString &serial) {
    const DecimalSerial d = decimalSerial(serial);
    return d.prefix +
           QString::number(d.digits.toULongLong() + 1).rightJustified(d.digits.size(), '0');
}

}  // namespace

// Counts the range before building it, so a bad or oversized range returns with `problem` set and
// no serials. Unless the caller names one way of counting, both are tried and the result must be
// unambiguous.
SerialRange serialRange(const QString &first, const QString &last, SerialCounting counting,
                        int max) {
    SerialRange range;
    QString hexProblem, decimalProblem;
    const quint64 hex =
        counting == SerialCounting::Decimal ? 0 : hexCount(first, last, &hexProblem);
    const quint64 decimal =
        counting == SerialCounting::Hex ? 0 : decimalCount(first, last, &decimalProblem);
    // A way of counting fits when it reported no problem, even if its count is 0; a range that
    // runs backwards is reported further down.
    const bool hexFits = counting != SerialCounting::Decimal && hexProblem.isEmpty();
    const bool decimalFits = counting != SerialCounting::Hex && decimalProblem.isEmpty();
    if (!hexFits && !decimalFits) {
        range.problem = counting == SerialCounting::Decimal ? decimalProblem : hexProblem;
        return range;
    }
    // From …09 to …10 there are 8 serials in hexadecimal but 2 in decimal, so the caller has to
    // choose. Equal counts above zero occur only where just the last digit differs, and then both
    // ways give the same serials.
    if (hexFits && decimalFits && hex != decimal) {
        range.problem = QStringLiteral(
                            "from %1 to %2 are %3 serials counted in hexadecimal, as "
                            "the SN counter counts (…9, …A), or %4 counted in "
                            "decimal: give --hex or --decimal")
                            .arg(first, last, hex ? QString::number(hex) : QStringLiteral("no"),
                                 decimal ? QString::number(decimal) : QStringLiteral("no"));
        return range;
    }
    range.counting = hexFits ? SerialCounting::Hex : SerialCounting::Decimal;
    const quint64 count = hexFits ? hex : decimal;
    const QString how = hexFits ? QStringLiteral("hexadecimal") : QStringLiteral("decimal");
    if (count == 0) {
        range.problem = QStringLiteral(
                            "counting from %1 does not reach %2: it comes before it "
                            "(counted in %3)")
                            .arg(first, last, how);
        return range;
    }
    // Checked before anything is reserved, so the count fits an int below and the list stays
    // bounded.
    if (count > quint64(max)) {
        range.problem = QStringLiteral(
                            "from %1 to %2 are %3 serials counted in %4, more than "
                            "the %5 one range may add")
                            .arg(first, last)
                            .arg(count)
                            .arg(how)
                            .arg(max);
        return range;
    }
    range.serials.reserve(int(count));
    range.serials << first;
    // Each serial comes from the one before it. countUpSerial skips 000000 just as hexCount does,
    // so the last serial built is the end of the range, letter case aside.
    while (quint64(range.serials.size()) < count) {
        range.serials << (hexFits ? countUpSerial(range.serials.last())
                                  : countUpDecimal(range.serials.last()));
    }
    return range;
}

namespace {

// A C0 or C1 control character, or DEL.
bool isControl(QChar c) {
    const ushort u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u < 0xA0);
}

// `serial` with its control characters written as \xNN, for a message.
QString printableSerial(const QString &serial) {
    QString out;
    for (const QChar c : serial) {
        if (isControl(c))
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

}  // namespace

// Names each bad character once, control characters in their \xNN form: two tabs in a serial give
// a single "\x09". An empty result means that every character can be stored.
QString unwritableSerialCharacters(const QString &serial) {
    QString bad;
    for (const QChar c : serial) {
        // Beyond Latin-1 the device has no byte for it (U+FFFD: a byte that
        // was not UTF-8 in the file); a NUL or another control character
        // would end or garble the serial on the device and its label.
        if (c.unicode() <= 0xFF && !isControl(c))
            continue;
        const QString shown = printableSerial(QString(c));
        if (!bad.contains(shown))
            bad += shown;
    }
    return bad;
}

// Returns an empty string for a serial that can be written. A wrong length is reported before bad
// characters.
QString serialProblem(const QString &serial, int snLength) {
    if (serial.size() != snLength)
        return QStringLiteral("the serial '%1' has %2 characters; the SN length (ZK_SN.ini) is %3")
            .arg(serial)
            .arg(serial.size())
            .arg(snLength);
    const QString bad = unwritableSerialCharacters(serial);
    if (!bad.isEmpty())
        return QStringLiteral(
                   "the serial '%1' has characters a device cannot store (%2); only "
                   "printable Latin-1 characters fit")
            .arg(printableSerial(serial), bad);
    return QString();
}

// countUpSerial takes other text without complaint, counting G to Z as digits above 15, so a start
// value has to be checked here first.
QString serialCounterProblem(const QString &start) {
    static const QRegularExpression twelveHexDigits(QStringLiteral("^[0-9A-Fa-f]{12}$"));
    if (!twelveHexDigits.match(start).hasMatch())
        return QStringLiteral(
                   "'%1' cannot start a serial counter: it counts twelve hexadecimal "
                   "digits (0-9, A-F)")
            .arg(start);
    return QString();
}

namespace {

const QString kListTitle = QStringLiteral("Open SN File");

quint32 snAddress(const QByteArray &snOffset) {
    return snFlashAddress(snOffset);
}

// Prints frame bytes 13 to 24, twelve of them whatever the length of the serial.
QString snLogLine(const HidReport &frame) {
    QString line = QStringLiteral("写SN->: 0x");
    for (int i = 13; i <= 24; ++i) {
        if (i > 13)
            line += QLatin1Char('-');
        line += QStringLiteral("%1").arg(frame[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return line;
}

// The list file for one write: the caller's, or one locked here, settled
// (a killed run's leftovers) and checked before any device is contacted.
bool openList(DeviceSession &session, LogPane &pane, const SnWriteInputs &in,
              std::unique_ptr<SnList> &own, SnList **list) {
    *list = in.list;
    // A list passed in is used as it stands: locking, recovering and checking it are left to the
    // caller.
    if (*list)
        return true;
    // The caller holds `own`, so the SnList outlives this function and *list can point into it for
    // the whole run.
    own = std::make_unique<SnList>(in.snFilePath.text());
    QString error;
    if (!own->lock(in.lockWaitMs, &error)) {
        pane.append(error);
        session.op().critical(kListTitle, error);
        return false;
    }
    // recover and checkWritable both need the lock, hence the order. A skipped serial is only a
    // warning and the run goes on with the next one.
    const QString skipped = own->recover();
    if (!skipped.isEmpty()) {
        const QString text = QStringLiteral(
                                 "The serial %1 was taken from the SN list by a run that did not "
                                 "finish; it may already be in a device and is not used again.")
                                 .arg(skipped);
        pane.append(text);
        session.op().warning(kListTitle, text);
    }
    if (!own->checkWritable(&error)) {
        pane.append(error);
        session.op().critical(kListTitle, error);
        return false;
    }
    *list = own.get();
    return true;
}

// The list's next serial in the field, or an empty field when it has none.
void showNextFromList(SnList &list, TextField &serial) {
    // This only previews: nothing leaves the file until prepare calls take.
    QString next;
    QString error;
    list.peek(&next, &error);
    serial.setText(next);
}

// One run over the devices. With a null `list` the serial comes from the field; otherwise the
// field just mirrors the list's next serial.
OpStatus writeSnRun(DeviceSession &session, LogPane &pane, const SnWriteInputs &in, SnList *list) {
    session.startRun(QStringLiteral("sn"));
    if (!noDeviceGuard(session, pane))
        return OpStatus::NoDevice;
    // The settings gave no offset: never address 0 in its place.
    if (in.snOffset.size() != 4) {
        session.op().warning(QStringLiteral("warning"),
                             QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
        return OpStatus::Failed;
    }
    qDebug("%02X-%02X-%02X-%02X-", offsetByte(in.snOffset, 3), offsetByte(in.snOffset, 0),
           offsetByte(in.snOffset, 1), offsetByte(in.snOffset, 2));

    // A longer configured length would run the serial past the frame.
    if (in.snLength > kMaxSerialLength) {
        session.op().warning(
            QStringLiteral("Warning"),
            QStringLiteral(
                "The SN length in ZK_SN.ini is %1; at most %2 characters can be written.")
                .arg(in.snLength)
                .arg(kMaxSerialLength));
        return OpStatus::Failed;
    }
    // With a list in use the list, not a stale field, has the next serial.
    if (list)
        showNextFromList(*list, in.serial);
    // Used twice: on the field before any frame is built, and in prepare on the serial really
    // taken, which need not be the one shown.
    const auto check = [&](const QString &serial, QString *why) {
        if (serial.size() != in.snLength) {
            *why = QStringLiteral("数据位请和ini里面配置的length一样");
            return false;
        }
        const QString bad = unwritableSerialCharacters(serial);
        if (!bad.isEmpty()) {
            *why = QStringLiteral(
                       "The serial %1 has characters a device cannot store (%2); "
                       "nothing was written.")
                       .arg(serial, bad);
            return false;
        }
        return true;
    };
    QString why;
    // An empty list leaves the field empty, so it normally stops here on the length check, before
    // a serial is taken.
    if (!check(in.serial.text(), &why)) {
        session.op().warning(QStringLiteral("Warning"), why);
        return OpStatus::Failed;
    }

    // A reference to the session's own buffer: prepare rebuilds the frame in place for each
    // serial.
    HidReport &frame = session.commandBuffer;
    buildSnFrame(frame, in.snOffset, in.serial.text());
    pane.append(snLogLine(frame));

    WriteValues v;
    v.logLine = snLogLine;
    v.prepare = [&](QString *value, QString *reason) {
        QString serial = in.serial.text();
        if (list) {
            QString error;
            // An empty error means the list ran out; otherwise the text says why the file could
            // not be updated.
            if (!list->take(&serial, &error)) {
                *reason =
                    error.isEmpty()
                        ? QStringLiteral("the SN list is empty")
                        : QStringLiteral("could not take a serial from the SN list: %1").arg(error);
                pane.append(*reason);
                in.serial.setText(QString());
                return false;
            }
        }
        *value = serial;
        if (!check(serial, reason)) {
            // A malformed line is not lost: it stays first for the operator.
            if (list) {
                QString error;
                list->giveBack(&error);
            }
            pane.append(*reason);
            return false;
        }
        buildSnFrame(frame, in.snOffset, serial);
        return true;
    };
    // Compares the same Latin-1 bytes that buildSnFrame sends, reading back exactly that many. An
    // empty result means success; anything else is the reason.
    v.verify = [&](HidDevice &device, const QString &serial) -> QString {
        const QByteArray wrote = serial.toLatin1();
        QByteArray read;
        QString why;
        if (!readBack(session, device, pane, snAddress(in.snOffset), wrote.size(), &read, &why))
            return why;
        return read == wrote ? QString() : verifyMismatchText(wrote, read);
    };
    const auto countUp = [&] {
        if (!in.serial.text().isEmpty() && in.autoIncrement.isChecked())
            in.serial.setText(countUpSerial(in.serial.text()));
    };
    v.written = [&]() -> QString {
        if (!list) {
            countUp();
            return QString();
        }
        // The list supplies the next serial, so counting up is switched off. The serial is
        // consumed before the field shows its successor, and the message is left out when no
        // successor remains.
        in.autoIncrement.setChecked(false);
        list->consume();
        showNextFromList(*list, in.serial);
        if (!in.serial.text().isEmpty())
            pane.append(QStringLiteral("Delete one line ok!"));
        return QString();
    };
    v.uniqueKind = QStringLiteral("sn");
    // A serial given out before: the list loses its line (it is gone already),
    // a counting field steps past it.
    v.skip = [&]() -> bool {
        if (!list) {
            const QString before = in.serial.text();
            // False means that the field cannot move on, since it is empty or not counting; the
            // same serial would only come up again.
            if (before.isEmpty() || !in.autoIncrement.isChecked())
                return false;
            countUp();
            return in.serial.text() != before && !in.serial.text().isEmpty();
        }
        list->consume();
        showNextFromList(*list, in.serial);
        return true;
    };
    // Without a list nothing needs undoing: the field moves on only in written, skip and lost, so
    // it still holds the refused serial.
    v.refused = [&] {
        if (!list)
            return;
        QString error;
        // If the serial cannot go back it is given up rather than left unsettled. The message
        // reads taken() before consume settles it.
        if (!list->giveBack(&error)) {
            const QString text = QStringLiteral(
                                     "Could not put the refused serial %1 back into the SN list "
                                     "(%2); it is not used again.")
                                     .arg(list->taken(), error);
            list->consume();
            pane.append(text);
            session.op().critical(kListTitle, text);
        }
        showNextFromList(*list, in.serial);
    };
    v.lost = [&] {
        if (!list) {
            // Counted on as after a good write, so with counting switched on a serial that may be
            // in a device is not offered again.
            countUp();
            return;
        }
        // The answer was lost after the serial went out: it may be in the
        // device, so it is never handed out again.
        pane.append(QStringLiteral("The serial %1 may be in the device and is not used again.")
                        .arg(list->taken()));
        list->consume();
        showNextFromList(*list, in.serial);
    };
    // The repeat calls writeSnRun with the same list, not writeSn, so the list is not opened and
    // locked a second time.
    return writeToDevices(
        session, pane, [&] { writeSnRun(session, pane, in, list); }, v);
}

}  // namespace

// A nested call, or one without a list file, goes straight to the run with in.list, which may be
// null. Otherwise the list is opened here and `own` keeps it alive until the run returns.
OpStatus writeSn(DeviceSession &session, LogPane &pane, const SnWriteInputs &in) {
    if (session.nested() || in.snFilePath.text().isEmpty())
        return writeSnRun(session, pane, in, in.list);
    // The no-device guard comes before the list is touched.
    session.startRun(QStringLiteral("sn"));
    if (!noDeviceGuard(session, pane))
        return OpStatus::NoDevice;
    std::unique_ptr<SnList> own;
    SnList *list = nullptr;
    if (!openList(session, pane, in, own, &list))
        return OpStatus::Failed;
    return writeSnRun(session, pane, in, list);
}

// Runs the same write without a window or list: local values stand in for the fields, and the
// empty path leads writeSn past openList. The counted-up serial comes back in result.next, only
// when counting was asked for.
OperationResult writeSn(DeviceSession &session, LogPane &pane, const SnWriteRequest &request) {
    ValueField serial(request.serial), noList;
    ValueToggle increment(request.autoIncrement);
    OperationResult result;
    result.status = writeSn(
        session, pane,
        SnWriteInputs{request.snOffset, request.snLength, serial, increment, noList, nullptr});
    result.devices = session.outcomes.devices();
    if (request.autoIncrement)
        result.next = serial.value;
    return result;
}

}  // namespace velquist
