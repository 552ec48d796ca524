// The line over a time: what the stations on one ledger did with their units
// (yield per station and per port, units per hour, why units failed), the
// values each pool gave, and the values spoiled with why; as CSV, or as one
// self-contained HTML page with its charts drawn inline (SVG, no network).
#pragma once

#include "production/unit.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace velquist {

struct LineCounts {
    int units = 0;
    int passed = 0;
    int failed = 0;
    // Passed of those with a verdict of passed or failed, in percent (0 when none).
    double yield() const;
};

struct LineReport {
    QDateTime since, until;  // as asked (either may be invalid: open)
    QString station;         // the one station asked for; empty: all
    LineCounts total;
    QMap<QString, LineCounts> byStation;  // host
    QMap<QString, LineCounts> byPort;     // "host port"
    QMap<QString, int> failures;          // why, as its step and outcome ("sn lost")
    // Units that ended in each hour (UTC, "2026-12-18T06"), by station.
    QMap<QString, QMap<QString, int>> perHour;
    QMap<QString, int> valuesUsed;  // pool -> values written into units
    QStringList spoiled;            // "kind value pool station time why"
    QDateTime first, last;          // the first unit's start, the last one's end
    // Units per hour over the time the units took (first to last).
    double unitsPerHour() const;
};

// A station's state as its row says it, or as judged at `now`: "gone" when
// its run is gone (killed, on this machine), "silent" when it has not been
// heard of for 30 s without saying it stopped.
QString judgedStationState(const LedgerStation &station, bool gone, const QDateTime &now);

// The report from the units' rows (Ledger::units), the pools' written values
// and the spoiled values (Ledger::spoiled's lines), kept to `station` when
// one is given.
LineReport buildLineReport(const QList<LedgerUnit> &units, const QMap<QString, int> &valuesUsed,
                           const QStringList &spoiled, const QDateTime &since,
                           const QDateTime &until, const QString &station);

// Sections of "section,key,units,passed,failed,yield" lines (values and
// spoiled values in the same columns, as far as they go).
QByteArray lineReportCsv(const LineReport &report);
// How the page holds its charts: inline SVG (for a browser), or images that
// the reader provides as the resources velquist-chart:hours, :ports and
// :reasons (Qt's rich text, which draws no SVG: the PDF).
enum class ChartForm { Svg, Images };
// One page: totals, the tables and three bar charts (units per hour per
// station, failures per port, failure reasons), all inline.
QByteArray lineReportHtml(const LineReport &report, ChartForm charts = ChartForm::Svg);
// The bars of the two bar charts, and the charts' colours (Okabe and Ito's
// eight, told apart also by most colour-blind readers).
QList<QPair<QString, int>> portFailureBars(const LineReport &report);
QList<QPair<QString, int>> failureReasonBars(const LineReport &report);
QString lineChartColour(int index);
// The bars, longest first (at most `most` of them): the rows a bar chart of
// `bars` shows.
QList<QPair<QString, int>> topBars(QList<QPair<QString, int>> bars, int most);
// The most units any hour of `perHour` had, all stations together (at least
// 1): the top of the hours' chart.
int busiestHour(const QMap<QString, QMap<QString, int>> &perHour);

}  // namespace velquist
