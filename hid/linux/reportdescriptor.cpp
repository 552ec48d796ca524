#include "hid/linux/reportdescriptor.h"

#include <vector>

namespace velquist {

namespace {

// Item types and tags of the HID 1.11 descriptor grammar that matter here.
constexpr int kTypeMain = 0;
constexpr int kTypeGlobal = 1;
constexpr int kTypeLocal = 2;

constexpr int kMainCollection = 0xA;
constexpr int kMainEndCollection = 0xC;
constexpr int kGlobalUsagePage = 0x0;
constexpr int kGlobalPush = 0xA;
constexpr int kGlobalPop = 0xB;
constexpr int kLocalUsage = 0x0;

constexpr quint8 kLongItemPrefix = 0xFE;
constexpr quint32 kApplicationCollection = 0x01;

struct Item {
    int type = 0;
    int tag = 0;
    int size = 0;
    quint32 data = 0;
};

// Reads the item at `pos` and moves past it. Long items come back with type -1
// because they carry nothing this parser uses. False when the item would run
// past the end of the buffer.
bool readItem(const quint8 *bytes, int length, int &pos, Item &item) {
    const int left = length - pos;
    const quint8 prefix = bytes[pos];
    if (prefix == kLongItemPrefix) {
        if (left < 3) {
            return false;
        }
        const int dataSize = bytes[pos + 1];
        if (left - 3 < dataSize) {
            return false;
        }
        pos += 3 + dataSize;
        item = Item{-1, 0, dataSize, 0};
        return true;
    }
    static const int kSizes[4] = {0, 1, 2, 4};
    const int size = kSizes[prefix & 0x03];
    if (left - 1 < size) {
        return false;
    }
    quint32 data = 0;
    for (int k = 0; k < size; ++k) {
        data |= quint32(bytes[pos + 1 + k]) << (8 * k);
    }
    item = Item{(prefix >> 2) & 0x03, prefix >> 4, size, data};
    pos += 1 + size;
    return true;
}

}  // namespace

std::optional<TopLevelUsage> parseTopLevelUsage(const QByteArray &descriptor) {
    const auto *bytes = reinterpret_cast<const quint8 *>(descriptor.constData());
    const int length = descriptor.size();

    quint32 usagePage = 0;
    std::vector<quint32> pushedPages;
    // Local state, reset by every main item.
    bool haveUsage = false;
    bool usageExtended = false;
    quint32 usage = 0;

    int depth = 0;
    std::optional<TopLevelUsage> found;

    int pos = 0;
    Item item;
    while (pos < length) {
        if (!readItem(bytes, length, pos, item)) {
            return std::nullopt;
        }
        if (item.type == kTypeMain) {
            if (item.tag == kMainCollection) {
                if (depth == 0 && item.data == kApplicationCollection && !found) {
                    TopLevelUsage result;
                    result.usagePage = quint16(usageExtended ? usage >> 16 : usagePage);
                    result.usage = quint16(usage & 0xFFFF);
                    found = result;
                }
                ++depth;
            } else if (item.tag == kMainEndCollection) {
                if (depth == 0) {
                    return std::nullopt;
                }
                --depth;
            }
            haveUsage = false;
            usageExtended = false;
            usage = 0;
        } else if (item.type == kTypeGlobal) {
            if (item.tag == kGlobalUsagePage) {
                usagePage = item.data;
            } else if (item.tag == kGlobalPush) {
                pushedPages.push_back(usagePage);
            } else if (item.tag == kGlobalPop) {
                if (pushedPages.empty()) {
                    return std::nullopt;
                }
                usagePage = pushedPages.back();
                pushedPages.pop_back();
            }
        } else if (item.type == kTypeLocal) {
            // A collection names itself with its first usage; later ones (or
            // delimited alternatives) do not change what it is.
            if (item.tag == kLocalUsage && !haveUsage) {
                haveUsage = true;
                usageExtended = item.size == 4;
                usage = item.data;
            }
        }
    }
    if (depth != 0) {
        return std::nullopt;
    }
    return found;
}

}  // namespace velquist
