// The window's answer to the Operator seam: real modal message boxes and the
// file picker, parented to the main window.
#pragma once

#include "protocol/operator.h"

class QWidget;

namespace velquist {

class WidgetOperator : public Operator {
public:
    explicit WidgetOperator(QWidget *parent) : parent_(parent) {}

    void showBox(BoxKind kind, const QString &title, const QString &text) override;
    bool ask(const QString &title, const QString &text, const QString &proceed,
             const QString &cancel) override;
    QString openFileName(const QString &caption, const QString &filter) override;
    QString openFileNameIn(const QString &directory, const QString &caption,
                           const QString &filter) override;

private:
    QWidget *parent_;
};

}  // namespace velquist
