/*
 * Parses the short items of a HID report descriptor into one field record per input, output or
 * feature item, and works out each report's size in whole bytes. parse_hid reads the bytes once:
 * global items (usage page, logical range, report size, count and ID) persist until changed, while
 * local items (single usages and a usage range) are cleared after every main item. Each data main
 * item snapshots that state into a HidField and adds its bits to a running total keyed by kind and
 * report ID. After the walk the totals become byte sizes plus any leftover bits. reports and
 * field_with only read a finished HidDescriptor.
 */
#include "driver/tests/support/hid_descriptor.hpp"

namespace driver_test {

// On any malformed item this returns an empty optional with a text naming the problem; on success
// the text is empty.
std::pair<std::optional<HidDescriptor>, std::string> parse_hid(std::span<const std::uint8_t> bytes) {
    HidDescriptor d;
    std::uint16_t usage_page = 0;
    std::uint32_t report_size = 0, report_count = 0;
    std::uint8_t report_id = 0;
    std::int64_t logical_minimum = 0, logical_maximum = 0;
    std::vector<std::uint32_t> usages;
    std::uint32_t usage_minimum = 0, usage_maximum = 0;
    std::map<std::pair<Main, std::uint8_t>, std::uint32_t> bits;
    bool top_seen = false;

    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t prefix = bytes[at++];
        // The reported position is the prefix byte's index, since at has already moved past it.
        if (prefix == 0xFE) return {std::nullopt, "long item at " + std::to_string(at - 1)};
        // The two low bits give the data size, with code 3 meaning four bytes. For example, prefix
        // 0x75 has size code 1, type (0x75 >> 2) & 3 = 1 (global) and tag 7 (report size).
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (at + size > bytes.size()) return {std::nullopt, "item cut short at " + std::to_string(at - 1)};
        std::uint32_t value = 0;
        // Data bytes are little-endian.
        for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
        std::int64_t signed_value = value;
        // One- and two-byte values with their top bit set are sign-extended. For example, one byte
        // 0x81 gives 129 - 256 = -127. Only the logical minimum and maximum use the signed value.
        if (size > 0 && size < 4 && (value >> (8 * size - 1)) & 1) signed_value -= std::int64_t{1} << (8 * size);
        if (size == 4) signed_value = static_cast<std::int32_t>(value);
        at += size;
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == 0) {  // main
            if (tag == 0x8 || tag == 0x9 || tag == 0xB) {
                const Main kind = tag == 0x8 ? Main::input : tag == 0x9 ? Main::output : Main::feature;
                // The field copies the current state, and its flags are the main item's raw data.
                // Fields that come before any report ID item get ID 0.
                HidField f{kind, report_id, usage_page, usages, usage_minimum, usage_maximum,
                           report_size, report_count, logical_minimum, logical_maximum, value};
                bits[{kind, report_id}] += f.bits();
                d.fields.push_back(std::move(f));
            } else if (tag == 0xA) {
                // Only the first collection sets the top usage. It takes the first single usage
                // seen so far, or 0 if none was given.
                if (!top_seen) {
                    d.top_usage_page = usage_page;
                    d.top_usage = usages.empty() ? 0 : usages.front();
                    top_seen = true;
                }
                ++d.open_collections;
            } else if (tag == 0xC) {
                // A surplus end collection is an error, but collections left open are not; they
                // only leave open_collections above zero.
                if (--d.open_collections < 0) return {std::nullopt, "end collection without a collection"};
            } else {
                return {std::nullopt, "unknown main item " + std::to_string(tag)};
            }
            // Collections also consume the local usages, so a collection's usage never leaks into
            // the next field.
            usages.clear();
            usage_minimum = usage_maximum = 0;
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x0: usage_page = static_cast<std::uint16_t>(value); break;
                case 0x1: logical_minimum = signed_value; break;
                case 0x2: logical_maximum = signed_value; break;
                // These items are accepted but have no effect on the layout.
                case 0x3: case 0x4: case 0x5: case 0x6: break;  // physical range, unit exponent, unit
                case 0x7: report_size = value; break;
                case 0x8:
                    // Report ID 0 is refused because 0 already stands for reports without an ID.
                    if (value == 0) return {std::nullopt, "report ID 0"};
                    report_id = static_cast<std::uint8_t>(value);
                    break;
                case 0x9: report_count = value; break;
                default: return {std::nullopt, "unknown global item " + std::to_string(tag)};
            }
        } else if (type == 2) {  // local
            switch (tag) {
                case 0x0: usages.push_back(value); break;
                case 0x1: usage_minimum = value; break;
                case 0x2: usage_maximum = value; break;
                default: return {std::nullopt, "unknown local item " + std::to_string(tag)};
            }
        } else {
            return {std::nullopt, "reserved item type at " + std::to_string(at)};
        }
    }
    for (const auto& [key, count] : bits) {
        // An ID byte is counted only for nonzero IDs. For example, 64 bits in report 0x30 give 8 +
        // 1 = 9 bytes, and 13 bits in report 0 give 1 byte with 5 recorded in odd_bits.
        d.report_bytes[key] = count / 8 + (key.second != 0 ? 1 : 0);
        if (count % 8 != 0) d.odd_bits[key] = count % 8;
    }
    return {d, ""};
}

std::map<std::uint8_t, std::uint32_t> reports(const HidDescriptor& d, Main kind) {
    std::map<std::uint8_t, std::uint32_t> out;
    // The output map is ordered by report ID.
    for (const auto& [key, size] : d.report_bytes) {
        if (key.first == kind) out[key.second] = size;
    }
    return out;
}

std::optional<HidField> field_with(const HidDescriptor& d, Main kind, std::uint8_t report_id,
                                   std::uint16_t usage_page, std::uint32_t usage) {
    // Fields are searched in descriptor order, so the earliest match wins. Single usages are
    // checked before the range, and a range counts only when its maximum is nonzero.
    for (const auto& f : d.fields) {
        if (f.kind != kind || f.report_id != report_id || f.usage_page != usage_page) continue;
        for (auto u : f.usages) {
            if (u == usage) return f;
        }
        if (f.usage_maximum != 0 && usage >= f.usage_minimum && usage <= f.usage_maximum) return f;
    }
    return std::nullopt;
}

}  // namespace driver_test
