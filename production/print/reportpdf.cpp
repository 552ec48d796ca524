/*
 * Renders the report's HTML into a PDF held in memory. The HTML is loaded with its charts as image
 * references; chartImage then paints each chart into a raster, which is added to the document
 * under the URL that names it, and last the document is printed into a byte buffer. One
 * resolution, kDpi, serves charts and pages, so a size in dots means the same in both.
 */
#include "production/print/reportpdf.h"

#include "production/print/charts.h"

#include <QBuffer>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>
#include <QUrl>

namespace velquist {

namespace {

// A chart as an image of `size` dots at `dpi`, its text in points as the
// page's is.
template <typename Paint>
QImage chartImage(const QSize &size, int dpi, Paint paint) {
    QImage image(size, QImage::Format_RGB32);
    // The painter takes the image's resolution from these, so they are set before it and its font:
    // 150 dpi gives 5905 dots per metre, and 9 pt then means about 19 dots.
    image.setDotsPerMeterX(int(dpi / 0.0254));
    image.setDotsPerMeterY(int(dpi / 0.0254));
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(9);
    p.setFont(font);
    paint(p, QRect(QPoint(0, 0), size));
    return image;
}

}  // namespace

QByteArray lineReportPdf(const LineReport &report) {
    constexpr int kDpi = 150;
    QTextDocument doc;
    doc.setHtml(QString::fromUtf8(lineReportHtml(report, ChartForm::Images)));
    // Charts a page wide (17 cm), as tall as their rows need.
    const int width = int(17 / 2.54 * kDpi);
    const QList<QPair<QString, int>> ports = topBars(portFailureBars(report), 30);
    const QList<QPair<QString, int>> reasons = topBars(failureReasonBars(report), 30);
    // 0.2 inch a row and two rows extra: 30 bars give 32 * 30 = 960 dots. The calls below count an
    // empty list as one row, which gives 90.
    const auto barsHeight = [&](int rows) { return int((rows + 2) * 0.2 * kDpi); };
    const QColor text(Qt::black);
    doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("velquist-chart:hours")),
                    chartImage(QSize(width, int(2.2 * kDpi)), kDpi, [&](QPainter &p, QRect r) {
                        paintHourColumns(p, r, QStringLiteral("Units per hour per station"),
                                         report.perHour, report.byStation.keys(), text);
                    }));
    doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("velquist-chart:ports")),
                    chartImage(QSize(width, barsHeight(std::max(1, int(ports.size())))), kDpi,
                               [&](QPainter &p, QRect r) {
                                   paintBars(p, r, QStringLiteral("Failures per port"), ports,
                                             QColor(lineChartColour(5)), text);
                               }));
    doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("velquist-chart:reasons")),
                    chartImage(QSize(width, barsHeight(std::max(1, int(reasons.size())))), kDpi,
                               [&](QPainter &p, QRect r) {
                                   paintBars(p, r, QStringLiteral("Failure reasons"), reasons,
                                             QColor(lineChartColour(0)), text);
                               }));
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    {
        // The writer has its own block so that it is gone before the bytes are returned, while its
        // buffer still exists.
        QPdfWriter pdf(&out);
        pdf.setTitle(QStringLiteral("Velquist shift report"));
        pdf.setCreator(QStringLiteral("velquist"));
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        pdf.setResolution(kDpi);
        doc.print(&pdf);
    }
    return bytes;
}

}  // namespace velquist
