// A small reader of HID report descriptors, for checking the driver's descriptors: it walks
// the short items, keeps the global and local state, and lists every main item's field and
// the size of every report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace driver_test {

enum class Main { input, output, feature };

struct HidField {
    Main kind{};
    std::uint8_t report_id = 0;
    std::uint16_t usage_page = 0;
    std::vector<std::uint32_t> usages;  // single usages, in order
    std::uint32_t usage_minimum = 0, usage_maximum = 0;
    std::uint32_t report_size = 0, report_count = 0;
    std::int64_t logical_minimum = 0, logical_maximum = 0;
    std::uint32_t flags = 0;  // the main item's data: 0x01 constant, 0x02 variable, 0x40 null state

    bool constant() const { return (flags & 0x01) != 0; }
    std::uint32_t bits() const { return report_size * report_count; }
};

struct HidDescriptor {
    std::vector<HidField> fields;
    // Whole bytes of each report including its ID byte, by kind and report ID.
    std::map<std::pair<Main, std::uint8_t>, std::uint32_t> report_bytes;
    // Bits that do not end on a byte boundary, by kind and report ID (should stay empty).
    std::map<std::pair<Main, std::uint8_t>, std::uint32_t> odd_bits;
    std::uint16_t top_usage_page = 0;
    std::uint32_t top_usage = 0;
    int open_collections = 0;  // 0 when every collection was closed
};

// The descriptor's layout, or an error text for a malformed one.
std::pair<std::optional<HidDescriptor>, std::string> parse_hid(std::span<const std::uint8_t> bytes);

// The report sizes of one kind, by report ID.
std::map<std::uint8_t, std::uint32_t> reports(const HidDescriptor& d, Main kind);

// The first field of the kind in the report that carries the usage on the page.
std::optional<HidField> field_with(const HidDescriptor& d, Main kind, std::uint8_t report_id,
                                   std::uint16_t usage_page, std::uint32_t usage);

}  // namespace driver_test
