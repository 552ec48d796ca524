// Finds the usage page and usage of the first top-level application collection
// in a HID report descriptor: what HIDP_CAPS reports on Windows, read here from
// the raw bytes sysfs hands out.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

namespace velquist {

struct TopLevelUsage {
    quint16 usagePage = 0;
    quint16 usage = 0;
    bool operator==(const TopLevelUsage &o) const {
        return usagePage == o.usagePage && usage == o.usage;
    }
};

// No result when the descriptor has no application collection at depth 0, or
// is truncated or malformed anywhere (an item running past the end, an End
// Collection or Pop without its partner, a collection left open). The
// collection takes the first Usage declared before it; a 4-byte (extended)
// usage carries its own page, a shorter one is paired with the Usage Page in
// force when the Collection item is reached, as the Linux HID core does.
std::optional<TopLevelUsage> parseTopLevelUsage(const QByteArray &descriptor);

}  // namespace velquist
