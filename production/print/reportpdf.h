// The shift report as a PDF: the HTML page's text and tables laid out by
// Qt's rich text on A4 pages, its three charts drawn with a painter.
#pragma once

#include "production/linereport.h"

#include <QByteArray>

namespace velquist {

QByteArray lineReportPdf(const LineReport &report);

}  // namespace velquist
