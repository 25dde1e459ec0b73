/*
 * Quiets the connected Wi-Fi interfaces through a WLAN object. It opens a client handle, lists the
 * interfaces, and for each connected one turns background scans off and media streaming mode on,
 * logging which of the two settings took. The handle then lives on inside the returned QuietWifi,
 * whose destructor closes it. Each failure after the handle is open closes it before returning
 * none.
 */
#include "stream/windows/wifi.hpp"

#include <array>

#include "stream/log.hpp"

namespace ombrafell_stream::windows::wifi {
namespace {

constexpr const char* target = "ombrafell_stream::windows::wifi";
constexpr std::uint32_t client_version = 2;

// A 4-byte BOOL.
std::array<std::uint8_t, 4> boolean(bool value) { return {static_cast<std::uint8_t>(value ? 1 : 0), 0, 0, 0}; }

}  // namespace

// Uses the system's WLAN service.
std::optional<QuietWifi> QuietWifi::start() { return start(stand_in::system_wlan()); }

std::optional<QuietWifi> QuietWifi::start(std::shared_ptr<stand_in::Wlan> wlan) {
    stand_in::WlanHandle handle = 0;
    if (wlan->open_handle(client_version, handle) != stand_in::ERROR_SUCCESS) return std::nullopt;
    std::optional<std::vector<stand_in::WlanInterfaceInfo>> list;
    if (wlan->enum_interfaces(handle, list) != stand_in::ERROR_SUCCESS || !list) {
        (void)wlan->close_handle(handle);
        return std::nullopt;
    }
    // Counts connected interfaces whether or not either setting succeeded.
    std::size_t counted = 0;
    for (const auto& interface : *list) {
        if (interface.state != stand_in::wlan_interface_state_connected) continue;
        auto off = boolean(false);
        auto on = boolean(true);
        // Neither setting's result decides anything; both are only logged.
        bool scans_off = wlan->set_interface(handle, interface.guid, stand_in::wlan_intf_opcode_background_scan_enabled,
                                             off) == stand_in::ERROR_SUCCESS;
        bool streaming_mode =
            wlan->set_interface(handle, interface.guid, stand_in::wlan_intf_opcode_media_streaming_mode, on) ==
            stand_in::ERROR_SUCCESS;
        logging::info(target, "Wi-Fi kept steady for the stream",
                      {logging::field("scans_off", scans_off), logging::field("streaming_mode", streaming_mode)});
        ++counted;
    }
    list.reset();  // the list's memory goes back here
    // With no connected interface, nothing holds the settings, so the handle is closed and none
    // returned.
    if (counted == 0) {
        (void)wlan->close_handle(handle);
        return std::nullopt;
    }
    return QuietWifi(std::move(wlan), handle);
}

QuietWifi::~QuietWifi() {
    // A moved-from object has handle 0 from the move constructor's exchange, so only the last
    // owner closes it.
    if (wlan_ && handle_ != 0) (void)wlan_->close_handle(handle_);
}

}  // namespace ombrafell_stream::windows::wifi
