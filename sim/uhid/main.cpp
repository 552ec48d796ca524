// velquist-sim --uhid [SCENARIO]: serves the simulated bench as kernel HID
// devices until it is stopped. SIGUSR1 pulls every device's cable, SIGUSR2
// plugs them back in; SIGINT, SIGTERM and SIGHUP remove them and end it.
#include "hid/interfaces.h"
#include "sim/uhid/uhiddevice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <poll.h>
#include <sys/signalfd.h>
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

// Every interface of the bench as a kernel device, present while its model
// says the cable is in.
class UhidBench {
public:
    UhidBench(std::unique_ptr<SimBackend> sim, QTextStream &out) : sim_(std::move(sim)), out_(out) {
        for (int i = 0; i < sim_->deviceCount(); ++i) {
            SimDeviceModel &model = sim_->device(i);
            const QString name = QStringLiteral("Velquist simulated %1")
                                     .arg(kindName(classifyInterface(model.info)));
            devices_.push_back(std::make_unique<UhidDevice>(model, name));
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

int serve(UhidBench &bench, QTextStream &err) {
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
        err << "velquist-sim: usage: velquist-sim --uhid [SCENARIO]" << Qt::endl;
        return kExitUsage;
    }

    QString error;
    std::unique_ptr<SimBackend> sim = SimBackend::fromSwitch(args.value(0), &error);
    if (!sim) {
        err << "velquist-sim: " << error << Qt::endl;
        return kExitBadInput;
    }
    UhidBench bench(std::move(sim), out);
    return serve(bench, err);
}
