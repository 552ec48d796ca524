// The QR code of the read-back data: libqrencode makes the module matrix, we
// draw it ourselves, stretched over the whole picture with no quiet zone.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <optional>

namespace velquist {

constexpr int kQrMinVersion = 7;

struct QrSymbol {
    int version = 0;
    int width = 0;       // modules per side
    QByteArray modules;  // width * width entries, row by row; bit 0 = dark
    bool dark(int x, int y) const { return quint8(modules[y * width + x]) & 0x01; }
};

// Encodes `payload` up to its first NUL: version 7 at least, level L, 8-bit
// hint, case-sensitive. Nothing when the library refuses (e.g. empty text).
std::optional<QrSymbol> encodeQr(const QByteArray &payload);

// A size.width() x size.height() ARGB picture, transparent, with one black
// rectangle per dark module of size (W/n) x (H/n); no anti-aliasing.
QImage drawQrSymbol(const QrSymbol &symbol, const QSize &size);

// The symbol as a file or a label shows it: black modules of `module` pixels
// on white, with the four modules of quiet zone QR code readers need.
QImage qrPrintImage(const QrSymbol &symbol, int module = 8);

// The symbol for a terminal: two module rows per text line with half blocks,
// light modules drawn (for a dark background), four modules of quiet zone.
QString qrTerminalText(const QrSymbol &symbol);

}  // namespace velquist
