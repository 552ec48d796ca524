// CRC-16/XMODEM throughput of the package check against a plain bitwise
// byte-at-a-time loop, over the same buffer in the same run.
#include "package/crc16.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <cstdio>

using namespace velquist;

namespace {

// Works from the top bit down with polynomial 0x1021 and a start value of 0. The single byte 0x01
// enters as 0x0100, seven shifts make it 0x8000, and the eighth shifts the set bit out and leaves
// 0x1021.
quint16 bitwiseCrc(const quint8 *data, qint64 size) {
    quint16 crc = 0;
    for (qint64 i = 0; i < size; ++i) {
        crc ^= quint16(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

template <typename F>
double megabytesPerSecond(const char *name, const QByteArray &buffer, int rounds, F crc) {
    const auto *data = reinterpret_cast<const quint8 *>(buffer.constData());
    quint16 result = 0;
    QElapsedTimer timer;
    timer.start();
    // The last result is printed below, so the timed calls have a visible use.
    for (int r = 0; r < rounds; ++r)
        result = crc(data, buffer.size());
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Megabytes here are 1024 * 1024 bytes.
    const double rate = double(buffer.size()) * rounds / (1024.0 * 1024.0) / seconds;
    std::printf("%-24s %9.1f MB/s  (%d x %lld bytes in %.3f s, crc 0x%04X)\n", name, rate, rounds,
                static_cast<long long>(buffer.size()), seconds, unsigned(result));
    return rate;
}

}  // namespace

int main() {
    QByteArray buffer(16 * 1024 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same buffer on every run. The top byte is taken because the low
    // bits of such a generator repeat after short periods; the first byte is 0x3C.
    quint32 x = 1;
    for (char &c : buffer) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    const auto *data = reinterpret_cast<const quint8 *>(buffer.constData());
    // Checked before timing, so a wrong table CRC ends with exit code 1 and no speed is reported.
    if (crc16Xmodem(data, buffer.size()) != bitwiseCrc(data, buffer.size())) {
        std::printf("mismatch between the table CRC and the bitwise reference\n");
        return 1;
    }
    // Fewer rounds for the slow loop; rates are per byte, so 2 and 20 rounds still compare.
    const double reference = megabytesPerSecond("bitwise reference", buffer, 2, bitwiseCrc);
    const double fast = megabytesPerSecond(
        "crc16Xmodem", buffer, 20, [](const quint8 *d, qint64 n) { return crc16Xmodem(d, n); });
    // At 800 MB/s, for example, 16 / 800 * 1000 gives 20 ms.
    std::printf("speed-up %.1fx; a 16 MiB package takes %.1f ms to check\n", fast / reference,
                16.0 / fast * 1000.0);
    return 0;
}
