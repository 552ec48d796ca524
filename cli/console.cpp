#include "cli/console.h"

#include <QByteArray>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <unistd.h>
#endif

namespace velquist {

namespace {

LiveLine *liveLine = nullptr;
#ifdef Q_OS_WIN
bool consoleEscapes = false;
#endif

}  // namespace

bool stderrIsTerminal() {
#ifdef Q_OS_WIN
    return _isatty(2) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool stderrTakesEscapes() {
    if (!stderrIsTerminal())
        return false;
    if (qEnvironmentVariable("TERM") == QLatin1String("dumb"))
        return false;
    if (!qEnvironmentVariableIsEmpty("NO_COLOR"))
        return false;
#ifdef Q_OS_WIN
    return consoleEscapes;
#else
    return true;
#endif
}

void enableConsoleEscapes() {
#ifdef Q_OS_WIN
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return;
    consoleEscapes = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                     SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#endif
}

void setLiveLine(LiveLine *line) {
    liveLine = line;
}

void clearLiveLine() {
    if (liveLine)
        liveLine->clearLine();
}

void ConsoleOperator::showBox(BoxKind kind, const QString &title, const QString &text) {
    if (quiet_ && kind == BoxKind::About)
        return;
    clearLiveLine();
    inner_.showBox(kind, title, text);
}

}  // namespace velquist
