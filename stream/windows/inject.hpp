// Turns guests' keyboard and mouse events into input on the host's desktop, one SendInput
// record per event, sent at once. Pointer positions arrive as 0..65535 over the captured
// screen and are placed on that screen within the virtual desktop that spans all monitors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "stream/input.hpp"
#include "stream/windows/stand_in/desktop_topology.hpp"
#include "stream/windows/stand_in/send_input.hpp"

namespace ombrafell_stream::windows::inject {

using stand_in::DesktopRect;
using stand_in::VirtualScreen;

// The record of a key, button or wheel event; none for pointer moves and pad events.
std::optional<stand_in::Input> record(const input::InputEvent& event);

// The absolute move to pixel (x, y) of `screen` (0..65535 over it, x = 0 its left column,
// 65535 its right one), given in 0..65535 over the virtual desktop. 64-bit arithmetic with
// truncating division; a virtual desktop narrower or lower than 3 pixels counts as 2.
stand_in::Input move_record(const DesktopRect& screen, const VirtualScreen& desktop, std::uint16_t x, std::uint16_t y);

class Injector {
public:
    // For screen index `screen` (the DXGI output index that capture uses) of this desktop.
    explicit Injector(std::uint32_t screen);
    Injector(std::uint32_t screen, std::shared_ptr<stand_in::SendInput> send_input,
             std::shared_ptr<stand_in::DesktopTopology> topology);

    // One SendInput call with one record; pad events are ignored. Never fails: a refusal is
    // logged at debug level, and a move is dropped while the screen cannot be found.
    void inject(const input::InputEvent& event);

private:
    // The captured screen's rectangle, looked up when none is held or when the desktop's
    // metrics differ from those it was found with.
    std::optional<DesktopRect> screen_rect(const VirtualScreen& metrics);
    void send(const stand_in::Input& record);

    std::uint32_t screen_;
    std::shared_ptr<stand_in::SendInput> send_input_;
    std::shared_ptr<stand_in::DesktopTopology> topology_;

    std::mutex desktop_mutex_;
    std::optional<DesktopRect> desktop_;
    VirtualScreen found_with_;
};

}  // namespace ombrafell_stream::windows::inject
