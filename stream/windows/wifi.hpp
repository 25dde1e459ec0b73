// Keeps connected Wi-Fi interfaces steady while a stream runs: background scans off and
// media streaming mode on, for as long as the WLAN client handle that asked stays open.
#pragma once

#include <memory>
#include <optional>

#include "stream/windows/stand_in/wlan.hpp"

namespace ombrafell_stream::windows::wifi {

class QuietWifi {
public:
    // Quiets every connected interface; none when no interface was changed or the WLAN
    // service cannot be used. Never fails.
    static std::optional<QuietWifi> start();
    static std::optional<QuietWifi> start(std::shared_ptr<stand_in::Wlan> wlan);

    QuietWifi(QuietWifi&& other) noexcept : wlan_(std::move(other.wlan_)), handle_(std::exchange(other.handle_, 0)) {}
    QuietWifi& operator=(QuietWifi&&) = delete;
    QuietWifi(const QuietWifi&) = delete;
    QuietWifi& operator=(const QuietWifi&) = delete;
    // Closes the handle, which puts the interfaces back to normal.
    ~QuietWifi();

private:
    QuietWifi(std::shared_ptr<stand_in::Wlan> wlan, stand_in::WlanHandle handle)
        : wlan_(std::move(wlan)), handle_(handle) {}

    std::shared_ptr<stand_in::Wlan> wlan_;
    stand_in::WlanHandle handle_ = 0;
};

}  // namespace ombrafell_stream::windows::wifi
