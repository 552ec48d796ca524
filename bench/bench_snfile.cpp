// One advanceSnFile on a 1 MiB list: read the whole file, show the next
// serial, rewrite it without its first line through a synced temporary file.
// Next to it, in the same rounds on the same file, the floor: what any crash-
// safe removal of the first line has to do at least (read the file, write the
// rest to a new file, fsync it, rename it over the list). Prints the medians
// in milliseconds, their ratio and the goal (at most twice the floor).
#include "sn/snfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velquist;

namespace {

constexpr double kGoalRatio = 2.0;

// Synced, so that neither timed call also pays for flushing the list's own
// bytes to disk.
bool writeList(const QString &path, const QByteArray &list) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(list) == list.size() &&
           f.flush() && ::fsync(f.handle()) == 0;
}

bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The floor: plain system calls, no checks beyond their results.
bool dropFirstLine(const QByteArray &path, const QByteArray &temp) {
    const int in = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0)
        return false;
    std::vector<char> bytes(size_t(st.st_size));
    const bool read = ::read(in, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(in);
    if (!read)
        return false;
    const char *lf = static_cast<const char *>(std::memchr(bytes.data(), '\n', bytes.size()));
    const char *rest = lf ? lf + 1 : bytes.data() + bytes.size();
    const int out = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    const bool ok =
        writeAll(out, rest, size_t(bytes.data() + bytes.size() - rest)) && ::fsync(out) == 0;
    return ::close(out) == 0 && ok && ::rename(temp.constData(), path.constData()) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;

    // 80,659 lines of twelve characters and a line feed, just under 1 MiB.
    QByteArray list;
    for (qint64 i = 0; list.size() + 13 <= kSnFileMaxBytes; ++i)
        list += QByteArray::number(100000000000LL + i) + '\n';
    const QByteArray rest = list.mid(list.indexOf('\n') + 1);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sn.txt"));
    const QByteArray nativePath = QFile::encodeName(path);
    const QByteArray nativeTemp = QFile::encodeName(dir.filePath(QStringLiteral("floor.tmp")));
    RecordingOperator op;
    ValueField serial;
    std::vector<double> advanceMs, floorMs;
    // Alternating, so both see the same load on a shared machine.
    for (int r = 0; r < rounds; ++r) {
        if (!writeList(path, list))
            return 1;
        RecordingLogPane pane;
        QElapsedTimer timer;
        timer.start();
        const SnAdvanceResult result = advanceSnFile(path, op, pane, serial);
        advanceMs.push_back(timer.nsecsElapsed() / 1e6);
        if (result != SnAdvanceResult::Advanced || serial.value != QStringLiteral("100000000001"))
            return 1;

        if (!writeList(path, list))
            return 1;
        timer.restart();
        if (!dropFirstLine(nativePath, nativeTemp))
            return 1;
        floorMs.push_back(timer.nsecsElapsed() / 1e6);
        QFile check(path);
        if (!check.open(QIODevice::ReadOnly) || check.readAll() != rest)
            return 1;
    }
    const double advance = median(advanceMs), floor = median(floorMs);
    std::printf(
        "advanceSnFile on a %d-byte list (%d rounds): median %.2f ms (min %.2f, max %.2f)\n",
        int(list.size()), rounds, advance, *std::min_element(advanceMs.begin(), advanceMs.end()),
        *std::max_element(advanceMs.begin(), advanceMs.end()));
    std::printf("floor (read, write the rest to a new file, fsync, rename): median %.2f ms\n",
                floor);
    std::printf("advanceSnFile / floor = %.2f, goal <= %.1f: %s\n", advance / floor, kGoalRatio,
                advance <= kGoalRatio * floor ? "met" : "NOT MET");
    return 0;
}
