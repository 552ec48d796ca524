// Reading a flash range back with the read command on the parameter channel,
// for the check after a write that what was written is really there.
#pragma once

#include "protocol/session.h"

#include <QByteArray>

namespace velquist {

// The read command: A5 5A 20 20, length 6 low byte first, the address most
// significant byte first, the byte count high byte first, plain checksum.
void buildReadFrame(HidReport &buffer, quint32 address, int length);

// A read answer carries at most this many bytes.
constexpr int kMaxReadBackBytes = 244;

// Handshake and read commands on `device` until `length` bytes from
// `address` are in *data. False (and *why) when the device did not answer as
// it should; no restart is taken here.
bool readBack(DeviceSession &session, HidDevice &device, LogPane &pane, quint32 address, int length,
              QByteArray *data, QString *why);

// "verify failed: wrote X, read Y" (bytes shown as text when printable, else hex).
QString verifyMismatchText(const QByteArray &wrote, const QByteArray &read);

}  // namespace velquist
