// The Windows backend: SetupAPI lists the present HID devices, the
// configuration manager names them, the HID class calls read their
// capabilities and move the reports. No Windows header leaves this folder.
#pragma once

#include "hid/hidbackend.h"

#include <memory>

namespace velquist {

std::unique_ptr<HidBackend> createWindowsBackend();

// One owner per interface on this machine, for every account: a lock file
// per interface path in %ProgramData%\Velquist\locks, opened without write
// sharing and deleted when it is closed (by the system too, when its process
// dies). It names its holder ("velquist-cli (process 4242)"). nullptr and
// *holder when another handle has it; where no lock file can be made at all
// (the folder cannot be created), a lock that locks nothing, so that a
// machine without it still works as before.
void *takeInterfaceLock(const QString &path, QString *holder);
void releaseInterfaceLock(void *lock);
// The folder of the lock files.
QString interfaceLockFolder();

}  // namespace velquist
