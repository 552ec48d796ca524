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

    // When the bar first showed each value during the current run.
    QElapsedTimer timer;
    QMap<int, qint64> reachedAt;
    QObject::connect(ui->progressBar, &QProgressBar::valueChanged, [&](int value) {
        if (!reachedAt.contains(value))
            reachedAt.insert(value, timer.nsecsElapsed());
    });

    std::printf("goals: us/packet <= %.0f, last 10%% <= %.1f x first 10%%\n", kGoalUsPerPacket,
                kGoalStretch);
    std::printf("%-4s %-8s %8s %10s %10s %10s %10s %10s %8s %16s  %s\n", "run", "package",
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
            timer.start();
            QMetaObject::invokeMethod(&window, "on_pushButton_8_clicked");
            const qint64 total = timer.nsecsElapsed();

            const int fullPackets = s.second / kUpgradePacketSize;
            const int packets = fullPackets + (s.second % kUpgradePacketSize ? 1 : 0) + 2;
            const bool ok = device.upgrade.image == window.packageStore().image().data &&
                            !op.boxes.isEmpty() &&
                            op.boxes.last().text == QStringLiteral("升级成功");
            // The bar reaches 10 % after a tenth of the full packets, 99 % after
            // 99 hundredths.
            QString first = QStringLiteral("-"), last = QStringLiteral("-"),
                    stretch = QStringLiteral("-");
            const double tenth = fullPackets / 10.0;
            if (tenth >= 100 && reachedAt.contains(0) && reachedAt.contains(10) &&
                reachedAt.contains(90) && reachedAt.contains(99)) {
                const double firstUs = (reachedAt[10] - reachedAt[0]) / 1e3 / tenth;
                const double lastUs = (reachedAt[99] - reachedAt[90]) / 1e3 / (tenth * 0.9);
                first = QString::number(firstUs, 'f', 1);
                last = QString::number(lastUs, 'f', 1);
                stretch = QString::number(lastUs / firstUs, 'f', 2);
            }
            // Every packet's line, the remainder's and the verdict's, none dropped.
            const int linesAfter = lineCount(ui->textEdit_3);
            const bool everyLine = linesAfter - linesBefore == packets - 1;
            std::printf("%-4d %-8s %8d %10.1f %10.1f %10.1f %10s %10s %8s %7d->%-7d  %s\n", run,
                        s.first, packets, importNs / 1e6, total / 1e6, total / 1e3 / packets,
                        qPrintable(first), qPrintable(last), qPrintable(stretch), linesBefore,
                        linesAfter,
                        !ok         ? "FAILED"
                        : everyLine ? "升级成功"
                                    : "LINES MISSING");
            std::fflush(stdout);
            if (!ok || !everyLine)
                return 1;
        }
    }
    return 0;
}
