// Interfaces a device operation would use that this process may not open: a
// hidraw node without read-write permission looks like no device at all
// unless someone says so, together with the way to get access.
#pragma once

#include "hid/hidbackend.h"

#include <QStringList>

namespace velquist {

struct InaccessibleInterface {
    HidInterfaceInfo info;
    QString reason;  // the system's text, e.g. "Permission denied"
};

// The present SDK_USB, SDK_USB by ID and FlashBoot interfaces that cannot be
// opened, in the backend's order.
QList<InaccessibleInterface> findInaccessible(HidBackend &backend);

// "No access to <path> (<reason>)." per interface.
QStringList accessProblemLines(const QList<InaccessibleInterface> &interfaces);

// How to get access on this system, in a sentence or two.
QString accessFixText();

}  // namespace velquist
