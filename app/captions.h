// The two caption sets of pages 0 to 3, Chinese and English, held as literals
// (no translation files). Page 4 and the device-information field labels are
// the same in both languages and are not listed.
#pragma once

#include <QVector>

class QTabWidget;

namespace velquist {

struct Caption {
    int tabIndex;            // >= 0: a tab title of the tab widget
    const char *objectName;  // otherwise: a label, button or group box inside it
    const char *chinese;     // UTF-8
    const char *english;
};

// The 26 entries in the order they are applied.
const QVector<Caption> &captionTable();

// Sets every entry of one set on the tab widget and the widgets inside it.
void applyCaptionSet(QTabWidget *tabs, bool english);

}  // namespace velquist
