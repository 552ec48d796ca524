/*
 * Encodes text into a module matrix with libqrencode and renders that matrix as a stretched
 * overlay, a printable image or terminal text. encodeQr() supplies the QrSymbol that the three
 * renderers read without changing it. Both image renderers share paintModules() and differ in the
 * background and the area they give it.
 */
#include "sn/qrsymbol.h"

#include <QPainter>
#include <QString>

#include <qrencode.h>

namespace velquist {

std::optional<QrSymbol> encodeQr(const QByteArray &payload) {
    // constData() ends at the first NUL for the library, which is the cut we want.
    QRcode *code =
        QRcode_encodeString(payload.constData(), kQrMinVersion, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code)
        return std::nullopt;
    QrSymbol symbol;
    symbol.version = code->version;
    symbol.width = code->width;
    // Copies the matrix, one byte per module, so the symbol stays valid after QRcode_free().
    // Version 7 has 4 * 7 + 17 = 45 modules per side, hence 2025 bytes.
    symbol.modules =
        QByteArray(reinterpret_cast<const char *>(code->data), code->width * code->width);
    QRcode_free(code);
    return symbol;
}

namespace {

// One black rectangle per dark module, the symbol filling `area`.
void paintModules(QImage &image, const QrSymbol &symbol, const QRectF &area) {
    // Avoids a division by zero for a default-constructed symbol, whose loops then draw nothing.
    const int n = qMax(symbol.width, 1);
    // The two scales are independent, so modules need not be square: 45 modules on 431 x 351
    // pixels are about 9.58 wide and 7.8 high.
    const qreal sx = area.width() / n;
    const qreal sy = area.height() / n;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0));
    for (int y = 0; y < symbol.width; ++y) {
        for (int x = 0; x < symbol.width; ++x) {
            if (symbol.dark(x, y))
                painter.drawRect(QRectF(area.x() + x * sx, area.y() + y * sy, sx, sy));
        }
    }
}

}  // namespace

QImage drawQrSymbol(const QrSymbol &symbol, const QSize &size) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    paintModules(image, symbol, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

QImage qrPrintImage(const QrSymbol &symbol, int module) {
    constexpr int kQuiet = 4;
    // With 45 modules at 8 pixels the side is (45 + 8) * 8 = 424, and the symbol starts 32 pixels
    // in.
    const int side = (symbol.width + 2 * kQuiet) * module;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    paintModules(
        image, symbol,
        QRectF(kQuiet * module, kQuiet * module, symbol.width * module, symbol.width * module));
    return image;
}

QString qrTerminalText(const QrSymbol &symbol) {
    const int quiet = 4;
    const int n = symbol.width;
    const auto light = [&](int x, int y) {
        // Must come before dark(), which does not check its indexes. Counting the outside as light
        // produces the quiet zone and also fills the missing lower half when the row count is odd.
        if (x < 0 || y < 0 || x >= n || y >= n)
            return true;
        return !symbol.dark(x, y);
    };
    QString out;
    // For 45 modules y runs from -4 to 48, giving 27 text lines of 53 characters.
    for (int y = -quiet; y < n + quiet; y += 2) {
        for (int x = -quiet; x < n + quiet; ++x) {
            const bool top = light(x, y);
            const bool bottom = light(x, y + 1);
            if (top && bottom)
                out += QChar(0x2588);  // █
            else if (top)
                out += QChar(0x2580);  // ▀
            else if (bottom)
                out += QChar(0x2584);  // ▄
            else
                out += QLatin1Char(' ');
        }
        out += QLatin1Char('\n');
    }
    return out;
}

}  // namespace velquist
