// A log pane backed by one of the window's text panes: each line becomes a
// new paragraph.
#pragma once

#include "hid/logpane.h"

class QTextEdit;

namespace velquist {

class TextEditLogPane : public LogPane {
public:
    explicit TextEditLogPane(QTextEdit *edit) : edit_(edit) {}
    void append(const QString &line) override;

private:
    QTextEdit *edit_;
};

}  // namespace velquist
