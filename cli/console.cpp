/*
 * Decides whether stderr may carry escape codes, moves the live line out of the way of boxes, and
 * turns plain stderr text into JSON lines. On Windows enableConsoleEscapes has to run before
 * stderrTakesEscapes, which reads the flag it leaves. JsonLineDevice collects bytes until a line
 * is complete, then wraps it with jsonErrorLine unless it starts with a brace.
 */
#include "cli/console.h"

#include "cli/cliio.h"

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

// Not owned: reset it through setLiveLine(nullptr) before the object dies, or the next
// clearLiveLine calls a dangling pointer.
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
    // GetConsoleMode fails when stderr is redirected to a file or pipe, so the flag stays false
    // there.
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

QByteArray jsonErrorLine(const QString &text) {
    QString message = text;
    // The prefix is 14 characters with its colon and space: "velquist-cli: no command given"
    // becomes "no command given".
    if (message.startsWith(QLatin1String("velquist-cli: ")))
        message.remove(0, 14);
    return jsonLine(QStringLiteral("error"), {{QStringLiteral("message"), message}});
}

JsonLineDevice::JsonLineDevice(FILE *stream) : stream_(stream) {
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

JsonLineDevice::~JsonLineDevice() {
    if (!pending_.isEmpty())
        writeLine(pending_);
}

qint64 JsonLineDevice::writeData(const char *data, qint64 size) {
    pending_.append(data, int(size));
    int end;
    // One write may end several lines or none: "ab" then "c\nd" writes "abc" and keeps "d"
    // pending.
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(end);
        pending_.remove(0, end + 1);
        writeLine(line);
    }
    return size;
}

void JsonLineDevice::writeLine(const QByteArray &raw) {
    QByteArray line = raw;
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.trimmed().isEmpty())
        return;
    // Decoding whole lines keeps a UTF-8 character intact when two writes split it.
    const QByteArray out = line.startsWith('{') ? line : jsonErrorLine(QString::fromUtf8(line));
    std::fwrite(out.constData(), 1, size_t(out.size()), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

}  // namespace velquist
