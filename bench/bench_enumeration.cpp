// Linux enumeration over a sysfs fixture of 64 hidraw nodes, the kernel's
// maximum: the connection monitor runs two enumerations every 500 ms.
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
    QElapsedTimer timer;
    timer.start();
    for (int run = 0; run < kRuns; ++run) {
        if (backend.enumerate().size() != found) {
            std::fprintf(stderr, "enumeration changed between runs\n");
            return 1;
        }
    }
    const double meanUs = double(timer.nsecsElapsed()) / 1000.0 / kRuns;
    std::printf("hidraw enumerate(): %d nodes, %d runs, mean %.1f us per enumeration\n", found,
                kRuns, meanUs);
    return 0;
}
