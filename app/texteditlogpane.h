// A log pane backed by one of the window's text panes: each line becomes a
// new paragraph. A line is in the pane's document as soon as it is appended;
// laying the new lines out and showing them happens once per burst, at the
// next turn of the event loop (at most every kShowIntervalMs while lines keep
// coming), so an upgrade's tens of thousands of lines cost one layout and one
// repaint per burst instead of one per line.
#pragma once

#include "hid/logpane.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <functional>

class QTextEdit;

namespace velquist {

class TextEditLogPane : public LogPane {
public:
    // How often a steady stream of lines is laid out and shown.
    static constexpr int kShowIntervalMs = 40;

    explicit TextEditLogPane(QTextEdit *edit);
    ~TextEditLogPane() override;
    TextEditLogPane(const TextEditLogPane &) = delete;
    TextEditLogPane &operator=(const TextEditLogPane &) = delete;

    void append(const QString &line) override;
    // The same, in red: a device that failed.
    void appendFailure(const QString &line);
    // Lays out and shows the lines appended since the last time now.
    void show();

    // Told of every line as it is appended (the session log), and when a
    // burst of lines has been shown.
    std::function<void(const QString &line)> lineAppended;
    std::function<void()> burstShown;

private:
    void insert(const QString &line, const QTextCharFormat *format);

    QPointer<QTextEdit> edit_;
    // Holds the document's edit block open while lines are pending: the
    // document's layout and the view hear of them only when it closes.
    QTextCursor cursor_;
    bool pending_ = false;
    bool followEnd_ = false;
    QTimer showTimer_;
    QElapsedTimer sinceShown_;
};

}  // namespace velquist
