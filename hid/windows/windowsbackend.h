// The Windows backend: SetupAPI lists the present HID devices, the
// configuration manager names them, the HID class calls read their
// capabilities and move the reports. No Windows header leaves this folder.
#pragma once

#include "hid/hidbackend.h"

#include <memory>

namespace velquist {

std::unique_ptr<HidBackend> createWindowsBackend();

}  // namespace velquist
