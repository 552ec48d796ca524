// The texts the window shows for the production line (flash ranges that
// overlap, a name counter at its end, the per-device lines after an operation,
// the record's state), each in both caption languages.
#pragma once

#include "protocol/session.h"

#include <QString>

namespace velquist {

namespace linetext {

QString warningTitle(bool english);
// The identity record's flash range covers the serial's range from ZK_SN.ini.
QString identityOverlapsSerial(bool english, const QString &identityRange,
                               const QString &serialRange);
QString writeAnyway(bool english);
QString cancel(bool english);
// A name whose counter cannot count up within its field's width.
QString nameCounterExhausted(bool english, const QString &name, int maxLength);
// Only interfaces that cannot take the operation (FlashBoot) were found.
QString noUsableDevice(bool english);
// "设备2 (path)：value 成功" / "Device 2 (path): value written"
QString deviceLine(bool english, int number, const DeviceOutcome &outcome);
// "共 3 台设备：成功 2 台，失败 1 台" / "3 devices: 2 succeeded, 1 failed"
QString totalLine(bool english, int devices, int succeeded);
// A device's readout: "设备2 (path)：text", or "(empty)" for erased flash.
QString readoutLine(bool english, int number, const QString &path, const QString &text);
QString emptyFlash(bool english);
// What the readout decodes from erased flash (every byte 0xFF): one
// replacement character per byte.
bool isErasedReadout(const QString &text);
// The production record's state for the status bar.
QString recordOk(bool english, const QString &path);
QString recordFailing(bool english, const QString &path, const QString &error);
QString recordRefusesWrites(bool english, const QString &path, const QString &error);
QString retryRecord(bool english);

// The ledger named in Production > Ledger…: its name in the status bar, and
// the menu entry and dialog that name it.
QString ledgerOk(bool english, const QString &name);
QString ledgerFailing(bool english, const QString &name, const QString &error);
QString ledgerMenu(bool english);
QString ledgerPrompt(bool english);
QString ledgerCannotOpen(bool english, const QString &name, const QString &error);
// Production > No ledger, and the status bar without one.
QString noLedgerMenu(bool english);
QString noLedger(bool english);
// Beside the ledger's name when it is this account's own.
QString accountLedger(bool english);

}  // namespace linetext

}  // namespace velquist
