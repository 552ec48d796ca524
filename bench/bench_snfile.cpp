// One advanceSnFile on a 1 MiB list: read the whole file, show the next
// serial, rewrite it without its first line through a synced temporary file.
// Prints milliseconds per call.
#include "sn/snfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velquist;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;

    // 80,659 lines of twelve characters and a line feed, just under 1 MiB.
    QByteArray list;
    for (qint64 i = 0; list.size() + 13 <= kSnFileMaxBytes; ++i)
        list += QByteArray::number(100000000000LL + i) + '\n';

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    RecordingOperator op;
    ValueField serial;
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(list) != list.size())
            return 1;
        f.close();
        RecordingLogPane pane;
        QElapsedTimer timer;
        timer.start();
        const SnAdvanceResult result = advanceSnFile(path, op, pane, serial);
        ms.push_back(timer.nsecsElapsed() / 1e6);
        if (result != SnAdvanceResult::Advanced)
            return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "advanceSnFile on a %d-byte list (%d rounds): median %.2f ms, min %.2f ms, "
        "max %.2f ms per call\n",
        int(list.size()), rounds, ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}
