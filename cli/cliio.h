// The CLI's answers to the operations' two seams: log lines on stdout, boxes
// on stderr as "<title>: <text>"; with --json each is one JSON object per line.
#pragma once

#include "hid/logpane.h"
#include "protocol/operator.h"

#include <QTextStream>

namespace velquist {

class CliLogPane : public LogPane {
public:
    CliLogPane(QTextStream &out, bool json) : out_(out), json_(json) {}
    void append(const QString &line) override;

private:
    QTextStream &out_;
    bool json_;
};

class CliOperator : public Operator {
public:
    CliOperator(QTextStream &err, bool json) : err_(err), json_(json) {}
    void showBox(BoxKind kind, const QString &title, const QString &text) override;
    // Files come as arguments; nothing is ever picked interactively.
    QString openFileName(const QString &caption, const QString &filter) override;

private:
    QTextStream &err_;
    bool json_;
};

// The version of the JSON lines' fields (docs/json.md); raised when a field
// changes its meaning or goes away, not when one is added.
constexpr int kJsonSchema = 1;

// One compact JSON object, without a line end, with its "type" (event,
// device, summary, log, error) and "schema".
QByteArray jsonLine(const QString &type, QVariantMap object);
// jsonLine() and a line feed, written to `stream`.
void writeJsonLine(QTextStream &stream, const QString &type, QVariantMap object);

}  // namespace velquist
