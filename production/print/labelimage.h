// A label drawn: its symbol encoded by zint, its text lines filled in from
// the unit's fields, on any paint device (a PDF, a printer, an image).
#pragma once

#include "production/labeljob.h"

#include <QImage>
#include <QMap>
#include <QString>

class QPainter;

namespace velquist {

// The symbol's modules, one pixel each (black: set), its quiet zones
// included. False and *why when zint cannot encode `data`.
bool symbolModules(LabelJob::Symbol symbol, const QString &data, QImage *modules, QString *why);

// The label's size in dots at its resolution.
QSize labelDots(const LabelJob &label);

// Draws the label into the painter's window 0,0 … labelDots(): white ground,
// the symbol, the text. Empty when drawn, else why not.
QString paintLabel(QPainter &painter, const LabelJob &label, const QMap<QString, QString> &fields);

// The label as an image at its resolution (PNG files, previews).
QImage labelImage(const LabelJob &label, const QMap<QString, QString> &fields, QString *why);

}  // namespace velquist
