// How velquist-cli behaves on a console: live output (progress bars, the
// station's table) on stderr and only where escape codes are welcome, results
// on stdout, --quiet leaving only the results.
#pragma once

#include "hid/logpane.h"
#include "protocol/operator.h"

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

}  // namespace velquist
