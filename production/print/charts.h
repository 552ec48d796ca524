// The line's charts drawn with a painter: horizontal bars (failures per port,
// failure reasons) and columns per hour stacked by station, for the line
// window and the shift report's PDF alike.
#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QPair>
#include <QRect>
#include <QString>
#include <QStringList>

class QPainter;

namespace velquist {

// `title`, then one row per bar (its label, the bar, its count) within
// `area`, in the painter's font; "—" when there is none.
void paintBars(QPainter &p, const QRect &area, const QString &title,
               const QList<QPair<QString, int>> &bars, const QColor &bar, const QColor &text);

// `title`, then a column per hour (UTC, "2026-12-18T06": labelled by its
// hour), stacked by station in lineChartColour()'s order, and the stations'
// colours named beside them.
void paintHourColumns(QPainter &p, const QRect &area, const QString &title,
                      const QMap<QString, QMap<QString, int>> &perHour, const QStringList &stations,
                      const QColor &text);

}  // namespace velquist
