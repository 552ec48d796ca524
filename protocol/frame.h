// The command frame every device operation speaks: A5 5A, channel, command,
// a two-byte length field, payload, one additive checksum byte.
#pragma once

#include "hid/hidreport.h"

#include <QByteArray>
#include <array>

namespace velquist {

constexpr quint8 kSync1 = 0xA5;
constexpr quint8 kSync2 = 0x5A;
constexpr quint8 kParameterChannel = 0x20;
constexpr quint8 kUpgradeChannel = 0x21;
constexpr quint8 kHandshakeCommand = 0x10;
constexpr quint8 kDataCommand = 0x30;
constexpr quint8 kReadCommand = 0x20;
constexpr int kMaxDataBytes = 243;

enum class LengthOrder { HighFirst, LowFirst };

using Target = std::array<quint8, 4>;
constexpr Target kBtMacTarget{0xB1, 0xB5, 0xB6, 0x81};
constexpr Target kBtNameTarget{0xB1, 0xB5, 0xB6, 0x82};
constexpr Target kBleMacTarget{0xB1, 0xB5, 0xB6, 0x83};
constexpr Target kBleNameTarget{0xB1, 0xB5, 0xB6, 0x84};

// Adds bytes 1..position-1 (and, with includeSelf, the checksum byte itself,
// read at the moment it is added) to the value frame[position] holds.
void accumulateChecksum(HidReport &frame, int position, bool includeSelf);

// Writes the length field at bytes 5 and 6.
void putLength(HidReport &frame, quint8 length, LengthOrder order);

// Clears `buffer` and builds the data command: target, N (high byte first),
// data, checksum with includeSelf. Data beyond 243 bytes is not sent.
void buildDataFrame(HidReport &buffer, const Target &target, const QByteArray &data,
                    LengthOrder order);

// 00 A5 5A 20 10 00 01 81 B1, then zeros.
const HidReport &handshakeRequest();

// Bytes 1..4 are A5 5A channel command.
bool hasHeader(const HidReport &report, quint8 channel, quint8 command);

QString hexBytes(const HidReport &report, int from, int count);

}  // namespace velquist
