// Where an operation writes its result lines: one append per line, no time stamps.
#pragma once

#include <QString>
#include <QStringList>

namespace velquist {

class LogPane {
public:
    virtual ~LogPane() = default;
    virtual void append(const QString &line) = 0;
};

}  // namespace velquist

namespace velquist {

// Keeps the lines, for tests and for callers that print later.
class RecordingLogPane : public LogPane {
public:
    void append(const QString &line) override { lines.append(line); }
    QStringList lines;
};

}  // namespace velquist
