// Where an operation writes its result lines: one append per line, no time stamps.
#pragma once

#include <QString>

namespace velquist {

class LogPane {
public:
    virtual ~LogPane() = default;
    virtual void append(const QString &line) = 0;
};

}  // namespace velquist
