// Time the tool spends per upgrade packet as the operator runs it: the
// window's own upgrade slot, with its log pane (textEdit_3), progress bar,
// event processing before each packet and the connection monitor's timer, on
// the simulated device with the protocol's waits replaced by nothing. The
// package comes in through the window's import slot. Packages of 1 KiB, 1 MiB
// and 16 MiB go through the same window one after the other and then again,
// so the log keeps growing; each run prints its cost per packet next to the
// log's line count, which shows whether the cost follows the log's length.
// Within a run the progress bar marks where the first and the last tenth of
// the packets went, for the same comparison inside one long transfer. The
// goals are printed beside the figures: at most 50 us per packet, and the
// last tenth at most 1.2 times the first. A run whose log does not hold one
// line per packet fails.
#include "app/appshell.h"
#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "package/upgrade.h"
#include "packagefixture.h"
#include "protocol/operator.h"
#include "resources/resources.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <cstdio>
#include <ctime>
#include <optional>

using namespace velquist;

namespace {

// Returns at once and keeps nothing (a RecordingPacer would grow a list of
// every wait over a 16 MiB run).
class NullPacer : public Pacer {
public:
    void wait(int) override {}
};

int lineCount(const QTextEdit *edit) {
    return edit->document()->isEmpty() ? 0 : edit->document()->blockCount();
}

// Nanoseconds since start(), by the clock and by this thread's processor time.
class Clocks {
public:
    struct Sample {
        double wallNs;
        double cpuNs;
    };
    void start() { start_ = now(); }
    Sample sample() const {
        const Sample n = now();
        return {n.wallNs - start_.wallNs, n.cpuNs - start_.cpuNs};
    }

private:
    static Sample now() {
        timespec wall, cpu;
        clock_gettime(CLOCK_MONOTONIC, &wall);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        return {wall.tv_sec * 1e9 + wall.tv_nsec, cpu.tv_sec * 1e9 + cpu.tv_nsec};
    }
    Sample start_{0, 0};
};

QString pair(double wall, double cpu) {
    return QStringLiteral("%1/%2").arg(wall, 0, 'f', 1).arg(cpu, 0, 'f', 1);
}

constexpr double kGoalUsPerPacket = 50;
constexpr double kGoalStretch = 1.2;

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    initResources();
    QApplication app(argc, argv);
    installFontSubstitutions();
    // The upgrade's trace lines would otherwise go to the terminal in the
    // middle of the table.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    // The window creates its settings file where it starts.
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    QDir::setCurrent(dir.path());
    qputenv("VELQUIST_SIMULATE", "1");
    qunsetenv("VELQUIST_TRANSCRIPT");

    RecordingOperator op;
    MainWindow window(nullptr, &op);
    NullPacer noWait;
    window.devices().setPacer(noWait);
    Ui::MainWindow *ui = window.form();
    // The upgrade page in front, as when the operator clicks its button.
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        if (ui->tabWidget->widget(i)->isAncestorOf(ui->textEdit_3))
            ui->tabWidget->setCurrentIndex(i);
    }
    window.show();
    QMetaObject::invokeMethod(&window, "USB_BOOT_HID_USB_Update");
    SimDeviceModel &device = window.devices().sim()->device(0);

    // When the bar first showed each value during the current run, by the
    // clock and by this thread's processor time: on a machine shared with
    // other work the second is what the tool itself spent.
    Clocks clocks;
    QMap<int, Clocks::Sample> reachedAt;
    QObject::connect(ui->progressBar, &QProgressBar::valueChanged, [&](int value) {
        if (!reachedAt.contains(value))
            reachedAt.insert(value, clocks.sample());
    });

    std::printf(
        "goals: us/packet <= %.0f, last 10%% <= %.1f x first 10%%; each figure as "
        "wall clock / processor time of the tool's thread\n",
        kGoalUsPerPacket, kGoalStretch);
    std::printf("%-4s %-8s %8s %10s %10s %12s %12s %12s %10s %16s  %s\n", "run", "package",
                "packets", "import ms", "total ms", "us/packet", "first 10%", "last 10%",
                "last/1st", "log lines", "verdict");
    QList<QPair<const char *, int>> sizes{
        {"1 KiB", 1024}, {"1 MiB", 1024 * 1024}, {"16 MiB", 16 * 1024 * 1024}};
    // For a profiler: bench_upgrade_window ROUNDS LARGEST (sizes up to LARGEST KiB).
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    if (argc > 2) {
        while (sizes.size() > 1 && sizes.last().second > atoi(argv[2]) * 1024)
            sizes.removeLast();
    }
    int run = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const auto &s : sizes) {
            ++run;
            const QString path = dir.filePath(QStringLiteral("fw%1.ZKA").arg(run));
            if (!writeBytes(path, makePackage(s.second)))
                return 1;
            QElapsedTimer importTimer;
            importTimer.start();
            op.fileAnswers = QStringList{path};
            QMetaObject::invokeMethod(&window, "on_pushButton_7_clicked");
            const qint64 importNs = importTimer.nsecsElapsed();
            if (window.packageStore().image().data.size() != s.second) {
                std::printf("import of %s failed\n", s.first);
                return 1;
            }

            // What the device kept from the previous run would only grow memory.
            device.received.clear();
            op.boxes.clear();
            const int linesBefore = lineCount(ui->textEdit_3);
            reachedAt.clear();
            clocks.start();
            QMetaObject::invokeMethod(&window, "on_pushButton_8_clicked");
            const Clocks::Sample total = clocks.sample();

            const int fullPackets = s.second / kUpgradePacketSize;
            const int packets = fullPackets + (s.second % kUpgradePacketSize ? 1 : 0) + 2;
            const bool ok = device.upgrade.image == window.packageStore().image().data &&
                            !op.boxes.isEmpty() &&
                            op.boxes.last().text == QStringLiteral("升级成功");
            // The bar reaches 10 % after a tenth of the full packets, 99 % after
            // 99 hundredths; each stretch in us per packet, wall/processor.
            const double tenth = fullPackets / 10.0;
            const auto stretchUs = [&](int from, int to) -> std::optional<Clocks::Sample> {
                if (tenth < 100 || !reachedAt.contains(from) || !reachedAt.contains(to))
                    return std::nullopt;
                const double n = tenth * (to - from) / 10.0;
                const Clocks::Sample a = reachedAt[from], b = reachedAt[to];
                return Clocks::Sample{(b.wallNs - a.wallNs) / 1e3 / n,
                                      (b.cpuNs - a.cpuNs) / 1e3 / n};
            };
            const auto firstUs = stretchUs(0, 10), lastUs = stretchUs(90, 99);
            QString first = QStringLiteral("-"), last = first, ratio = first;
            if (firstUs && lastUs) {
                first = pair(firstUs->wallNs, firstUs->cpuNs);
                last = pair(lastUs->wallNs, lastUs->cpuNs);
                ratio = QStringLiteral("%1/%2")
                            .arg(lastUs->wallNs / firstUs->wallNs, 0, 'f', 2)
                            .arg(lastUs->cpuNs / firstUs->cpuNs, 0, 'f', 2);
            }
            // The whole run tenth by tenth (the last to 99 %), to show its shape.
            QString tenths;
            for (int k = 0; k < 10 && tenth >= 1000; ++k) {
                if (const auto us = stretchUs(k * 10, k == 9 ? 99 : k * 10 + 10))
                    tenths += pair(us->wallNs, us->cpuNs) + QLatin1Char(' ');
            }
            // Every packet's line, the remainder's and the verdict's, none dropped.
            const int linesAfter = lineCount(ui->textEdit_3);
            const bool everyLine = linesAfter - linesBefore == packets - 1;
            std::printf("%-4d %-8s %8d %10.1f %10.1f %12s %12s %12s %10s %7d->%-7d  %s\n", run,
                        s.first, packets, importNs / 1e6, total.wallNs / 1e6,
                        qPrintable(pair(total.wallNs / 1e3 / packets, total.cpuNs / 1e3 / packets)),
                        qPrintable(first), qPrintable(last), qPrintable(ratio), linesBefore,
                        linesAfter,
                        !ok         ? "FAILED"
                        : everyLine ? "升级成功"
                                    : "LINES MISSING");
            if (!tenths.isEmpty())
                std::printf("     us/packet by tenth: %s\n", qPrintable(tenths));
            std::fflush(stdout);
            if (!ok || !everyLine)
                return 1;
        }
    }
    return 0;
}
