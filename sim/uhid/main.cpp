// velquist-sim --uhid [SCENARIO]: serves the simulated bench as kernel HID
// devices until it is stopped. SIGUSR1 pulls every device's cable, SIGUSR2
// plugs them back in; SIGINT, SIGTERM and SIGHUP remove them and end it.
// --report-stored FILE writes one line per value a device stored to FILE (a
// serial console in the power-cut test), out of the machine before the
// device answers.
#include "hid/interfaces.h"
#include "sim/uhid/uhiddevice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

using namespace velquist;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;
constexpr int kExitBadInput = 65;

QString hex4(quint32 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// "velquist-stored: DEVICE.PLUG TARGET HEX", one line per stored value: the
// device's place on the bench (1-based), how many times it was plugged in
// (each time a new unit), the write's target and the bytes. A line is on its
// way out of the machine before the device answers: on a terminal (a serial
// port) it has left the UART, in a file it is synced.
class StoredReport {
public:
    ~StoredReport() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(const QString &path, QString *error) {
        fd_ = ::open(QFile::encodeName(path).constData(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd_ < 0) {
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        terminal_ = ::isatty(fd_) == 1;
        return true;
    }
    void write(int device, int plug, quint32 target, const QByteArray &data) {
        const QByteArray line = QStringLiteral("velquist-stored: %1.%2 %3 ")
                                    .arg(device)
                                    .arg(plug)
                                    .arg(target, 8, 16, QLatin1Char('0'))
                                    .toLatin1() +
                                data.toHex() + '\n';
        const ssize_t n = ::write(fd_, line.constData(), size_t(line.size()));
        const bool out =
            n == ssize_t(line.size()) && (terminal_ ? ::tcdrain(fd_) == 0 : ::fdatasync(fd_) == 0);
        if (!out && error_.isEmpty())
            error_ = QStringLiteral("cannot report a stored value: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
    }
    // Set once a line could not be written: the run is then of no use.
    QString error() const { return error_; }

private:
    int fd_ = -1;
    bool terminal_ = false;
    QString error_;
};

// Every interface of the bench as a kernel device, present while its model
// says the cable is in.
class UhidBench {
public:
    UhidBench(std::unique_ptr<SimBackend> sim, QTextStream &out, StoredReport *report)
        : sim_(std::move(sim)), out_(out), plugs_(size_t(sim_->deviceCount()), 0) {
        for (int i = 0; i < sim_->deviceCount(); ++i) {
            SimDeviceModel &model = sim_->device(i);
            const QString name = QStringLiteral("Velquist simulated %1")
                                     .arg(kindName(classifyInterface(model.info)));
            devices_.push_back(std::make_unique<UhidDevice>(model, name));
            if (report) {
                model.stored = [this, report, i](quint32 target, const QByteArray &data) {
                    report->write(i + 1, plugs_[size_t(i)], target, data);
                };
            }
        }
    }

    void setPresent(bool present) {
        for (auto &d : devices_) {
            d->model().setPresent(present);
        }
    }

    // Creates the devices that should be on the bus and removes the others.
    bool reconcile(QString *error) {
        for (size_t i = 0; i < devices_.size(); ++i) {
            UhidDevice &d = *devices_[i];
            const bool wanted = shouldBePresent(d.model());
            if (wanted && !d.isCreated()) {
                if (!d.create(error)) {
                    return false;
                }
                ++plugs_[i];
                const HidInterfaceInfo &info = d.model().info;
                const VidPid ids = parseVidPid(info.instanceId);
                out_ << "plugged " << i + 1 << ": usage page " << hex4(info.usagePage) << " usage "
                     << hex4(info.usage) << " VID " << hex4(ids.vendorId) << " PID "
                     << hex4(ids.productId) << Qt::endl;
            } else if (!wanted && d.isCreated()) {
                d.destroy();
                out_ << "pulled " << i + 1 << Qt::endl;
            }
        }
        return true;
    }

    // How long poll() may sleep before a device is due to be plugged in.
    int msToNextPlugIn() const {
        qint64 wait = -1;
        for (const auto &d : devices_) {
            const SimDeviceModel &m = d->model();
            if (!d->isCreated() && !m.pulled() && !m.unplugged() &&
                m.plugInAfterMs > sim_->nowMs()) {
                const qint64 left = m.plugInAfterMs - sim_->nowMs();
                wait = wait < 0 ? left : qMin(wait, left);
            }
        }
        return int(wait);
    }

    std::vector<std::unique_ptr<UhidDevice>> &devices() { return devices_; }

private:
    bool shouldBePresent(const SimDeviceModel &m) const {
        return !m.pulled() && !m.unplugged() && sim_->nowMs() >= m.plugInAfterMs;
    }

    std::unique_ptr<SimBackend> sim_;
    QTextStream &out_;
    std::vector<std::unique_ptr<UhidDevice>> devices_;
    std::vector<int> plugs_;  // per device: times it was created
};

// The signals arrive through a descriptor, so the loop sees them between two
// events and never in the middle of answering one.
int signalDescriptor() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, s);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

int serve(UhidBench &bench, const StoredReport &report, QTextStream &err) {
    const int signalFd = signalDescriptor();
    if (signalFd < 0) {
        err << "velquist-sim: signalfd: " << strerror(errno) << Qt::endl;
        return kExitFailed;
    }
    QString error;
    for (;;) {
        if (!bench.reconcile(&error)) {
            err << "velquist-sim: " << error << " (uhid needs root and the uhid module)"
                << Qt::endl;
            return kExitFailed;
        }
        std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
        std::vector<UhidDevice *> served;
        for (auto &d : bench.devices()) {
            if (d->isCreated()) {
                fds.push_back({d->fd(), POLLIN, 0});
                served.push_back(d.get());
            }
        }
        if (::poll(fds.data(), fds.size(), bench.msToNextPlugIn()) < 0 && errno != EINTR) {
            err << "velquist-sim: poll: " << strerror(errno) << Qt::endl;
            return kExitFailed;
        }
        for (size_t i = 0; i < served.size(); ++i) {
            if (fds[i + 1].revents != 0 && !served[i]->serveOne(&error)) {
                err << "velquist-sim: " << error << Qt::endl;
                return kExitFailed;
            }
        }
        if (!report.error().isEmpty()) {
            err << "velquist-sim: " << report.error() << Qt::endl;
            return kExitFailed;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) != ssize_t(sizeof info)) {
                continue;
            }
            if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
                bench.setPresent(info.ssi_signo == SIGUSR2);
            } else {
                return 0;  // the bench's destructor removes the devices
            }
        }
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velquist-sim"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves the simulated Velquist device as kernel HID devices through "
                       "/dev/uhid (needs root and the uhid module). SIGUSR1 pulls every "
                       "device's cable, SIGUSR2 plugs them back in."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("uhid"),
                      QStringLiteral("Create one uhid device per interface of the bench.")});
    parser.addOption({QStringLiteral("report-stored"),
                      QStringLiteral("Append a line to FILE for every value a device stores, "
                                     "before the device answers."),
                      QStringLiteral("FILE")});
    parser.addPositionalArgument(
        QStringLiteral("SCENARIO"),
        QStringLiteral("Scenario file (sim/README.md); without it, one SDK_USB device."),
        QStringLiteral("[SCENARIO]"));
    if (!parser.parse(QCoreApplication::arguments())) {
        err << "velquist-sim: " << parser.errorText() << Qt::endl;
        return kExitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        out << parser.helpText();
        return 0;
    }
    const QStringList args = parser.positionalArguments();
    if (!parser.isSet(QStringLiteral("uhid")) || args.size() > 1) {
        err << "velquist-sim: usage: velquist-sim --uhid [--report-stored FILE] [SCENARIO]"
            << Qt::endl;
        return kExitUsage;
    }

    QString error;
    std::unique_ptr<SimBackend> sim = SimBackend::fromSwitch(args.value(0), &error);
    if (!sim) {
        err << "velquist-sim: " << error << Qt::endl;
        return kExitBadInput;
    }
    StoredReport report;
    const bool reporting = parser.isSet(QStringLiteral("report-stored"));
    if (reporting && !report.open(parser.value(QStringLiteral("report-stored")), &error)) {
        err << "velquist-sim: " << error << Qt::endl;
        return kExitFailed;
    }
    UhidBench bench(std::move(sim), out, reporting ? &report : nullptr);
    return serve(bench, report, err);
}
