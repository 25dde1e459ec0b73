/*
 * Checks each supported model's profile against a table: its identity fields, its hardware-ID
 * multi-string and the descriptor's length. It also checks the report IDs and sizes that the
 * test-support parser reads from the descriptor. A second test looks at single fields of models 3
 * and 4: axis, pedal, hat, button and actuator usages, with their sizes and ranges. Further tests
 * check that models outside 3 to 7 have no profile, and that the parser refuses a descriptor that
 * is cut short or has an unbalanced collection.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/profiles.hpp"
#include "driver/tests/support/hid_descriptor.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;
using Sizes = std::map<std::uint8_t, std::uint32_t>;

// One table row per model; the Sizes maps are keyed by report ID and compared whole, except
// features.
struct ProfileCase {
    std::uint16_t model;
    std::size_t descriptor_bytes;
    std::uint16_t vendor, product, version;
    std::u16string hardware_ids;  // as the strings read, with their zeros
    Sizes input, output;
    Sizes features;  // the feature reports the driver answers or accepts, a subset of those present
};

// Five rows, models 3 to 7 in order. Each hardware-ID string is built with an explicit length,
// because the embedded zeros would otherwise end the literal at its first string.
const ProfileCase profile_cases[] = {
    {3, 258, 0x045E, 0x02EA, 0x0408,
     std::u16string(u"HID\\VID_045E&PID_02EA&IG_00\0HID\\VID_045E&PID_02FF&IG_00\0\0", 58), {{1, 16}}, {{3, 9}}, {}},
    {4, 283, 0x045E, 0x0B12, 0x0509,
     std::u16string(u"HID\\VID_045E&PID_0B12&IG_00\0HID\\VID_045E&PID_02FF&IG_00\0\0", 58), {{1, 17}}, {{3, 9}}, {}},
    {5, 507, 0x054C, 0x09CC, 0x0100, std::u16string(u"HID\\VID_054C&PID_09CC\0\0", 23), {{1, 64}}, {{5, 32}},
     {{0x02, 37}, {0x12, 16}, {0x14, 17}, {0xA3, 49}}},
    {6, 272, 0x054C, 0x0CE6, 0x0100, std::u16string(u"HID\\VID_054C&PID_0CE6\0\0", 23), {{1, 64}}, {{2, 48}},
     {{0x05, 41}, {0x08, 48}, {0x09, 20}, {0x20, 64}}},
    {7, 70, 0x057E, 0x2009, 0x0200, std::u16string(u"HID\\VID_057E&PID_2009\0\0", 23),
     {{0x21, 64}, {0x30, 64}, {0x81, 64}}, {{0x01, 64}, {0x10, 64}, {0x80, 64}}, {}},
};

TEST(ModelProfiles, IdentitiesAndDescriptorLayouts) {
    for (const auto& c : profile_cases) {
        SCOPED_TRACE("model " + std::to_string(c.model));
        // A null profile stops this model's checks with ASSERT, and the loop goes on to the next
        // model under its own trace.
        const ModelProfile* p = profile(c.model);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->model, c.model);
        EXPECT_EQ(p->descriptor.size(), c.descriptor_bytes);
        EXPECT_EQ(p->vendor_id, c.vendor);
        EXPECT_EQ(p->product_id, c.product);
        EXPECT_EQ(p->version, c.version);
        EXPECT_EQ(p->effects, 0);
        EXPECT_EQ(std::u16string(p->hardware_ids), c.hardware_ids);
        // The byte count is two bytes per UTF-16 code unit, so it follows the length given in the
        // table, trailing zeros included.
        EXPECT_EQ(p->hardware_ids_bytes(), c.hardware_ids.size() * 2);

        // parse_hid returns a result that is empty on failure, paired with an error text that is
        // printed when the assertion fails.
        auto [parsed, error] = parse_hid(p->descriptor);
        ASSERT_TRUE(parsed) << error;
        // Zero means every Collection item was closed by an End Collection.
        EXPECT_EQ(parsed->open_collections, 0);
        EXPECT_EQ(parsed->top_usage_page, 0x01);  // Generic Desktop
        EXPECT_EQ(parsed->top_usage, 0x05u);      // Game Pad
        EXPECT_TRUE(parsed->odd_bits.empty());
        EXPECT_EQ(reports(*parsed, Main::input), c.input);
        EXPECT_EQ(reports(*parsed, Main::output), c.output);
        const auto features = reports(*parsed, Main::feature);
        // An empty table entry demands that the descriptor declares no feature report at all;
        // otherwise only the listed IDs are checked, by presence and size.
        if (c.features.empty()) {
            EXPECT_TRUE(features.empty());
        }
        for (const auto& [id, size] : c.features) {
            ASSERT_TRUE(features.count(id)) << "feature " << int(id);
            EXPECT_EQ(features.at(id), size) << "feature " << int(id);
        }
    }
}

// Looks up fields by report type, report ID, usage page and usage. Page 0x01 is Generic Desktop,
// 0x02 is Simulation, 0x09 is Button, 0x0C is Consumer and 0x0F is Physical Interface.
TEST(ModelProfiles, XboxFieldsAreThoseTheReportBuilderFills) {
    for (std::uint16_t model : {3, 4}) {
        SCOPED_TRACE("model " + std::to_string(model));
        auto [d, error] = parse_hid(profile(model)->descriptor);
        ASSERT_TRUE(d) << error;
        for (std::uint32_t axis : {0x30u, 0x31u, 0x32u, 0x35u}) {  // X, Y, Z, Rz
            auto f = field_with(*d, Main::input, 1, 0x01, axis);
            ASSERT_TRUE(f) << axis;
            EXPECT_EQ(f->report_size, 16u);
            EXPECT_EQ(f->logical_minimum, 0);
            EXPECT_EQ(f->logical_maximum, 65535);
        }
        for (std::uint32_t pedal : {0xC5u, 0xC4u}) {  // brake, accelerator
            auto f = field_with(*d, Main::input, 1, 0x02, pedal);
            ASSERT_TRUE(f) << pedal;
            EXPECT_EQ(f->report_size, 10u);
            EXPECT_EQ(f->logical_maximum, 1023);
        }
        auto hat = field_with(*d, Main::input, 1, 0x01, 0x39);
        ASSERT_TRUE(hat);
        EXPECT_EQ(hat->report_size, 4u);
        EXPECT_EQ(hat->logical_minimum, 1);
        EXPECT_EQ(hat->logical_maximum, 8);
        EXPECT_TRUE(hat->flags & 0x40);  // null state: 0 is centred
        // Button usage 15 must exist, and the check at 98 that usage 16 does not pins the button
        // count at exactly fifteen.
        auto buttons = field_with(*d, Main::input, 1, 0x09, 15);
        ASSERT_TRUE(buttons);
        EXPECT_EQ(buttons->bits(), 15u);
        EXPECT_FALSE(field_with(*d, Main::input, 1, 0x09, 16));
        auto share = field_with(*d, Main::input, 1, 0x0C, 0xB2);  // Consumer: Record
        // The Record usage is present in model 4's input report and absent from model 3's.
        EXPECT_EQ(share.has_value(), model == 4);
        if (share) {
            EXPECT_EQ(share->bits(), 1u);
        }
        auto enable = field_with(*d, Main::output, 3, 0x0F, 0x97);  // DC Enable Actuators
        ASSERT_TRUE(enable);
        EXPECT_EQ(enable->report_size, 4u);
        auto magnitudes = field_with(*d, Main::output, 3, 0x0F, 0x70);
        ASSERT_TRUE(magnitudes);
        EXPECT_EQ(magnitudes->report_count, 4u);
        EXPECT_EQ(magnitudes->logical_maximum, 100);
    }
}

// 0x7C sets bits 2 to 6, five bits for the five models 3 to 7, so model n maps to bit n-1.
TEST(ModelProfiles, OnlyModelsThreeToSevenHaveProfiles) {
    for (std::uint16_t model : {0, 1, 2, 8, 0xFFFF}) EXPECT_EQ(profile(model), nullptr) << model;
    EXPECT_EQ(supported_model_mask(), 0x7Cu);
}

}  // namespace

namespace {

TEST(HidDescriptorReader, RefusesMalformedDescriptors) {
    const std::vector<std::uint8_t> cut{0x05, 0x01, 0x27, 0xFF, 0xFF};           // a 4-byte item cut short
    const std::vector<std::uint8_t> unbalanced{0x05, 0x01, 0x09, 0x05, 0xC0};  // end without a collection
    // Only the parse result is checked; it must be empty whatever the error text says.
    EXPECT_FALSE(driver_test::parse_hid(cut).first);
    EXPECT_FALSE(driver_test::parse_hid(unbalanced).first);
}

}  // namespace
