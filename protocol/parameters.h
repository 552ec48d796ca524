// The four parameter writes of the "参数修改" page: BT and BLE MAC address, BT
// and BLE name. Each reads its field (again on a nested restart), logs its
// frame before any device is contacted, writes every usable interface and,
// after a success with the box checked, advances the field for the next device.
#pragma once

#include "hid/logpane.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/session.h"

#include <QByteArray>
#include <QString>

namespace velquist {

enum class MacKind { Bt, Ble };
enum class NameKind { Bt, Ble };

// The window's line edits hold at most this many characters (lineEdit_2, lineEdit_4).
constexpr int kBtNameMaxLength = 40;
constexpr int kBleNameMaxLength = 22;
int nameMaxLength(NameKind kind);

extern const char *const kMacLengthErrorText;  // "长度错误，请保证长度是12位！！！"

Target macTarget(MacKind kind);
LengthOrder macLengthOrder(MacKind kind);
Target nameTarget(NameKind kind);

// "<prefix>0x" followed by frame bytes 13..24 as "%02X" joined by '-'.
QString parameterLogLine(const QString &prefix, const HidReport &frame);
QString macLogPrefix(MacKind kind);    // "写BT MAC->: " / "写BLE MAC->: "
QString nameLogPrefix(NameKind kind);  // "写BT NAME->: " / "写BLE NAME->: "

// 11-22-33-44-55-66, 11:22:33:44:55:66 or 112233445566, as the window's
// masked field would hold it: upper case, dash-separated. Empty for anything
// else (mixed separators, other lengths, a trailing line feed).
QString normalisedMacAddress(const QString &text);

// Twelve address digits as the field shows them: "112233445566" ->
// "11-22-33-44-55-66".
QString dashedMacAddress(const QString &digits);

// The address after `text` (dashes ignored) as twelve upper-case digits
// without separators: +1 on the lower 24 bits; an all-F lower half carries
// into the upper half (modulo 2^24) and restarts at 000001. Empty when `text`
// is not twelve hexadecimal digits.
QString nextMacAddress(const QString &text);

// The name after `text`: a trailing counter of five ASCII digits (or an
// all-digit name shorter than five) counts up as "%05d"; any other name gains
// "00001". Cut to `maxLength` characters as the window's field would.
QString nextName(const QString &text, int maxLength);

// Why `name` cannot be written as a `kind` name (empty, or longer than its
// field holds); empty when it can.
QString nameProblem(NameKind kind, const QString &name);
// Why `name` cannot be counted up within its field's width (the counter would
// be cut off, so every device would get the same name); empty when it can.
QString nameCounterProblem(NameKind kind, const QString &name);

// The name's bytes as sent: UTF-8, cut at the last whole character that fits
// in one frame.
QByteArray nameBytes(const QString &name);

// Plain requests, for callers without widgets (the CLI, the station): the
// value, and whether each device gets the next one. A counted address stops
// after the last one of its block (lower half FFFFFF), as at the station:
// OperationResult::next is empty then.
struct MacWriteRequest {
    MacKind kind = MacKind::Bt;
    QString address;  // with or without dashes
    bool autoIncrement = false;
};
struct NameWriteRequest {
    NameKind kind = NameKind::Bt;
    QString name;
    bool autoIncrement = false;
};
OperationResult writeMacAddress(DeviceSession &session, LogPane &pane,
                                const MacWriteRequest &request);
OperationResult writeName(DeviceSession &session, LogPane &pane, const NameWriteRequest &request);

// The address write (on_pushButton_clicked / on_pushButton_3_clicked). `field`
// holds the address with or without dashes; on a nested restart it is read
// again. `blockEnds`: the counter stops after the block's last address
// (its lower half FFFFFF) instead of carrying into the next block.
OpStatus writeMacAddress(DeviceSession &session, LogPane &pane, MacKind kind, TextField &field,
                         const Toggle &autoIncrement, bool blockEnds = false);

// The name write (on_pushButton_2_clicked / on_pushButton_5_clicked).
OpStatus writeName(DeviceSession &session, LogPane &pane, NameKind kind, TextField &field,
                   const Toggle &autoIncrement);

}  // namespace velquist
