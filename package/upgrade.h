// The two-bank upgrade: announce the package size on the upgrade channel, send
// the package in packets of 248 bytes, finish, and report each device's verdict.
#pragma once

#include "hid/logpane.h"
#include "package/packagefile.h"
#include "protocol/session.h"

#include <QList>

namespace velquist {

constexpr int kUpgradePacketSize = 248;
constexpr quint8 kStartCommand = 0x10;
constexpr quint8 kFinishCommand = 0x40;

// Where the upgrade shows how far it got (the window's progress bar, 0..100).
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void setValue(int percent) = 0;
};

class RecordingProgress : public ProgressSink {
public:
    void setValue(int percent) override { values.append(percent); }
    QList<int> values;
};

// The start command: A5 5A 21 10 00 04, size low byte first, checksum.
HidReport upgradeStartCommand(quint32 size);
// The start answer passes when any one of its echo bytes 7..10 equals the size
// shifted right by 0, 8, 16 or 24 bits, compared as whole values.
bool sizeEchoAccepted(const HidReport &answer, quint32 size);
// Data packet (full or remainder) and finish command, built into `buffer`.
void buildUpgradePacket(HidReport &buffer, const char *bytes, int count);
void buildUpgradeFinish(HidReport &buffer);

// Upgrades every usable interface with the store's package, one after the
// other. Log lines go to `pane`, the FlashBoot note of the scan to `scanPane`.
// The caller holds the session's busy gate; the store stays locked for the
// whole transfer. Pending events run (session.processEvents) before each full
// packet. Succeeded only when every upgraded device gave a positive verdict.
OpStatus upgradeDevices(DeviceSession &session, PackageStore &store, LogPane &pane,
                        LogPane &scanPane, ProgressSink &progress);

}  // namespace velquist
