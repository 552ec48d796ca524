/*
 * Turns counts into pixels with whole-number arithmetic on a painter that is already active,
 * keeping no state between calls. Row heights and label widths come from the painter's font
 * metrics, so the charts grow with its font. Both functions find the largest count first and scale
 * the rest against it. Each puts its work between save() and restore(), also on the early return,
 * so the caller's pen and font come back unchanged.
 */
#include "production/print/charts.h"

#include "production/linereport.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace velquist {

void paintBars(QPainter &p, const QRect &area, const QString &title,
               const QList<QPair<QString, int>> &bars, const QColor &bar, const QColor &text) {
    p.save();
    const QFontMetrics fm = p.fontMetrics();
    const int row = fm.height() + 4;
    QFont bold = p.font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(text);
    p.drawText(area.left() + 4, area.top() + fm.ascent() + 2, title);
    QFont plain = bold;
    plain.setBold(false);
    p.setFont(plain);
    if (bars.isEmpty()) {
        p.drawText(area.left() + 4, area.top() + row + fm.ascent() + 2, QStringLiteral("—"));
        p.restore();
        return;
    }
    // Starting at 1 keeps the division by `most` valid when all counts are 0.
    int label = 0, most = 1;
    for (const auto &b : bars) {
        label = std::max(label, fm.horizontalAdvance(b.first));
        most = std::max(most, b.second);
    }
    // Names get at most half the width and are elided beyond it; the rest is the longest bar's,
    // less the space its count needs behind it.
    label = std::min(label + 8, area.width() / 2);
    const int room =
        std::max(10, area.width() - label - fm.horizontalAdvance(QString::number(most)) - 12);
    // Nothing stops at the area's bottom: the number of bars passed in decides the height, one row
    // each below the title.
    for (int i = 0; i < bars.size(); ++i) {
        const int y = area.top() + row * (i + 1) + 2;
        p.setPen(text);
        p.drawText(QRect(area.left(), y, label - 6, row - 2), Qt::AlignRight | Qt::AlignVCenter,
                   fm.elidedText(bars[i].first, Qt::ElideMiddle, label - 6));
        // With 200 pixels of room and a largest count of 8, a count of 3 gives 3 * 200 / 8 = 75
        // pixels.
        const int w = std::max(1, bars[i].second * room / most);
        p.fillRect(QRect(area.left() + label, y + 2, w, row - 6), bar);
        p.drawText(area.left() + label + w + 4, y + fm.ascent() + 1,
                   QString::number(bars[i].second));
    }
    p.restore();
}

void paintHourColumns(QPainter &p, const QRect &area, const QString &title,
                      const QMap<QString, QMap<QString, int>> &perHour, const QStringList &stations,
                      const QColor &text) {
    p.save();
    const QFontMetrics fm = p.fontMetrics();
    QFont bold = p.font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(text);
    p.drawText(area.left() + 4, area.top() + fm.ascent() + 2, title);
    bold.setBold(false);
    p.setFont(bold);
    const int most = busiestHour(perHour);
    int legend = 0;
    for (const QString &s : stations)
        legend = std::max(legend, fm.horizontalAdvance(s));
    legend += fm.height() + 12;
    const int left = area.left() + fm.horizontalAdvance(QString::number(most)) + 8;
    const int top = area.top() + fm.height() + 8;
    const int bottom = area.bottom() - fm.height() - 4;
    // An empty map counts as one column, so the division below holds. With text 16 high and 600
    // pixels free, 8 hours would get 75 each and are held to 32, while 40 hours get 15.
    const int columns = std::max(1, int(perHour.size()));
    // Columns of a few characters' width at most: a short shift is not a
    // wall of colour.
    const int column =
        std::max(4, std::min(fm.height() * 2, (area.right() - legend - left) / columns));
    p.drawText(area.left(), top + fm.ascent(), QString::number(most));
    int c = 0;
    // The map hands out its keys in text order, which for these keys is time order. An hour
    // without an entry leaves no gap.
    for (auto hour = perHour.cbegin(); hour != perHour.cend(); ++hour, ++c) {
        const int x = left + c * column;
        int y = bottom;
        for (int s = 0; s < stations.size(); ++s) {
            const int n = hour.value().value(stations[s]);
            if (n == 0)
                continue;
            // y climbs by each station's share, so the next station's block stands on this one.
            const int h = std::max(1, n * (bottom - top) / most);
            y -= h;
            p.fillRect(QRect(x, y, std::max(2, column - 3), h), QColor(lineChartColour(s)));
        }
        p.setPen(text);
        p.drawText(x, bottom + fm.ascent() + 2, hour.key().mid(11, 2));
    }
    const int lx = left + columns * column + 12;
    // The same index picks the colour here and in the columns, which ties each name to its blocks.
    for (int s = 0; s < stations.size(); ++s) {
        const int y = top + s * (fm.height() + 4);
        p.fillRect(QRect(lx, y, fm.height() - 2, fm.height() - 2), QColor(lineChartColour(s)));
        p.setPen(text);
        p.drawText(lx + fm.height() + 4, y + fm.ascent() - 1, stations[s]);
    }
    p.restore();
}

}  // namespace velquist
