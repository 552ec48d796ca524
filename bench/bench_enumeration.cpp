// Linux enumeration over a sysfs fixture of 64 hidraw nodes, the kernel's
// maximum: the connection monitor runs two enumerations every 500 ms with the
// same backend, which reads a node's attributes only when the node is new.
// Also timed: the first enumeration of a backend, where every node is read.
#include "hid/linux/hidrawbackend.h"
#include "tests/hid/linux/descriptors.h"
#include "tests/hid/linux/sysfsfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace velquist;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    constexpr int kNodes = 64;
    constexpr int kRuns = 2000;
    constexpr int kFirstRuns = 200;
    constexpr double kGoalUs = 2000;

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    SysfsFixture fixture(dir.path());
    const QByteArray descriptors[] = {
        testdescriptors::vendorSdkUsb(), testdescriptors::bootKeyboard(),
        testdescriptors::keyboardAndConsumer(), testdescriptors::mouse()};
    for (int i = 0; i < kNodes; ++i) {
        FixtureNode node;
        node.name = QStringLiteral("hidraw%1").arg(i);
        node.deviceName = QStringLiteral("0003:8888:1234.%1").arg(i + 1, 4, 16, QLatin1Char('0'));
        node.uevent = hidUevent(0x8888, 0x1234);
        node.descriptor = descriptors[i % 4];
        if (!fixture.add(node)) {
            std::fprintf(stderr, "cannot build the fixture tree\n");
            return 1;
        }
    }

    HidrawBackend backend(fixture.sysRoot(), fixture.devRoot());
    const int found = backend.enumerate().size();  // warm the dentry cache
    if (found != kNodes) {
        std::fprintf(stderr, "%d of %d nodes found\n", found, kNodes);
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    for (int run = 0; run < kRuns; ++run) {
        if (backend.enumerate().size() != found) {
            std::fprintf(stderr, "enumeration changed between runs\n");
            return 1;
        }
    }
    const double meanUs = double(timer.nsecsElapsed()) / 1000.0 / kRuns;

    timer.restart();
    for (int run = 0; run < kFirstRuns; ++run) {
        if (HidrawBackend(fixture.sysRoot(), fixture.devRoot()).enumerate().size() != found) {
            std::fprintf(stderr, "enumeration changed between runs\n");
            return 1;
        }
    }
    const double firstUs = double(timer.nsecsElapsed()) / 1000.0 / kFirstRuns;

    std::printf(
        "hidraw enumerate(): %d nodes, %d runs, mean %.1f us per enumeration, goal <= %.0f "
        "us: %s\n",
        found, kRuns, meanUs, kGoalUs, meanUs <= kGoalUs ? "met" : "NOT MET");
    std::printf("first enumeration of a backend (every node read): %d runs, mean %.1f us\n",
                kFirstRuns, firstUs);
    return 0;
}
