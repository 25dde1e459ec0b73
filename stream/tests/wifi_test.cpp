#include <gtest/gtest.h>

#include <memory>

#include "stream/log.hpp"
#include "stream/windows/wifi.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;
using stand_in::RecordedWlan;
using stand_in::WlanCall;

const Guid first{0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const Guid second{0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
const Guid third{0x33333333, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};

// Keeps only the set calls, in the order they were recorded, so the tests can index them without
// counting the open, listing and close calls around them.
std::vector<WlanCall> sets(const RecordedWlan& wlan) {
    std::vector<WlanCall> out;
    for (const auto& call : wlan.calls()) {
        if (call.kind == WlanCall::Kind::set) out.push_back(call);
    }
    return out;
}

// The third interface is disconnected, so it gets no set calls, and second's calls follow first's
// even though third sits between them in the list.
TEST(WifiQuiet, TwoConnectedInterfacesAreBothQuietedUnderOneHandle) {
    logging::Capture capture;
    RecordedWlan::Script script;
    script.interfaces = {{first, stand_in::wlan_interface_state_connected},
                         {third, stand_in::wlan_interface_state_disconnected},
                         {second, stand_in::wlan_interface_state_connected}};
    auto wlan = std::make_shared<RecordedWlan>(script);
    {
        auto quiet = wifi::QuietWifi::start(wlan);
        ASSERT_TRUE(quiet.has_value());
        EXPECT_EQ(wlan->open_handles(), 1u);
        EXPECT_EQ(wlan->calls().front().client_version, 2u);

        auto calls = sets(*wlan);
        // Two connected interfaces with two set calls each makes four.
        ASSERT_EQ(calls.size(), 4u);
        // The first call of each pair writes four zero bytes and the second writes 1 in the first
        // byte, as the checks on first's pair below show.
        const std::vector<std::uint8_t> off{0, 0, 0, 0}, on{1, 0, 0, 0};
        EXPECT_EQ(calls[0].interface, first);
        EXPECT_EQ(calls[0].opcode, 2u);
        EXPECT_EQ(calls[0].data, off);
        EXPECT_EQ(calls[1].interface, first);
        EXPECT_EQ(calls[1].opcode, 3u);
        EXPECT_EQ(calls[1].data, on);
        EXPECT_EQ(calls[2].interface, second);
        EXPECT_EQ(calls[3].interface, second);

        // One record for each quieted interface, so two here.
        auto logged = capture.find("Wi-Fi kept steady for the stream");
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[0].target, "ombrafell_stream::windows::wifi");
        EXPECT_EQ(logged[0].level, logging::Level::info);
        EXPECT_EQ(logged[0].field("scans_off"), "true");
        EXPECT_EQ(logged[0].field("streaming_mode"), "true");
    }
    // Leaving the scope drops the QuietWifi, which must close its single handle; the close is the
    // last recorded call.
    EXPECT_EQ(wlan->open_handles(), 0u) << "dropping it closes the handle";
    EXPECT_EQ(wlan->calls().back().kind, WlanCall::Kind::close);
}

TEST(WifiQuiet, RejectedStreamingModeStillCountsTheInterface) {
    logging::Capture capture;
    RecordedWlan::Script script;
    script.interfaces = {{first, stand_in::wlan_interface_state_connected}};
    // Only the streaming-mode set fails here, and the scans set still succeeds, so start still
    // returns a value and logs streaming_mode false next to scans_off true.
    script.set_results[{first, stand_in::wlan_intf_opcode_media_streaming_mode}] = stand_in::ERROR_NOT_SUPPORTED;
    auto wlan = std::make_shared<RecordedWlan>(script);
    auto quiet = wifi::QuietWifi::start(wlan);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(wlan->open_handles(), 1u);
    auto logged = capture.find("Wi-Fi kept steady for the stream");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("scans_off"), "true");
    EXPECT_EQ(logged[0].field("streaming_mode"), "false");
}

TEST(WifiQuiet, NothingToQuietGivesNoneAndClosesTheHandle) {
    struct Case {
        const char* what;
        RecordedWlan::Script script;
        // The number of close calls expected, which is 1 whenever the open succeeded and 0 when it
        // failed.
        std::size_t opened;
    };
    RecordedWlan::Script ethernet;
    ethernet.interfaces = {{first, stand_in::wlan_interface_state_disconnected},
                           {second, stand_in::wlan_interface_state_not_ready}};
    RecordedWlan::Script no_service;
    no_service.open_result = stand_in::ERROR_SERVICE_NOT_ACTIVE;
    RecordedWlan::Script enum_fails;
    enum_fails.enum_result = stand_in::ERROR_INVALID_PARAMETER;
    enum_fails.interfaces = {{first, stand_in::wlan_interface_state_connected}};
    RecordedWlan::Script null_list;
    null_list.null_list = true;
    const Case cases[] = {
        {"Wi-Fi adapter not connected", ethernet, 1},
        {"no WLAN service", no_service, 0},
        {"listing fails", enum_fails, 1},
        {"null list", null_list, 1},
        {"no adapter", RecordedWlan::Script{}, 1},
    };
    for (const auto& c : cases) {
        logging::Capture capture;
        auto wlan = std::make_shared<RecordedWlan>(c.script);
        EXPECT_FALSE(wifi::QuietWifi::start(wlan).has_value()) << c.what;
        // A result of none must be silent: no log record at all and no set calls.
        EXPECT_TRUE(capture.records().empty()) << c.what;
        EXPECT_TRUE(sets(*wlan).empty()) << c.what;
        EXPECT_EQ(wlan->open_handles(), 0u) << c.what;
        std::size_t closes = 0;
        for (const auto& call : wlan->calls()) closes += call.kind == WlanCall::Kind::close;
        EXPECT_EQ(closes, c.opened) << c.what;
    }
}

// Calls start with no argument, so it runs against the machine's own WLAN service; on a host with
// no connected Wi-Fi it must give none.
TEST(WifiQuiet, ThisSystemHasNoWifiToQuiet) { EXPECT_FALSE(wifi::QuietWifi::start().has_value()); }

}  // namespace
