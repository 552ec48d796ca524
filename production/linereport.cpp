/*
 * Turns ledger units, pool usage and spoiled-value lines into one shift report, then renders it as
 * CSV or HTML. buildLineReport does the tallying in a single pass and fills a LineReport;
 * lineReportCsv and lineReportHtml only read that result, so both show the same figures. The
 * charts are SVG text built from the same tallies, through helpers that sort bars, find the
 * tallest hour and pick colours. judgedStationState stands apart and judges a live station from
 * its last sign of life. Nothing is kept between calls: the functions work on their arguments and
 * the constant colour table.
 */
#include "production/linereport.h"

#include "production/record.h"

#include <QSet>
#include <algorithm>

namespace velquist {

namespace {

// Why a unit failed, as its step and outcome ("sn lost: wrong answer" ->
// "sn lost"), so that units failing the same way count together.
QString failureKind(const QString &reason) {
    // The text is cut at the first colon and then at the first semicolon, so whichever comes first
    // ends the kind: "sn lost; retry: no" also gives "sn lost". A reason that is blank before the
    // first mark counts under "(no reason)".
    const QString head = reason.section(QLatin1Char(':'), 0, 0).section(QLatin1Char(';'), 0, 0);
    return head.trimmed().isEmpty() ? QStringLiteral("(no reason)") : head.trimmed();
}

// A verdict other than "passed" or "failed" raises units alone, so units may exceed passed plus
// failed.
void count(LineCounts &c, const QString &verdict) {
    ++c.units;
    if (verdict == QLatin1String("passed"))
        ++c.passed;
    else if (verdict == QLatin1String("failed"))
        ++c.failed;
}

// QString::number ignores the user's locale, so the decimal mark is always a dot and the CSV stays
// readable by programs: 66.666 gives "66.7".
QString percent(double v) {
    return QString::number(v, 'f', 1);
}

QString csvLine(const QStringList &fields) {
    QStringList quoted;
    for (const QString &f : fields)
        quoted << ProductionRecord::csvField(f);
    // The line brings its own CRLF, so callers append lines without a separator.
    return quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

// Escapes <, >, & and double quotes but not single quotes, so an attribute holding this text must
// be written in double quotes, as aria-label is.
QString esc(const QString &text) {
    return text.toHtmlEscaped();
}

// Eight colours told apart also by most colour-blind readers (Okabe and Ito's).
const char *const kColours[] = {"#0072B2", "#E69F00", "#009E73", "#CC79A7",
                                "#56B4E9", "#D55E00", "#F0E442", "#000000"};

// Horizontal bars, one per row, the longest first.
QString barChart(const QString &title, QList<QPair<QString, int>> rows, const char *colour) {
    // Sorting and cutting come before measuring, so the scale and the picture's height follow the
    // rows really drawn, at most 30.
    rows = topBars(rows, 30);
    // Starting at 1 keeps the division below valid when there are no rows or all counts are zero.
    int most = 1;
    for (const auto &r : rows)
        most = std::max(most, r.second);
    constexpr int kLabel = 220, kBars = 400, kRow = 22;
    const int height = 30 + kRow * std::max(1, int(rows.size()));
    // Each arg call fills the lowest-numbered marker still left, so the calls must stay in marker
    // order; a number used twice, such as %3 here, is filled in both places by one call.
    QString svg = QStringLiteral(
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"%1\" "
                      "height=\"%2\" role=\"img\" aria-label=\"%3\"><text x=\"0\" y=\"16\" "
                      "class=\"title\">%3</text>")
                      .arg(kLabel + kBars + 60)
                      .arg(height)
                      .arg(esc(title));
    // Room for one row is reserved even without rows, which is where this word goes: the height is
    // then 30 + 22 = 52 and the text sits at 44.
    if (rows.isEmpty())
        svg += QStringLiteral("<text x=\"0\" y=\"44\">none</text>");
    for (int i = 0; i < rows.size(); ++i) {
        const int y = 28 + i * kRow;
        // Widths scale to the largest count: with a maximum of 12, a count of 3 gives 3 * 400 / 12
        // = 100 pixels. Integer division can reach 0 for small counts, so one pixel is the least
        // and the bar stays visible.
        const int w = std::max(1, rows[i].second * kBars / most);
        svg += QStringLiteral(
                   "<text x=\"%1\" y=\"%2\" text-anchor=\"end\">%3</text>"
                   "<rect x=\"%4\" y=\"%5\" width=\"%6\" height=\"16\" fill=\"%7\"/>"
                   "<text x=\"%8\" y=\"%2\">%9</text>")
                   .arg(kLabel - 6)
                   .arg(y + 13)
                   .arg(esc(rows[i].first))
                   .arg(kLabel)
                   .arg(y)
                   .arg(w)
                   .arg(QLatin1String(colour))
                   .arg(kLabel + w + 6)
                   .arg(rows[i].second);
    }
    return svg + QStringLiteral("</svg>");
}

}  // namespace

// Works on its own copy, so the caller's list keeps its order. The stable sort leaves equal counts
// in the order they came in; bars read from a map therefore stay in key order on a tie, and the
// same data gives the same chart. A list shorter than most is returned whole.
QList<QPair<QString, int>> topBars(QList<QPair<QString, int>> bars, int most) {
    std::stable_sort(bars.begin(), bars.end(),
                     [](const QPair<QString, int> &a, const QPair<QString, int> &b) {
                         return a.second > b.second;
                     });
    return bars.mid(0, most);
}

// Adds up the stations within each hour, since a column stacks them: hours of 4 + 3 and 5 + 0 give
// 7. The result is at least 1, so it can be used as a divisor even when no unit has ended.
int busiestHour(const QMap<QString, QMap<QString, int>> &perHour) {
    int most = 1;
    for (const auto &hour : perHour) {
        int sum = 0;
        for (int n : hour)
            sum += n;
        most = std::max(most, sum);
    }
    return most;
}

namespace {

// A column per hour, stacked by station, with the stations' colours named.
QString hourChart(const QString &title, const QMap<QString, QMap<QString, int>> &perHour,
                  const QStringList &stations) {
    const int most = busiestHour(perHour);
    constexpr int kColumn = 26, kHeight = 200, kTop = 30, kLeft = 40;
    const int width = kLeft + kColumn * std::max(1, int(perHour.size())) + 200;
    QString svg = QStringLiteral(
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"%1\" "
                      "height=\"%2\" role=\"img\" aria-label=\"%3\"><text x=\"0\" y=\"16\" "
                      "class=\"title\">%3</text><text x=\"0\" y=\"%4\">%5</text>")
                      .arg(width)
                      .arg(kTop + kHeight + 40)
                      .arg(esc(title))
                      .arg(kTop + 10)
                      .arg(most);
    int column = 0;
    for (auto hour = perHour.cbegin(); hour != perHour.cend(); ++hour, ++column) {
        const int x = kLeft + column * kColumn;
        // SVG's y grows downward, so stacking starts at the baseline, 230, and each piece first
        // moves y up by its own height and is then drawn from there.
        int y = kTop + kHeight;
        for (int s = 0; s < stations.size(); ++s) {
            // A station without units in this hour is missing from the inner map and reads as 0.
            // It must be skipped, or the one-pixel minimum below would draw it.
            const int n = hour.value().value(stations[s]);
            if (n == 0)
                continue;
            // With a busiest hour of 20, five units take 5 * 200 / 20 = 50 pixels, and the busiest
            // column comes to about the full 200.
            const int h = std::max(1, n * kHeight / most);
            y -= h;
            svg += QStringLiteral(
                       "<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                       "fill=\"%5\"><title>%6 %7: %8</title></rect>")
                       .arg(x)
                       .arg(y)
                       .arg(kColumn - 4)
                       .arg(h)
                       .arg(QLatin1String(kColours[s % 8]))
                       .arg(esc(stations[s]), esc(hour.key()))
                       .arg(n);
        }
        // Hour keys have the form yyyy-MM-ddTHH, so the two characters from position 11 are the
        // hour. The full key is in each piece's tooltip.
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"small\">%3</text>")
                   .arg(x)
                   .arg(kTop + kHeight + 14)
                   .arg(esc(hour.key().mid(11, 2)));
    }
    const int legend = kLeft + kColumn * std::max(1, int(perHour.size())) + 16;
    // Uses the same station index as the columns, so names and colours match. The ninth station
    // gets the first one's colour again.
    for (int s = 0; s < stations.size(); ++s)
        svg += QStringLiteral(
                   "<rect x=\"%1\" y=\"%2\" width=\"12\" height=\"12\" fill=\"%3\"/>"
                   "<text x=\"%4\" y=\"%5\">%6</text>")
                   .arg(legend)
                   .arg(kTop + s * 18)
                   .arg(QLatin1String(kColours[s % 8]))
                   .arg(legend + 18)
                   .arg(kTop + s * 18 + 11)
                   .arg(esc(stations[s]));
    return svg + QStringLiteral("</svg>");
}

QString countsRow(const QString &key, const LineCounts &c) {
    return QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5 %</td></tr>")
        .arg(esc(key))
        .arg(c.units)
        .arg(c.passed)
        .arg(c.failed)
        .arg(percent(c.yield()));
}

}  // namespace

// The order of the tests matters: gone wins over everything, and a stopped station is never called
// silent, as it is not expected to report. Any other station turns silent when its last sign of
// life is unreadable or over 30 whole seconds old, so 30 still passes and 31 does not.
QString judgedStationState(const LedgerStation &station, bool gone, const QDateTime &now) {
    constexpr int kSilentSeconds = 30;
    if (gone)
        return QStringLiteral("gone");
    const QDateTime seen = QDateTime::fromString(station.seen, Qt::ISODateWithMs);
    if (station.state != QLatin1String("stopped") &&
        (!seen.isValid() || seen.secsTo(now) > kSilentSeconds))
        return QStringLiteral("silent");
    return station.state;
}

// The share is taken of judged units only: 5 units with 3 passed and 1 failed give 75, not 60.
// With nothing judged it is 0, which avoids dividing by zero.
double LineCounts::yield() const {
    const int judged = passed + failed;
    return judged == 0 ? 0.0 : 100.0 * passed / judged;
}

double LineReport::unitsPerHour() const {
    if (!first.isValid() || !last.isValid() || total.units == 0)
        return 0.0;
    // The span runs from the earliest start to the latest end and counts as at least one minute,
    // so a lone quick unit gives 60 per hour rather than a huge figure. For 90 units in 45 minutes
    // the rate is 90 / 0.75 = 120.
    const double hours = std::max<qint64>(first.msecsTo(last), 60000) / 3600000.0;
    return total.units / hours;
}

// An empty station means the whole line; otherwise units and spoiled lines of other stations are
// left out. Units are not compared with since and until here, and valuesUsed is taken over as
// given, whatever the station; only spoiled lines are checked against the time range.
LineReport buildLineReport(const QList<LedgerUnit> &units, const QMap<QString, int> &valuesUsed,
                           const QStringList &spoiled, const QDateTime &since,
                           const QDateTime &until, const QString &station) {
    LineReport r;
    r.since = since;
    r.until = until;
    r.station = station;
    r.valuesUsed = valuesUsed;
    for (const LedgerUnit &u : units) {
        if (!station.isEmpty() && u.station != station)
            continue;
        count(r.total, u.verdict);
        count(r.byStation[u.station], u.verdict);
        count(r.byPort[u.station + QLatin1Char(' ') + u.port], u.verdict);
        if (u.verdict == QLatin1String("failed"))
            r.failures[failureKind(u.reason)]++;
        const QDateTime started = QDateTime::fromString(u.started, Qt::ISODateWithMs);
        const QDateTime ended = QDateTime::fromString(u.ended, Qt::ISODateWithMs);
        if (started.isValid() && (!r.first.isValid() || started < r.first))
            r.first = started;
        if (ended.isValid() && (!r.last.isValid() || ended > r.last))
            r.last = ended;
        // A unit without a readable end time still counts in the totals but belongs to no hour.
        // Keys are in UTC and sort as text in time order, so the map yields the hours from oldest
        // to newest.
        if (ended.isValid())
            r.perHour[ended.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH"))][u.station]++;
    }
    for (const QString &line : spoiled) {
        const QStringList f = line.split(QLatin1Char('\t'));
        // kind value pool station device time why
        if (!station.isEmpty() && f.value(3) != station)
            continue;
        const QDateTime at = QDateTime::fromString(f.value(5), Qt::ISODateWithMs);
        // The range includes since and excludes until, so a line on the border of two adjoining
        // reports lands in the later one only. An invalid bound leaves that side open. A line with
        // an unreadable time is kept only when both bounds are open.
        if ((since.isValid() && (!at.isValid() || at < since)) ||
            (until.isValid() && (!at.isValid() || at >= until)))
            continue;
        r.spoiled << line;
    }
    return r;
}

// Sections share one header but fill its columns differently, so a reader must look at the first
// field before reading the others. Within a section rows follow the map's key order.
QByteArray lineReportCsv(const LineReport &r) {
    QString out =
        csvLine({QStringLiteral("section"), QStringLiteral("key"), QStringLiteral("units"),
                 QStringLiteral("passed"), QStringLiteral("failed"), QStringLiteral("yield")});
    const auto counts = [&](const QString &section, const QString &key, const LineCounts &c) {
        out += csvLine({section, key, QString::number(c.units), QString::number(c.passed),
                        QString::number(c.failed), percent(c.yield())});
    };
    counts(QStringLiteral("total"), r.station.isEmpty() ? QStringLiteral("line") : r.station,
           r.total);
    out += csvLine(
        {QStringLiteral("units-per-hour"), QString(), QString::number(r.unitsPerHour(), 'f', 1)});
    for (auto it = r.byStation.cbegin(); it != r.byStation.cend(); ++it)
        counts(QStringLiteral("station"), it.key(), it.value());
    for (auto it = r.byPort.cbegin(); it != r.byPort.cend(); ++it)
        counts(QStringLiteral("port"), it.key(), it.value());
    for (auto it = r.perHour.cbegin(); it != r.perHour.cend(); ++it) {
        for (auto s = it.value().cbegin(); s != it.value().cend(); ++s)
            out += csvLine({QStringLiteral("hour"), it.key() + QLatin1Char(' ') + s.key(),
                            QString::number(s.value())});
    }
    for (auto it = r.failures.cbegin(); it != r.failures.cend(); ++it)
        out += csvLine({QStringLiteral("failure"), it.key(), QString::number(it.value())});
    for (auto it = r.valuesUsed.cbegin(); it != r.valuesUsed.cend(); ++it)
        out += csvLine({QStringLiteral("pool"), it.key(), QString::number(it.value())});
    for (const QString &line : r.spoiled) {
        const QStringList f = line.split(QLatin1Char('\t'));
        // Kind and value together form the key; pool, station, time and reason then stand under
        // the units, passed, failed and yield headings. The device, field 4, is left out. Reading
        // with value() gives an empty field when a line is too short.
        out += csvLine({QStringLiteral("spoiled"), f.value(0) + QLatin1Char(' ') + f.value(1),
                        f.value(2), f.value(3), f.value(5), f.value(6)});
    }
    return out.toUtf8();
}

// Ports without failures are dropped, so an unblemished shift gives an empty list and the chart
// says "none". The order is still by key; barChart sorts.
QList<QPair<QString, int>> portFailureBars(const LineReport &r) {
    QList<QPair<QString, int>> bars;
    for (auto it = r.byPort.cbegin(); it != r.byPort.cend(); ++it) {
        if (it.value().failed > 0)
            bars << qMakePair(it.key(), it.value().failed);
    }
    return bars;
}

QList<QPair<QString, int>> failureReasonBars(const LineReport &r) {
    QList<QPair<QString, int>> bars;
    for (auto it = r.failures.cbegin(); it != r.failures.cend(); ++it)
        bars << qMakePair(it.key(), it.value());
    return bars;
}

// Gives the colour hourChart uses for the station at the same index, so a chart drawn elsewhere
// can match it. The index must not be negative, as % would keep the sign.
QString lineChartColour(int index) {
    return QLatin1String(kColours[index % 8]);
}

QByteArray lineReportHtml(const LineReport &r, ChartForm charts) {
    // For a form other than Svg the drawing is replaced by an image reference, velquist-chart:
    // plus hours, ports or reasons. Whoever displays the page must supply pictures under exactly
    // these names.
    const auto chart = [&](const QString &name, const QString &svg) {
        return charts == ChartForm::Svg
                   ? svg
                   : QStringLiteral("<p><img src=\"velquist-chart:%1\"></p>\n").arg(name);
    };
    // An invalid time is an open end of the range and shows as an ellipsis.
    const auto when = [](const QDateTime &t) {
        return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QStringLiteral("…");
    };
    QString h = QStringLiteral(
                    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Velquist shift "
                    "report %1 – %2</title><style>body{font-family:sans-serif;margin:24px}"
                    "table{border-collapse:collapse;margin:8px 0 20px}td,th{border:1px solid "
                    "#999;padding:3px 8px;text-align:right}td:first-child,th:first-child{text-"
                    "align:left}svg.chart{display:block;margin:8px 0 24px;font-size:12px}"
                    "svg .title{font-weight:bold;font-size:14px}svg .small{font-size:10px}"
                    "</style></head><body>\n")
                    .arg(when(r.since), when(r.until));
    h += QStringLiteral("<h1>Shift report</h1><p>From %1 to %2 (UTC)%3.</p>\n")
             .arg(when(r.since), when(r.until),
                  r.station.isEmpty() ? QString()
                                      : QStringLiteral(", station %1").arg(esc(r.station)));
    h += QStringLiteral(
             "<h2>Totals</h2><table><tr><th></th><th>units</th><th>passed</th><th>"
             "failed</th><th>yield</th></tr>") +
         countsRow(QStringLiteral("line"), r.total) +
         QStringLiteral("</table><p>Units per hour: %1</p>\n")
             .arg(QString::number(r.unitsPerHour(), 'f', 1));
    h += QStringLiteral(
        "<h2>Stations</h2><table><tr><th>station</th><th>units</th><th>passed"
        "</th><th>failed</th><th>yield</th></tr>");
    for (auto it = r.byStation.cbegin(); it != r.byStation.cend(); ++it)
        h += countsRow(it.key(), it.value());
    h += QStringLiteral("</table>\n");
    // The keys of byStation set both the stacking order and the colours. Every station counted in
    // perHour is also in byStation, so no piece of a column goes missing.
    h += chart(QStringLiteral("hours"), hourChart(QStringLiteral("Units per hour per station"),
                                                  r.perHour, r.byStation.keys()));
    h += QStringLiteral(
        "<h2>Ports</h2><table><tr><th>port</th><th>units</th><th>passed</th>"
        "<th>failed</th><th>yield</th></tr>");
    for (auto it = r.byPort.cbegin(); it != r.byPort.cend(); ++it)
        h += countsRow(it.key(), it.value());
    h += QStringLiteral("</table>\n");
    h += chart(QStringLiteral("ports"),
               barChart(QStringLiteral("Failures per port"), portFailureBars(r), kColours[5]));
    h += QStringLiteral("<h2>Failure reasons</h2>");
    h += chart(QStringLiteral("reasons"),
               barChart(QStringLiteral("Failure reasons"), failureReasonBars(r), kColours[0]));
    h += QStringLiteral("<h2>Values used</h2><table><tr><th>pool</th><th>written</th></tr>");
    for (auto it = r.valuesUsed.cbegin(); it != r.valuesUsed.cend(); ++it)
        h += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(esc(it.key())).arg(it.value());
    h += QStringLiteral(
        "</table><h2>Spoiled values</h2><table><tr><th>value</th><th>pool</th>"
        "<th>station</th><th>when</th><th>why</th></tr>");
    for (const QString &line : r.spoiled) {
        const QStringList f = line.split(QLatin1Char('\t'));
        h += QStringLiteral("<tr><td>%1 %2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td></tr>")
                 .arg(esc(f.value(0)), esc(f.value(1)), esc(f.value(2)), esc(f.value(3)),
                      esc(f.value(5)), esc(f.value(6)));
    }
    h += QStringLiteral("</table></body></html>\n");
    return h.toUtf8();
}

}  // namespace velquist
