#include "package/crc16.h"

#include <array>

namespace velquist {

namespace {

// Slicing-by-8: tables[k][b] is the register after the byte b and then k zero
// bytes have been shifted in from an empty register. Eight bytes then cost
// eight lookups instead of eight dependent table steps, which keeps a 16 MiB
// import well under the time the operator would notice.
using Tables = std::array<std::array<quint16, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (int b = 0; b < 256; ++b) {
        quint16 r = quint16(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x8000) ? quint16((r << 1) ^ 0x1021) : quint16(r << 1);
        t[0][b] = r;
    }
    for (int k = 1; k < 8; ++k) {
        for (int b = 0; b < 256; ++b) {
            const quint16 prev = t[k - 1][b];
            t[k][b] = quint16((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0x1021 && kTables[0][3] == 0x3063, "CRC table");

}  // namespace

quint16 crc16Xmodem(const quint8 *data, qint64 size, quint16 crc) {
    const auto &t = kTables;
    while (size >= 8) {
        crc =
            quint16(t[7][data[0] ^ (crc >> 8)] ^ t[6][data[1] ^ (crc & 0xFF)] ^ t[5][data[2]] ^
                    t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
        data += 8;
        size -= 8;
    }
    while (size-- > 0)
        crc = quint16((crc << 8) ^ t[0][(crc >> 8) ^ *data++]);
    return crc;
}

}  // namespace velquist
