// One HID report as it crosses the link: byte 0 is the report ID (always 0x00),
// bytes 1..256 carry the frame.
#pragma once

#include <QtGlobal>
#include <array>

namespace velquist {

constexpr int kReportSize = 257;
using HidReport = std::array<quint8, kReportSize>;

inline HidReport makeReport(quint8 fill = 0x00) {
    HidReport r;
    r.fill(fill);
    r[0] = 0x00;
    return r;
}

}  // namespace velquist
