// The SN write: the serial as Latin-1 bytes in a data command at the SN flash
// offset, the list file's step after each device that wrote it, and the
// count-up of the serial when no list file is in use.
#pragma once

#include "protocol/fields.h"
#include "protocol/session.h"
#include "settings/settingsfiles.h"  // snFlashAddress

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velquist {

// One report carries at most this many serial bytes in this command.
constexpr int kMaxSerialLength = 128;

// A5 5A 20 30, length N+7 low byte first, target o3 o0 o1 o2 (the offset
// most significant byte first), N, the serial in Latin-1 ("?" beyond U+00FF),
// twice-the-sum checksum.
void buildSnFrame(HidReport &buffer, const QByteArray &snOffset, const QString &serial);

// The next serial: halves of six characters read as base-36 "hex" digits,
// low half carried into the high half past FFFFFF; always twelve characters.
QString countUpSerial(const QString &serial);

// How a range of serials is counted: as the SN counter counts (each half of
// six characters in hexadecimal), or the trailing digits in decimal. Unsaid:
// whichever applies, refused when the two would give different serials.
enum class SerialCounting { Unsaid, Hex, Decimal };

struct SerialRange {
    QStringList serials;  // first to last, in order
    SerialCounting counting = SerialCounting::Unsaid;
    QString problem;  // why the range cannot be counted; serials empty
};

// The serials from `first` to `last` (both included), at most `max` of them.
SerialRange serialRange(const QString &first, const QString &last, SerialCounting counting,
                        int max);

class SnList;

struct SnWriteInputs {
    QByteArray snOffset;  // four bytes o0..o3 as the settings give them
    int snLength = 0;
    TextField &serial;      // lineEdit_5
    Toggle &autoIncrement;  // checkBox_5
    TextField &snFilePath;  // lineEdit_SNFile
    // The list of snFilePath, already locked by a caller that holds it for
    // longer than one write (the CLI, for its run); otherwise the write locks
    // the list itself for its own duration.
    SnList *list = nullptr;
    int lockWaitMs = 5000;
};

// The characters of `serial` the device cannot take (one printable byte each,
// Latin-1; control characters, NUL among them, are shown as \xNN).
QString unwritableSerialCharacters(const QString &serial);

// Why `serial` cannot be written with the SN length `snLength` of ZK_SN.ini
// (wrong length, characters a device cannot store); empty when it can.
QString serialProblem(const QString &serial, int snLength);
// Why `start` cannot begin a serial counter: the count-up keeps twelve
// hexadecimal digits; empty when it can.
QString serialCounterProblem(const QString &start);

// A typed serial (or the first of a counter) as a plain request, without a
// list file.
struct SnWriteRequest {
    QByteArray snOffset;
    int snLength = 0;
    QString serial;
    bool autoIncrement = false;
};
OperationResult writeSn(DeviceSession &session, LogPane &pane, const SnWriteRequest &request);

// Runs the whole write on every usable interface, one serial per device:
// with a list file each device takes the list's next serial, with the box
// checked each device gets the count-up of the previous one, otherwise every
// device gets the typed serial. `pane` is textEdit.
OpStatus writeSn(DeviceSession &session, LogPane &pane, const SnWriteInputs &in);

}  // namespace velquist
