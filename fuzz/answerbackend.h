// A bench whose answers come from the fuzz input. The simulated device answers
// every report as the real one would; the input then decides, report by
// report, whether that answer arrives as it is, with some bytes changed,
// replaced whole, or not at all. A short input therefore means a well-behaved
// device, and the fuzzer works its way into the operations from there.
//
// One script byte per report sent (low 3 bits):
//   0, 5-7  the device's answer as it is
//   1       the device's answer with 1-4 bytes changed (bits 3-4: count - 1),
//           each as a two-byte offset (taken modulo 257) and a value
//   2       the answer replaced by the next 257 input bytes (zeros past the end)
//   3       the send fails; the device never sees the report
//   4       the device takes the report but its answer cannot be read
#pragma once

#include "fuzzsupport.h"

#include "hid/hidbackend.h"
#include "sim/simdevice.h"

namespace velquist::fuzz {

class AnswerBackend : public HidBackend {
public:
    // Reads the bench from `in`: one byte, 1-3 interfaces (value % 3 + 1), then
    // one byte per interface choosing its kind (% 4: SDK_USB, SDK_USB_ID,
    // FlashBoot, keyboard).
    explicit AnswerBackend(ByteReader &in);

    SimBackend &sim() { return sim_; }

    QList<HidInterfaceInfo> enumerate() override { return sim_.enumerate(); }
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) override;

private:
    ByteReader &in_;
    SimBackend sim_;
};

}  // namespace velquist::fuzz
