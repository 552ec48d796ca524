// The inputs an operation reads each time it starts (also on a nested restart)
// and may write back (auto-increment): the window passes its line edits and
// check boxes, the CLI and tests plain values.
#pragma once

#include <QString>

namespace velquist {

class TextField {
public:
    virtual ~TextField() = default;
    virtual QString text() const = 0;
    virtual void setText(const QString &text) = 0;
};

class Toggle {
public:
    virtual ~Toggle() = default;
    virtual bool isChecked() const = 0;
    virtual void setChecked(bool checked) = 0;
};

class ValueField : public TextField {
public:
    explicit ValueField(QString v = QString()) : value(std::move(v)) {}
    QString text() const override { return value; }
    void setText(const QString &text) override { value = text; }
    QString value;
};

class ValueToggle : public Toggle {
public:
    explicit ValueToggle(bool v = false) : value(v) {}
    bool isChecked() const override { return value; }
    void setChecked(bool checked) override { value = checked; }
    bool value;
};

}  // namespace velquist
