// How velquist-cli behaves on a console: live output (progress bars, the
// station's table) on stderr and only where escape codes are welcome, results
// on stdout, --quiet leaving only the results.
#pragma once

#include "hid/logpane.h"
#include "protocol/operator.h"

#include <QIODevice>
#include <cstdio>

namespace velquist {

// Standard error is a terminal.
bool stderrIsTerminal();
// Standard error is a terminal that takes escape codes: TERM is not "dumb"
// and NO_COLOR is unset or empty. On Windows the console's escape processing
// must also have been turned on (enableConsoleEscapes).
bool stderrTakesEscapes();
// Turns on escape processing for the Windows console behind stderr; nothing
// elsewhere.
void enableConsoleEscapes();

// Output drawn in place on stderr, cleared before any other line is printed
// so that a box never lands on a progress bar's line.
class LiveLine {
public:
    virtual ~LiveLine() = default;
    virtual void clearLine() = 0;
};
// The one live line of the process; nullptr when there is none.
void setLiveLine(LiveLine *line);
void clearLiveLine();

// The operator as the console shows it: boxes after the live line is
// cleared; with `quiet`, about boxes (which tell of a success, not a result)
// are left out.
class ConsoleOperator : public Operator {
public:
    ConsoleOperator(Operator &inner, bool quiet) : inner_(inner), quiet_(quiet) {}
    void showBox(BoxKind kind, const QString &title, const QString &text) override;
    QString openFileName(const QString &caption, const QString &filter) override {
        return inner_.openFileName(caption, filter);
    }

private:
    Operator &inner_;
    bool quiet_;
};

// --quiet: the operations' log lines are not results.
class SilentLogPane : public LogPane {
public:
    void append(const QString &) override {}
};

// Standard error with --json: every line that is not a JSON object already
// becomes one of type "error" (its text without the program's name), so that
// a reader of the stream never meets plain text: usage errors, a refused
// file, the line of an interrupted run. What is left without a line end is
// written as a last line when the device is destroyed.
class JsonLineDevice : public QIODevice {
public:
    explicit JsonLineDevice(FILE *stream);
    ~JsonLineDevice() override;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    void writeLine(const QByteArray &line);
    FILE *stream_;
    QByteArray pending_;
};

// The text of one plain line as a JSON line of type "error".
QByteArray jsonErrorLine(const QString &text);

}  // namespace velquist
