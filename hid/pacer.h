// The protocol's fixed waits (50 ms after each report, 1000 ms after a nested
// restart) go through a Pacer so tests can count them instead of sleeping.
#pragma once

#include <QList>

namespace velquist {

class Pacer {
public:
    virtual ~Pacer() = default;
    virtual void wait(int milliseconds) = 0;
};

// Blocks the calling thread, as the device protocol expects.
class SleepingPacer : public Pacer {
public:
    void wait(int milliseconds) override;
};

// Records each wait and returns at once.
class RecordingPacer : public Pacer {
public:
    void wait(int milliseconds) override { waits.append(milliseconds); }
    QList<int> waits;
};

}  // namespace velquist
