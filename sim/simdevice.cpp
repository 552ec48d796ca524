/*
 * Plays the device's side of the report exchange in memory. A backend keeps the models and hands
 * out handles that share one model and the backend's mutex. A report sent through a handle is
 * classified, counted, matched against the faults and acted on, and its answer is parked in the
 * model until the next receive takes it. A model holds one parked answer at most, so a host has to
 * read each answer before it sends again. Storing comes before any fault touches the answer, so a
 * host can miss the reply to a write that took effect.
 */
#include "sim/simdevice.h"

#include "hid/interfaces.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace velquist {

namespace {

// The low byte of the sum of both ends and all between: 0xA5 + 0x5A + 0x20 = 0x11F gives 0x1F.
// Callers start at 1, which leaves byte 0 out of each checksum.
quint8 plainSum(const HidReport &r, int from, int to)  // inclusive
{
    quint32 sum = 0;
    for (int i = from; i <= to; ++i)
        sum += r[i];
    return static_cast<quint8>(sum);
}

quint32 bigEndian32(const HidReport &r, int at) {
    return (quint32(r[at]) << 24) | (quint32(r[at + 1]) << 16) | (quint32(r[at + 2]) << 8) |
           quint32(r[at + 3]);
}

HidReport header(quint8 channel, quint8 command) {
    HidReport a = makeReport();
    a[1] = 0xA5;
    a[2] = 0x5A;
    a[3] = channel;
    a[4] = command;
    return a;
}

// The parameter writes are checked two ways on the device: twice the sum
// (address, name and SN frames) or 0xBB plus the sum (identity record chunks).
bool dataChecksumOk(const HidReport &r, int checksumAt) {
    // A sum of 0x90 passes with 0x20 (0x120 cut to a byte) or with 0x4B (0x14B cut). The casts
    // matter: without them the right side is an int above 255 and could not equal a byte.
    const quint8 sum = plainSum(r, 1, checksumAt - 1);
    const quint8 got = r[checksumAt];
    return got == static_cast<quint8>(sum * 2) || got == static_cast<quint8>(sum + 0xBB);
}

}  // namespace

// Both marker bytes and a known channel and command pair are needed. An unknown command leaves its
// inner switch and ends as Raw, like a report without the markers.
SimReportKind classifyReport(const HidReport &r) {
    if (r[1] != 0xA5 || r[2] != 0x5A)
        return SimReportKind::Raw;
    if (r[3] == 0x20) {
        switch (r[4]) {
            case 0x10:
                return SimReportKind::Handshake;
            case 0x30:
                return SimReportKind::Write;
            case 0x20:
                return SimReportKind::Read;
        }
    } else if (r[3] == 0x21) {
        switch (r[4]) {
            case 0x10:
                return SimReportKind::UpgradeStart;
            case 0x30:
                return SimReportKind::UpgradeData;
            case 0x40:
                return SimReportKind::UpgradeFinish;
        }
    }
    return SimReportKind::Raw;
}

quint16 simCrc16Xmodem(const QByteArray &bytes) {
    quint16 crc = 0;
    for (char c : bytes) {
        // Each byte enters at the top and is shifted out bit by bit. For the single byte 0x01 the
        // value starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the top
        // bit and leaves 0x1021.
        crc ^= quint16(quint8(c)) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

QByteArray SimDeviceModel::readFlash(quint32 offset, int length) const {
    QByteArray out(length, char(0xFF));
    for (int i = 0; i < length; ++i) {
        // Looked up with find, so a read never adds entries for bytes that were not written.
        const auto it = flash.find(offset + quint32(i));
        if (it != flash.end())
            out[i] = char(it->second);
    }
    return out;
}

void SimDeviceModel::writeFlash(quint32 offset, const QByteArray &bytes) {
    for (int i = 0; i < bytes.size(); ++i)
        flash[offset + quint32(i)] = quint8(bytes[i]);
}

// The counters must already include the current report. With on = Write and nth = 2 the second
// write is hit, even if it is the fifth report; with on = Any, nth counts all reports. If nth and
// report are both set, both must match. The pointers lead into faults, so that list must not
// change while they are used.
QList<const SimFault *> SimDeviceModel::faultsFor(SimReportKind kind, int nthOfKind) const {
    QList<const SimFault *> hits;
    for (const SimFault &f : faults) {
        if (f.on != SimReportKind::Any && f.on != kind)
            continue;
        if (f.nth > 0 && f.nth != (f.on == SimReportKind::Any ? reportsSent : nthOfKind))
            continue;
        if (f.report > 0 && f.report != reportsSent)
            continue;
        hits.append(&f);
    }
    return hits;
}

bool SimDeviceModel::acceptOutput(const HidReport &report) {
    // An answer nobody read is dropped here, even if this report is then refused, so a later
    // receive cannot return a stale one.
    pending_.reset();
    if (pulled_ || unplugged())
        return false;
    const SimReportKind kind = classifyReport(report);
    // Counted before the faults are looked at, so a failed send uses up its number. A failSend
    // fault on write 1 lets the retry through as write 2, and both count towards
    // unplugAfterReports.
    ++reportsSent;
    const int nth = ++countByKind_[kind];
    const QList<const SimFault *> hits = faultsFor(kind, nth);
    for (const SimFault *f : hits) {
        if (f->failSend)
            return false;
    }
    received.append(report);
    HidReport answer = answerFor(report, kind);
    bool corrupt = false;
    for (const SimFault *f : hits)
        corrupt = corrupt || f->corrupt;
    // Tests the status the device itself gave, before answerBytes can overwrite it. A rejected
    // write stored nothing, so there is nothing to invert.
    if (corrupt && kind == SimReportKind::Write && answer[13] == 0x00)
        corruptStored(report);
    bool silent = false;
    for (const SimFault *f : hits) {
        silent = silent || f->failReceive;
        // The answer's checksum is not worked out again, so changing a covered byte also makes the
        // checksum wrong unless the fault sets that too. Where two faults name the same offset,
        // the later one in the list wins.
        for (auto it = f->answerBytes.cbegin(); it != f->answerBytes.cend(); ++it)
            answer[it.key()] = it.value();
    }
    if (!silent)
        pending_ = answer;
    return true;
}

void SimDeviceModel::corruptStored(const HidReport &r) {
    // An accepted write has at most 243 bytes, so the low length byte is the whole length. Without
    // this check an empty write would invert a byte left by an earlier one.
    if (quint8(r[12]) == 0)
        return;
    const quint32 target = quint32(r[7]) << 24 | quint32(r[8]) << 16 | quint32(r[9]) << 8 | r[10];
    QByteArray *field = target == 0xB1B5B681   ? &btMac
                        : target == 0xB1B5B682 ? &btName
                        : target == 0xB1B5B683 ? &bleMac
                        : target == 0xB1B5B684 ? &bleName
                                               : nullptr;
    if (field) {
        if (!field->isEmpty())
            (*field)[0] = char(~(*field)[0]);
        return;
    }
    const auto it = flash.find(target);
    if (it != flash.end())
        it->second = quint8(~it->second);
}

bool SimDeviceModel::produceInput(HidReport &answer) {
    if (!pending_)
        return false;
    answer = *pending_;
    pending_.reset();
    return true;
}

HidReport SimDeviceModel::answerFor(const HidReport &r, SimReportKind kind) {
    switch (kind) {
        case SimReportKind::Handshake: {
            HidReport a = header(0x20, 0x11);
            a[6] = 0x09;
            a[7] = 'O';
            a[8] = 'K';
            a[13] = 0x01;  // status: ready
            a[14] = 0x00;
            a[15] = 0x00;
            a[16] = plainSum(a, 1, 15);
            return a;
        }
        case SimReportKind::Write: {
            HidReport a = header(0x20, 0x31);
            const int n = (int(r[11]) << 8) | r[12];
            const int checksumAt = 13 + n;
            // The length is tested first because it places the checksum: 243 data bytes fill 13 to
            // 255 and put it at 256. A longer claim is rejected without reading that index.
            bool ok = n <= 243 && dataChecksumOk(r, checksumAt);
            if (ok) {
                const QByteArray data(reinterpret_cast<const char *>(r.data()) + 13, n);
                const quint32 target = bigEndian32(r, 7);
                switch (target) {
                    case 0xB1B5B681:
                        btMac = data;
                        break;
                    case 0xB1B5B682:
                        btName = data;
                        break;
                    case 0xB1B5B683:
                        bleMac = data;
                        break;
                    case 0xB1B5B684:
                        bleName = data;
                        break;
                    default:
                        writeFlash(target, data);
                }
                // Runs before corruptStored, so the watcher gets the bytes as sent. Through a
                // SimHandle the backend's mutex is held here; the callback must not call enumerate
                // or open on that backend, as std::mutex is not recursive.
                if (stored)
                    stored(target, data);
            }
            a[7] = r[7];
            a[8] = r[8];
            a[9] = r[9];
            a[10] = r[10];
            a[13] = ok ? 0x00 : 0x01;
            a[14] = plainSum(a, 1, 13);
            return a;
        }
        case SimReportKind::Read: {
            HidReport a = header(0x20, 0x21);
            const quint32 offset = bigEndian32(r, 7);
            const int asked = (int(r[11]) << 8) | r[12];
            // Data starts at 13, so 244 bytes end at index 256. The answer carries the shortened
            // length: a request for 300 comes back with 0x00 0xF4.
            const int n = qMin(asked, 244);
            a[5] = 0x06;
            a[7] = r[7];
            a[8] = r[8];
            a[9] = r[9];
            a[10] = r[10];
            a[11] = quint8(n >> 8);
            a[12] = quint8(n);
            const QByteArray data = readFlash(offset, n);
            for (int i = 0; i < n; ++i)
                a[13 + i] = quint8(data[i]);
            return a;
        }
        case SimReportKind::UpgradeStart: {
            HidReport a = header(0x21, 0x11);
            // A new start throws away the image and verdict of the previous upgrade.
            upgrade = SimUpgrade();
            upgrade.started = true;
            // The size is little-endian, unlike the targets and lengths of writes and reads: 00 10
            // 02 00 means 0x00021000, or 135168 bytes.
            upgrade.announcedSize = quint32(r[7]) | (quint32(r[8]) << 8) | (quint32(r[9]) << 16) |
                                    (quint32(r[10]) << 24);
            a[6] = 0x04;
            for (int i = 7; i <= 10; ++i)
                a[i] = r[i];
            a[11] = plainSum(a, 1, 10);
            return a;
        }
        case SimReportKind::UpgradeData: {
            HidReport a = header(0x21, 0x31);
            const int len = r[6];
            // With len = 4 the data is at 7 to 10 and the checksum at 11, taken over 1 to 10. Good
            // chunks are appended in order of arrival, so one sent twice lengthens the image and
            // fails the size test at the finish.
            const bool ok =
                upgrade.started && 7 + len < kReportSize && r[7 + len] == plainSum(r, 1, 6 + len);
            if (ok)
                upgrade.image.append(reinterpret_cast<const char *>(r.data()) + 7, len);
            a[7] = ok ? 0x01 : 0x00;
            a[8] = plainSum(a, 1, 7);
            return a;
        }
        case SimReportKind::UpgradeFinish: {
            HidReport a = header(0x21, 0x41);
            const QByteArray &img = upgrade.image;
            bool ok = upgrade.started && r[7] == 0x60 && img.size() >= 4 &&
                      quint32(img.size()) == upgrade.announcedSize;
            if (ok) {
                // The announced size includes a four-byte tail that the CRC leaves out. Its first
                // two bytes hold the CRC, low byte first; the other two are not compared. The
                // image 01 21 10 plus two more bytes passes, since the CRC of 01 is 0x1021.
                const quint16 crc = simCrc16Xmodem(img.left(img.size() - 4));
                ok = quint8(img[img.size() - 4]) == quint8(crc) &&
                     quint8(img[img.size() - 3]) == quint8(crc >> 8);
            }
            upgrade.finished = true;
            upgrade.verdict = ok ? 1 : 0;
            a[7] = upgrade.verdict;
            a[8] = plainSum(a, 1, 7);
            return a;
        }
        case SimReportKind::Raw:
        case SimReportKind::Any:
            break;
    }
    return r;  // anything else comes back as it went out
}

namespace {

// Shares ownership of the model and the mutex, so both stay valid even if the backend is destroyed
// first.
class SimHandle : public HidHandle {
public:
    SimHandle(std::shared_ptr<SimDeviceModel> model, std::shared_ptr<std::mutex> lock,
              bool owned = false)
        : model_(std::move(model)), lock_(std::move(lock)), owned_(owned) {}
    ~SimHandle() override {
        if (!owned_)
            return;
        std::lock_guard<std::mutex> guard(*lock_);
        // Undoes the increment made in openOwned, which lets the interface be claimed again.
        --model_->owners;
    }
    bool sendOutputReport(const HidReport &report) override {
        std::lock_guard<std::mutex> guard(*lock_);
        if (model_->acceptOutput(report))
            return true;
        error_ = QStringLiteral("send: the device did not take the report");
        return false;
    }
    bool getInputReport(HidReport &report) override {
        std::lock_guard<std::mutex> guard(*lock_);
        // With unplugAfterReports = 3 the third report is still acted on, but this check keeps its
        // answer from being read.
        if (!model_->pulled() && !model_->unplugged() && model_->produceInput(report))
            return true;
        error_ = QStringLiteral("receive: no answer from the device");
        return false;
    }
    QString lastError() const override { return error_; }

private:
    std::shared_ptr<SimDeviceModel> model_;
    std::shared_ptr<std::mutex> lock_;
    bool owned_;
    QString error_;
};

}  // namespace

SimBackend::SimBackend() {
    // nowMs reads this timer, and elapsed() is undefined on one that was never started.
    clock_.start();
}

std::unique_ptr<SimBackend> SimBackend::withOneDevice() {
    auto sim = std::make_unique<SimBackend>();
    sim->addDevice(QStringLiteral("SDK_USB"));
    return sim;
}

// An unknown kind becomes an SDK_USB device. The returned reference stays valid as more devices
// are added, because the list holds pointers. No lock is taken, so add devices before other
// threads use the backend.
SimDeviceModel &SimBackend::addDevice(const QString &kind, int index) {
    auto d = std::make_shared<SimDeviceModel>();
    // Without an index the position in the list is used, so the third device gets a serial ending
    // in 0002. Handles are found by path, so two devices of one kind need different indexes.
    const int n = index >= 0 ? index : devices_.size();
    const QString serial = QStringLiteral("7&51D0C0DE&0&%1").arg(n, 4, 10, QLatin1Char('0'));
    d->info.usagePage = kVendorUsagePage;
    if (kind == QLatin1String("FlashBoot")) {
        d->info.usage = kUsageFlashBoot;
        d->info.instanceId = QStringLiteral("HID\\VID_8888&PID_1235\\") + serial;
    } else if (kind == QLatin1String("SDK_USB_ID")) {
        d->info.usage = kUsageSdkUsbById;
        d->info.instanceId = QStringLiteral("HID\\VID_8888&PID_1234\\") + serial;
    } else if (kind == QLatin1String("keyboard")) {
        d->info.usagePage = 0x0001;
        d->info.usage = 0x0006;
        d->info.instanceId = QStringLiteral("HID\\VID_046D&PID_C31C&MI_00\\") + serial;
    } else {
        d->info.usage = kUsageSdkUsb;
        d->info.instanceId = QStringLiteral("HID\\VID_8888&PID_1234&MI_00\\") + serial;
    }
    d->info.path = interfacePathFromInstanceId(d->info.instanceId);
    devices_.append(d);
    return *d;
}

// Leaves noAccess out on purpose of the callers: such a device is still enumerated, and open,
// openOwned and checkAccess test the flag themselves.
bool SimBackend::present(const SimDeviceModel &d) const {
    return !d.pulled() && !d.unplugged() && nowMs() >= d.plugInAfterMs;
}

QList<HidInterfaceInfo> SimBackend::enumerate() {
    std::lock_guard<std::mutex> guard(*lock_);
    QList<HidInterfaceInfo> list;
    for (const auto &d : devices_) {
        if (present(*d))
            list.append(d->info);
    }
    return list;
}

std::unique_ptr<HidHandle> SimBackend::open(const HidInterfaceInfo &info) {
    std::lock_guard<std::mutex> guard(*lock_);
    for (const auto &d : devices_) {
        if (d->info.path == info.path && present(*d) && !d->noAccess)
            return std::make_unique<SimHandle>(d, lock_);
    }
    return nullptr;
}

std::unique_ptr<HidHandle> SimBackend::openOwned(const HidInterfaceInfo &info, QString *owner) {
    std::lock_guard<std::mutex> guard(*lock_);
    for (const auto &d : devices_) {
        if (d->info.path != info.path || !present(*d) || d->noAccess)
            continue;
        // owner is written only when the interface is held. A null result with owner untouched
        // means the device is absent or may not be opened. An outside holder is named ahead of
        // this process.
        if (!d->heldBy.isEmpty() || d->owners > 0) {
            if (owner)
                *owner = !d->heldBy.isEmpty() ? d->heldBy
                                              : QStringLiteral("%1 (process %2)")
                                                    .arg(QCoreApplication::applicationName())
                                                    .arg(QCoreApplication::applicationPid());
            return nullptr;
        }
        ++d->owners;
        return std::make_unique<SimHandle>(d, lock_, true);
    }
    return nullptr;
}

HidAccess SimBackend::checkAccess(const HidInterfaceInfo &info) {
    std::lock_guard<std::mutex> guard(*lock_);
    for (const auto &d : devices_) {
        // Presence is tested before permission, so an unplugged device reports "No such device"
        // even with noAccess set.
        if (d->info.path != info.path || !present(*d))
            continue;
        if (d->noAccess)
            return {false, QStringLiteral("Permission denied")};
        return {};
    }
    return {false, QStringLiteral("No such device")};
}

}  // namespace velquist
