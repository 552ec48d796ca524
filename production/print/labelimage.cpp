// Labels drawn with zint's symbols and Qt's text.
#include "production/print/labelimage.h"

#include <zint.h>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>
#include <memory>

namespace velquist {

namespace {

// None gives 0, which paintLabel() never passes on: it asks for a symbol only when the label has
// one.
int zintSymbology(LabelJob::Symbol symbol) {
    switch (symbol) {
        case LabelJob::Symbol::Qr:
            return BARCODE_QRCODE;
        case LabelJob::Symbol::DataMatrix:
            return BARCODE_DATAMATRIX;
        case LabelJob::Symbol::Code128:
            return BARCODE_CODE128;
        case LabelJob::Symbol::None:
            break;
    }
    return 0;
}

// Draws the set modules of `modules` as filled rectangles of `module` by
// `rowHeight` units, from `at`: sharp on a printer or in a PDF at any scale.
void drawModules(QPainter &p, const QImage &modules, const QPointF &at, qreal module,
                 qreal rowHeight) {
    // Without a pen the rectangles keep their exact size; an outline would widen the bars and
    // narrow the gaps between them.
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < modules.height(); ++y) {
        int x = 0;
        while (x < modules.width()) {
            if (modules.pixelIndex(x, y) == 0) {
                ++x;
                continue;
            }
            // Neighbouring set modules become one rectangle, so no seam can show inside a bar. A
            // row of 0 1 1 1 0 1 gives two rectangles, 3 modules and 1 module wide.
            int end = x;
            while (end < modules.width() && modules.pixelIndex(end, y) != 0)
                ++end;
            p.drawRect(
                QRectF(at.x() + x * module, at.y() + y * rowHeight, (end - x) * module, rowHeight));
            x = end;
        }
    }
    p.restore();
}

// The largest pixel size at which every line fits `box` (at most `box`'s
// height shared among the lines).
qreal fittingSize(const QFont &base, const QStringList &lines, const QSizeF &box) {
    // Starts from the height alone and then shrinks by a tenth until the widest line fits. A box
    // 240 high with 4 lines starts at 50, then tries 45 and 40.5. `lines` must not be empty, as
    // its size is a divisor.
    qreal size = box.height() / (lines.size() * 1.2);
    QFont font = base;
    for (int tries = 0; tries < 40 && size > 4; ++tries) {
        // Measured at the whole pixel size, the same cut that paintLabel() makes when it sets the
        // font, so the width tested is the width drawn.
        font.setPixelSize(int(size));
        const QFontMetricsF m(font);
        qreal widest = 0;
        for (const QString &l : lines)
            widest = std::max(widest, m.horizontalAdvance(l));
        if (widest <= box.width())
            break;
        size *= 0.9;
    }
    // Never below 4, whatever the width of the lines.
    return std::max<qreal>(4, size);
}

}  // namespace

// Writes `modules` only on success and `why` only on failure. The symbol is held by a smart
// pointer, so ZBarcode_Delete runs on each way out.
bool symbolModules(LabelJob::Symbol symbol, const QString &data, QImage *modules, QString *why) {
    const std::unique_ptr<zint_symbol, void (*)(zint_symbol *)> z(ZBarcode_Create(),
                                                                  ZBarcode_Delete);
    if (!z) {
        *why = QStringLiteral("out of memory");
        return false;
    }
    z->symbology = zintSymbology(symbol);
    // The data is handed over as UTF-8, and this mode tells zint to read it so.
    z->input_mode = UNICODE_MODE;
    // The quiet zones become part of the bitmap, so the module counts paintLabel() divides by
    // include them and no text can come too close.
    z->output_options = BARCODE_QUIET_ZONES;
    z->show_hrt = 0;
    z->scale = 0.5f;  // one pixel per module
    const QByteArray bytes = data.toUtf8();
    const int status = ZBarcode_Encode_and_Buffer(
        z.get(), reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(), 0);
    // Codes below ZINT_ERROR are success or warnings, and a symbol made with a warning is still
    // used.
    if (status >= ZINT_ERROR) {
        *why = QStringLiteral("the symbol cannot hold '%1': %2")
                   .arg(data, QString::fromLatin1(z->errtxt));
        return false;
    }
    QImage out(z->bitmap_width, z->bitmap_height, QImage::Format_Mono);
    // Index 1 is black and index 0 white; drawModules() relies on this when it takes any index but
    // 0 as set.
    out.setColor(0, qRgb(255, 255, 255));
    out.setColor(1, qRgb(0, 0, 0));
    for (int y = 0; y < z->bitmap_height; ++y) {
        for (int x = 0; x < z->bitmap_width; ++x) {
            // The bitmap has three bytes per pixel, row after row. In one 25 wide, x 3 in row 2
            // starts at 3 * (2 * 25 + 3) = 159. Red alone is enough to tell black from white.
            const unsigned char red = z->bitmap[3 * (y * z->bitmap_width + x)];
            out.setPixel(x, y, red < 128 ? 1 : 0);
        }
    }
    *modules = out;
    return true;
}

QSize labelDots(const LabelJob &label) {
    return QSize(label.widthDots(), label.heightDots());
}

// The symbol goes first, because it decides what is left of `text` for the lines. A failure can
// leave the white ground already painted, so callers must discard the page or image when the
// result is not empty.
QString paintLabel(QPainter &p, const LabelJob &label, const QMap<QString, QString> &fields) {
    const QSize size = labelDots(label);
    const int margin = label.marginDots();
    p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    QRectF text(margin, margin, size.width() - 2 * margin, size.height() - 2 * margin);
    if (label.symbol != LabelJob::Symbol::None) {
        QImage modules;
        QString why;
        if (!symbolModules(label.symbol, fillLabelText(label.data, fields), &modules, &why))
            return why;
        if (label.symbol == LabelJob::Symbol::Code128) {
            // Bars across the bottom two fifths, whole dots per module.
            const qreal height = text.height() * 2 / 5;
            // A fraction of a dot would make the modules uneven, so it is dropped and the spare
            // width shared by both sides. On 400 by 200 dots with margin 10, 120 modules get
            // int(380 / 120) = 3 dots and start at 20; the bars are 72 high and the text ends at
            // 108.
            const int module = int(text.width() / modules.width());
            if (module < 1)
                return QStringLiteral("the Code 128 of '%1' is wider than the label")
                    .arg(fillLabelText(label.data, fields));
            const qreal left = margin + (text.width() - module * modules.width()) / 2;
            drawModules(p, modules, QPointF(left, size.height() - margin - height), module,
                        height / modules.height());
            text.setBottom(size.height() - margin - height - margin);
        } else {
            // A square on the left, whole dots per module.
            const qreal side = std::min(text.height(), text.width() / 2);
            // On the same label the side is min(180, 190) = 180, so 33 modules get 5 dots each.
            // The symbol is 165 wide and the text starts at 10 + 165 + 10 = 185.
            const int module = int(side / modules.width());
            if (module < 1)
                return QStringLiteral("the symbol of '%1' has more modules than the label has dots")
                    .arg(fillLabelText(label.data, fields));
            const qreal drawn = module * modules.width();
            drawModules(p, modules, QPointF(margin, margin + (text.height() - drawn) / 2), module,
                        module);
            text.setLeft(margin + drawn + margin);
        }
    }
    // A label of a symbol alone is done here, which also keeps the divisions by the line count
    // below from meeting 0.
    if (label.lines.isEmpty())
        return QString();
    QStringList lines;
    for (const QString &l : label.lines)
        lines << fillLabelText(l, fields);
    QFont font(QStringLiteral("DejaVu Sans"));
    // Guides the choice of another font where the named one is not installed.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(int(fittingSize(font, lines, text.size())));
    p.save();
    p.setFont(font);
    p.setPen(Qt::black);
    const QFontMetricsF m(font);
    // Lines share the height but do not spread beyond 1.2 times the font's height, so a few short
    // lines stay together at the top. Adding the ascent turns a line's top into the baseline that
    // drawText() expects.
    const qreal step = std::min(text.height() / lines.size(), m.height() * 1.2);
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(QPointF(text.left(), text.top() + i * step + m.ascent()), lines[i]);
    p.restore();
    return QString();
}

QImage labelImage(const LabelJob &label, const QMap<QString, QString> &fields, QString *why) {
    QImage image(labelDots(label), QImage::Format_RGB32);
    // An image counts dots per metre: 300 dpi is 300 / 0.0254, rounded to 11811. Saved with the
    // PNG, it lets the label print at its real size.
    image.setDotsPerMeterX(int(std::lround(label.dpi / 0.0254)));
    image.setDotsPerMeterY(int(std::lround(label.dpi / 0.0254)));
    QPainter p(&image);
    *why = paintLabel(p, label, fields);
    // Painting ends before the image is handed out. On failure the caller gets a null image and
    // the reason in `why`.
    p.end();
    return why->isEmpty() ? image : QImage();
}

}  // namespace velquist
