/*
 * Tests the virtual gamepad driver client against a scripted driver double, which records every
 * request and keeps the pads the client creates. Request records are checked byte for byte: a
 * little-endian length, then the protocol number 2, then little-endian fields. `Driver::open`
 * lists the devices, opens the first one and queries it. Any failure in that sequence must leave
 * no handle open. After a successful open, `create`, `submit`, `destroy` and `poll_rumble` each
 * send one control request on that handle, and the handle closes when the driver is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "stream/tests/support/pad_driver_double.hpp"
#include "stream/windows/gamepad.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows::gamepad;
using Bytes = std::vector<std::uint8_t>;
using ombrafell_test::PadDriverDouble;

const std::u16string first_path = u"\\\\?\\ROOT#HIDCLASS#0000#{27debbf5-1d1e-4e9c-906d-d104b1418b2b}";
const std::u16string second_path = u"\\\\?\\ROOT#HIDCLASS#0001#{27debbf5-1d1e-4e9c-906d-d104b1418b2b}";

// A double that lists only the first path and otherwise keeps its default replies, which the
// successful opens below show to be an accepted protocol range and models 0x7C.
std::shared_ptr<PadDriverDouble> installed() {
    auto driver = std::make_shared<PadDriverDouble>();
    driver->set_devices({first_path});
    return driver;
}

TEST(GamepadClientRecords, RequestsAreByteExact) {
    struct Case {
        const char* what;
        Bytes built;
        Bytes expected;
    };
    // Fields run buttons, lx, ly, rx, ry, lt, rt, matching the byte comments below. For example,
    // -2 as a 16-bit little-endian value is FE FF and -32768 is 00 80.
    input::PadState state{0x0000F00Fu, -2, 32767, -32768, 1, 255, 7};
    const Bytes state_bytes{
        0x1C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // header
        0x01, 0x00, 0x00, 0x00,                          // slot
        0x0F, 0xF0, 0x00, 0x00,                          // buttons
        0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00,  // lx, ly, rx, ry
        0xFF, 0x07, 0x00, 0x00,                          // lt, rt, reserved
    };
    // Each record's first four bytes are its total length: 8 for the header and the query, 12 with
    // a slot, 16 with a slot and model, and 28 for a state.
    const Case cases[] = {
        {"header", header(0x01020304), {0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00}},
        {"query", query_request(), {0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"create slot 3 DualSense",
         create_request(3, static_cast<std::uint16_t>(PadModel::DualSense)),
         {0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00}},
        {"slot 15", slot_request(15), {0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00}},
        {"state slot 1", state_request(1, state), state_bytes},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(GamepadClientRecords, ControlCodes) {
    // These values are pinned exactly and step by 4 from one request to the next.
    EXPECT_EQ(IOCTL_PAD_QUERY, 0x22E000u);
    EXPECT_EQ(IOCTL_PAD_CREATE, 0x22E004u);
    EXPECT_EQ(IOCTL_PAD_DESTROY, 0x22E008u);
    EXPECT_EQ(IOCTL_PAD_SUBMIT, 0x22E00Cu);
    EXPECT_EQ(IOCTL_PAD_POLL_OUTPUT, 0x22E010u);
    EXPECT_EQ(IOCTL_PAD_SET_TOUCH, 0x22E014u);
    EXPECT_EQ(IOCTL_PAD_SET_MOTION, 0x22E018u);
    EXPECT_EQ(IOCTL_PAD_SET_BATTERY, 0x22E01Cu);
    // The interface GUID renders in upper case inside braces.
    EXPECT_EQ(windows::to_string(PadInterfaceGuid), "{27DEBBF5-1D1E-4E9C-906D-D104B1418B2B}");
}

TEST(GamepadClient, EachRequestReachesTheDriverAsItsRecord) {
    auto double_ = installed();
    auto driver = Driver::open(double_);
    ASSERT_TRUE(driver) << driver.error().to_string();
    EXPECT_EQ(driver->models(), 0x7Cu);

    // Or-ing the two button flags must reach the driver as 0x1004.
    input::PadState state{input::buttons::a | input::buttons::dpad_left, 100, -100, 32767, -32768, 10, 200};
    ASSERT_TRUE(driver->create(3, 6));
    ASSERT_TRUE(driver->submit(3, state));
    auto pads = double_->pads();
    ASSERT_EQ(pads.count(3), 1u);
    EXPECT_EQ(pads[3].model, 6);
    ASSERT_EQ(pads[3].states.size(), 1u);
    EXPECT_EQ(pads[3].states[0], (PadDriverDouble::State{0x1004, 100, -100, 32767, -32768, 10, 200}));
    ASSERT_TRUE(driver->destroy(3));
    EXPECT_TRUE(double_->pads().empty());

    // Open sends the query first, with a 28-byte reply buffer, and create expects no reply.
    // Destroy carries only the slot, so its input equals `slot_request(3)`.
    auto requests = double_->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].code, 0x22E000u);
    EXPECT_EQ(requests[0].output_size, 28u);
    EXPECT_EQ(requests[1].code, 0x22E004u);
    EXPECT_EQ(requests[1].output_size, 0u);
    EXPECT_EQ(requests[2].code, 0x22E00Cu);
    EXPECT_EQ(requests[3].code, 0x22E008u);
    EXPECT_EQ(requests[3].input, (Bytes{0x0C, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0}));
}

TEST(GamepadClient, OpensTheFirstListedDevice) {
    auto double_ = std::make_shared<PadDriverDouble>();
    double_->set_devices({first_path, second_path});
    auto driver = Driver::open(double_);
    ASSERT_TRUE(driver) << driver.error().to_string();
    // Only the first listed path is opened, even when two devices are present.
    EXPECT_EQ(double_->opened_paths(), std::vector<std::u16string>{first_path});
}

TEST(GamepadClient, OpenFailures) {
    struct Case {
        const char* what;
        std::function<void(PadDriverDouble&)> script;
        std::string message;
        std::size_t opens;  // attempts to open the device
    };
    const std::string not_installed = not_installed_message;
    // Failures while listing devices all read as "not installed" and never attempt an open.
    // Failures after the open include the system's error text and number. A protocol mismatch
    // names the range the driver replied with.
    const Case cases[] = {
        {"no device present", [](PadDriverDouble& d) { d.set_devices({}); }, not_installed, 0},
        {"size lookup fails", [](PadDriverDouble& d) { d.set_list_results(windows::stand_in::CR_FAILURE, 0); },
         not_installed, 0},
        {"list fails", [](PadDriverDouble& d) { d.set_list_results(0, windows::stand_in::CR_FAILURE); }, not_installed,
         0},
        {"list without a NUL", [](PadDriverDouble& d) { d.set_unterminated_list(true); }, not_installed, 0},
        {"open refused",
         [](PadDriverDouble& d) { d.set_open_error(std::make_error_code(std::errc::permission_denied)); },
         "opening the virtual gamepad driver: Permission denied (os error 13)", 1},
        {"query refused", [](PadDriverDouble& d) { d.fail(0x22E000); },
         "the virtual gamepad driver refused a request: Operation not permitted (os error 1)", 1},
        {"protocol 3-4", [](PadDriverDouble& d) { d.set_query_reply(3, 4, 0x7C); },
         "the virtual gamepad driver speaks protocol 3-4, not 2", 1},
        {"protocol 1-1", [](PadDriverDouble& d) { d.set_query_reply(1, 1, 0x7C); },
         "the virtual gamepad driver speaks protocol 1-1, not 2", 1},
    };
    for (const auto& c : cases) {
        auto double_ = installed();
        c.script(*double_);
        auto driver = Driver::open(double_);
        ASSERT_FALSE(driver) << c.what;
        EXPECT_EQ(driver.error().to_string(), c.message) << c.what;
        EXPECT_EQ(double_->opened_paths().size(), c.opens) << c.what;
        // Every path that fails after the device was opened must close the handle again.
        EXPECT_EQ(double_->open_handles(), 0u) << c.what << ": a failed open leaves no handle open";
    }
}

TEST(GamepadClient, AcceptsARangeThatIncludesTwo) {
    auto double_ = installed();
    // The reply's range 1 to 3 includes 2, so the open succeeds, and the models come from this
    // reply rather than the default.
    double_->set_query_reply(1, 3, 0x30);
    auto driver = Driver::open(double_);
    ASSERT_TRUE(driver) << driver.error().to_string();
    EXPECT_EQ(driver->models(), 0x30u);
}

TEST(GamepadClient, NotInstalledOnThisSystem) {
    // Without a double, the real system lookup runs, and the machine running the tests is expected
    // to have no such device.
    auto driver = Driver::open();
    ASSERT_FALSE(driver);
    EXPECT_EQ(driver.error().to_string(), not_installed_message);
}

TEST(GamepadClient, FailedRequestsKeepTheHandleUsable) {
    auto double_ = installed();
    auto driver = Driver::open(double_);
    ASSERT_TRUE(driver);
    // Fails create, submit and destroy, but not the query that open already made.
    for (auto code : {0x22E004u, 0x22E00Cu, 0x22E008u})
        double_->fail(code, std::make_error_code(std::errc::not_supported));

    auto created = driver->create(0, 4);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().chain().front(), "the virtual gamepad driver refused a request");
    EXPECT_TRUE(created.error().cause().has_value());
    EXPECT_FALSE(driver->submit(0, {}));
    EXPECT_FALSE(driver->destroy(0));
    // Refused requests do not close the handle.
    EXPECT_EQ(double_->open_handles(), 1u);

    double_->clear_failures();
    // Slot 0 can be created again, so the refused create left no pad behind.
    EXPECT_TRUE(driver->create(0, 4));
    EXPECT_TRUE(driver->submit(0, {}));
    EXPECT_TRUE(driver->destroy(0));
}

TEST(GamepadClient, PollReadsMotorsOfTheKindsThatCarryThem) {
    struct Case {
        std::uint16_t kind;
        Bytes payload;
        std::optional<Rumble> expected;
    };
    // Kinds 1, 3, 4 and 5 carry two little-endian 16-bit motors at the start of the payload (00 40
    // gives 0x4000), and any bytes after them are ignored. Kinds 0, 2 and 6 yield no rumble.
    const Case cases[] = {
        {4, {0x00, 0x40, 0x00, 0x80, 0x11, 0x11, 0x22, 0x22}, Rumble{0x4000, 0x8000}},
        {2, {0x00, 0x40, 0x00, 0x80}, std::nullopt},
        {5, Bytes(32, 0), Rumble{0, 0}},
        {3, {0x01, 0x00, 0xFF, 0xFF}, Rumble{1, 0xFFFF}},
        {1, {0x34, 0x12, 0x78, 0x56}, Rumble{0x1234, 0x5678}},
        {0, {0x34, 0x12, 0x78, 0x56}, std::nullopt},
        {6, {0x34, 0x12, 0x78, 0x56}, std::nullopt},
    };
    auto double_ = installed();
    auto driver = Driver::open(double_);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->create(2, 4));
    for (const auto& c : cases) {
        double_->push_output(2, c.kind, c.payload);
        EXPECT_EQ(driver->poll_rumble(2), c.expected) << "kind " << c.kind;
    }
    auto polls = double_->requests();
    EXPECT_EQ(polls.back().code, 0x22E010u);
    EXPECT_EQ(polls.back().output_size, 48u);
    // Each poll sends `slot_request(2)` and gives the driver a 48-byte reply buffer.
    EXPECT_EQ(polls.back().input, (Bytes{0x0C, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0}));

    // Nothing pending, or a failed request: no rumble and no error.
    EXPECT_EQ(driver->poll_rumble(2), std::nullopt);
    double_->push_output(2, 4, {0x00, 0x40, 0x00, 0x80});
    double_->fail(0x22E010);
    // Output is pending here, but the poll request itself is refused, and this still reads as no
    // rumble.
    EXPECT_EQ(driver->poll_rumble(2), std::nullopt);
}

TEST(GamepadClient, DestroyingTheDriverClosesItsHandleOnce) {
    auto double_ = installed();
    {
        auto driver = Driver::open(double_);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(driver->create(0, 4));
        // `take` moves the driver out of the result, and the moved-from result must not close the
        // handle a second time.
        Driver moved = std::move(driver).take();
        EXPECT_EQ(double_->open_handles(), 1u);
    }
    // Leaving the scope closes the handle exactly once, and the double then drops the pads created
    // on it.
    EXPECT_EQ(double_->open_handles(), 0u);
    EXPECT_TRUE(double_->pads().empty()) << "the driver unplugs the pads of a closed handle";
}

}  // namespace
