// The window's line edits and check boxes as the inputs operations read at
// each (re)start and write back (auto-increment, the next serial).
#pragma once

#include "protocol/fields.h"

#include <QCheckBox>
#include <QLineEdit>

namespace velquist {

class LineEditField : public TextField {
public:
    explicit LineEditField(QLineEdit *edit) : edit_(edit) {}
    QString text() const override { return edit_->text(); }
    // Set as the program's own text: the mask and maximum length still apply.
    void setText(const QString &text) override { edit_->setText(text); }

private:
    QLineEdit *edit_;
};

class CheckBoxToggle : public Toggle {
public:
    explicit CheckBoxToggle(QCheckBox *box) : box_(box) {}
    bool isChecked() const override { return box_->isChecked(); }
    void setChecked(bool checked) override { box_->setChecked(checked); }

private:
    QCheckBox *box_;
};

}  // namespace velquist
