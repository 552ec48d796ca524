// Report and settings helpers for the SN tests, which run on the shared
// SimBench.
#pragma once

#include "common/simbench.h"

#include <QByteArray>

namespace velquist {

inline QByteArray reportBytes(const HidReport &r, int from, int count) {
    return QByteArray(reinterpret_cast<const char *>(r.data()) + from, count);
}

// The default SN offset 0x1FE000 as the settings deliver it.
inline QByteArray defaultSnOffset() {
    return QByteArray::fromHex("1FE00000");
}

}  // namespace velquist
