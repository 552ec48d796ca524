// The USB identity record (PID, VID, serial, product, manufacturer) composed
// as one text and written into the device's flash in chunks of 242 bytes.
#pragma once

#include "hid/logpane.h"
#include "protocol/fields.h"
#include "protocol/session.h"

namespace velquist {

constexpr int kIdentityChunkSize = 242;
constexpr quint32 kDefaultIdentityOffset = 0x1FE000;

// Read at every (re)start of the write, as typed.
struct UsbIdentityFields {
    const TextField &pid;
    const TextField &vid;
    const TextField &serial;
    const TextField &product;
    const TextField &manufacturer;
    const TextField &offset;  // hexadecimal
};

// "PID=…;VID=…;SERIAL=…;PRODUCT=…;MANUFACTURER=…;"
QString composeUsbIdentityRecord(const QString &pid, const QString &vid, const QString &serial,
                                 const QString &product, const QString &manufacturer);
// One byte per character; characters beyond U+00FF become '?'.
QByteArray identityRecordBytes(const QString &record);
// Hexadecimal; anything that is not a hexadecimal number counts as 0.
quint32 parseIdentityOffset(const QString &text);

// A stretch of the device's flash: `count` bytes from `first`.
struct FlashRange {
    quint64 first = 0;
    quint64 count = 0;
    bool overlaps(const FlashRange &other) const {
        return count > 0 && other.count > 0 && first < other.first + other.count &&
               other.first < first + count;
    }
    // "1FE000-1FE028": first and last address, six hexadecimal digits at least.
    QString text() const;
};
// Where the record composed from these values goes in the flash.
FlashRange identityFlashRange(const QString &pid, const QString &vid, const QString &serial,
                              const QString &product, const QString &manufacturer,
                              const QString &offset);
// The range of the shortest record (every value empty) at the default offset:
// what an identity write covers at the least when its offset is left alone.
FlashRange defaultIdentityFlashRange();

// The keys of the record's values, as the CLI's options and the job name them:
// pid, vid, serial, product, manufacturer, offset.
QStringList usbIdentityKeys();
// Why `value` cannot be the identity's `key` (longer than the window's field,
// characters a device cannot store, an offset that is not a hexadecimal
// number); empty when it can.
QString usbIdentityProblem(const QString &key, const QString &value);

// Fills `buffer` with 0xBB and writes the chunk frame over it: data command on
// the parameter channel, the address most significant byte first, the chunk
// and a checksum that starts from the 0xBB fill.
void buildIdentityChunk(HidReport &buffer, quint32 address, const char *bytes, int count);

// The record's values as a plain request (the CLI, the station).
struct UsbIdentityRequest {
    QString pid, vid, serial, product, manufacturer;
    QString offset = QStringLiteral("1FE000");  // hexadecimal
};
OperationResult writeUsbIdentity(DeviceSession &session, LogPane &pane, LogPane &recordPane,
                                 const UsbIdentityRequest &request);

// Writes the record to every usable interface. The composed record goes to
// `recordPane`, everything else to `pane`. A wrong handshake header ends the
// write without a box. Succeeded only when every chunk on every device was
// written.
OpStatus writeUsbIdentity(DeviceSession &session, LogPane &pane, LogPane &recordPane,
                          const UsbIdentityFields &fields);

}  // namespace velquist
