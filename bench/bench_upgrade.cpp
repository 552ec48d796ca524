// Time the tool itself spends per upgrade packet, with the protocol's 50 ms
// waits replaced by nothing: frame building, the simulated device, a text
// pane standing in for the window's log, the progress bar and the event
// processing before each packet. Packages of 1 KiB, 1 MiB and 16 MiB go to
// the same pane one after the other, so the log keeps growing; the per-packet
// figure is printed per stretch of packets to show whether it stays flat.
#include "hid/hidlink.h"
#include "package/crc16.h"
#include "package/upgrade.h"
#include "protocol/session.h"
#include "sim/simdevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cstdio>

using namespace velquist;

namespace {

class NoWait : public Pacer {
public:
    void wait(int) override {}
};

class SilentOperator : public Operator {
public:
    void showBox(BoxKind, const QString &, const QString &) override {}
    QString openFileName(const QString &, const QString &) override { return QString(); }
};

// The window's pane: one QTextEdit::append per line. Samples the clock every
// `stretch` lines so the cost per packet can be followed as the log grows.
class SampledTextPane : public LogPane {
public:
    SampledTextPane(QTextEdit *edit, int stretch) : edit_(edit), stretch_(stretch) {
        clock_.start();
    }
    void append(const QString &line) override {
        edit_->append(line);
        if (++lines_ % stretch_ == 0)
            samples.append(clock_.nsecsElapsed());
    }
    void restartClock() {
        samples.clear();
        clock_.restart();
        lines_ = 0;
    }
    QList<qint64> samples;

private:
    QTextEdit *edit_;
    int stretch_;
    QElapsedTimer clock_;
    int lines_ = 0;
};

class BarProgress : public ProgressSink {
public:
    explicit BarProgress(QProgressBar *bar) : bar_(bar) {}
    void setValue(int percent) override { bar_->setValue(percent); }

private:
    QProgressBar *bar_;
};

QByteArray package(int size) {
    QByteArray p(size, Qt::Uninitialized);
    quint32 x = 7;
    for (char &c : p) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    const quint16 crc = crc16Xmodem(p.left(size - 4));
    p[size - 4] = char(crc);
    p[size - 3] = char(crc >> 8);
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{if-debug}%{endif}"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new QTextEdit;
    auto *bar = new QProgressBar;
    bar->setRange(0, 100);
    layout->addWidget(edit);
    layout->addWidget(bar);
    window.resize(800, 600);
    window.show();

    constexpr int kStretch = 4096;
    SampledTextPane pane(edit, kStretch);
    SampledTextPane scanPane(edit, kStretch);
    BarProgress progress(bar);
    NoWait noWait;
    SilentOperator op;

    std::printf("%-8s %8s %10s %12s   per packet by stretches of %d packets (us)\n", "package",
                "packets", "total ms", "us/packet", kStretch);
    const QList<QPair<const char *, int>> sizes{
        {"1 KiB", 1024}, {"1 MiB", 1024 * 1024}, {"16 MiB", 16 * 1024 * 1024}};
    for (const auto &s : sizes) {
        // A fresh device each time; the pane and its log carry over.
        auto sim = SimBackend::withOneDevice();
        HidLink link(*sim, noWait);
        link.presence = link.probePresence();
        DeviceSession session(link, op);
        PackageStore store;
        store.replace(package(s.second));

        pane.restartClock();
        QElapsedTimer timer;
        timer.start();
        upgradeDevices(session, store, pane, scanPane, progress);
        const qint64 total = timer.nsecsElapsed();
        const int packets = (s.second + kUpgradePacketSize - 1) / kUpgradePacketSize + 2;
        std::printf("%-8s %8d %10.1f %12.1f  ", s.first, packets, total / 1e6,
                    total / 1e3 / packets);
        qint64 previous = 0;
        for (qint64 sample : pane.samples) {
            std::printf(" %.1f", (sample - previous) / 1e3 / kStretch);
            previous = sample;
        }
        std::printf("\n");
    }
    std::printf("log pane now holds %d lines\n", edit->document()->blockCount());
    return 0;
}
