// Advances an SN list file until it is empty; the crash test kills it at
// random moments. Prints each advance so the test can see progress.
#include "sn/snfile.h"

#include <QCoreApplication>
#include <cstdio>

using namespace velquist;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 64;
    const QString path = QString::fromLocal8Bit(argv[1]);
    RecordingOperator op;
    ValueField serial;
    for (;;) {
        RecordingLogPane pane;
        const SnAdvanceResult result = advanceSnFile(path, op, pane, serial);
        if (result == SnAdvanceResult::Emptied)
            return 0;
        if (result != SnAdvanceResult::Advanced)
            return 1;
        std::fputc('.', stdout);
        std::fflush(stdout);
    }
}
