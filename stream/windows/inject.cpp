/*
 * Turns guest input events into Windows SendInput records and sends each one as it arrives. Key,
 * button and wheel events map directly to a record through record(). A pointer move needs the
 * captured screen's pixel rectangle, which Injector::screen_rect finds in the desktop topology and
 * keeps under a mutex until the virtual desktop's metrics change. move_record then places the
 * position on that rectangle, and send hands over one record per call.
 */
#include "stream/windows/inject.hpp"

#include <type_traits>

#include "stream/log.hpp"

namespace ombrafell_stream::windows::inject {
namespace {

// Log target for the debug message that send writes when Windows refuses a record.
constexpr const char* target = "ombrafell_stream::windows::inject";

using namespace stand_in;

// The record starts from a value-initialized MouseInput, so dx, dy and any fields not set here
// stay zero; only the flags and mouse_data are filled in.
Input mouse(std::uint32_t flags, std::uint32_t data = 0) {
    Input in;
    in.type = INPUT_MOUSE;
    in.mi = MouseInput{};
    in.mi.flags = flags;
    in.mi.mouse_data = data;
    return in;
}

Input button(const input::MouseButtonEvent& e) {
    switch (e.button) {
        case input::MouseButton::left: return mouse(e.down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
        case input::MouseButton::right: return mouse(e.down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP);
        case input::MouseButton::middle: return mouse(e.down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP);
        // Both extra buttons share the XDOWN/XUP flags and differ only in mouse_data: XBUTTON1 for
        // back, XBUTTON2 for forward.
        case input::MouseButton::back: return mouse(e.down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP, XBUTTON1);
        case input::MouseButton::forward: return mouse(e.down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP, XBUTTON2);
    }
    // A button value outside the listed cases yields a mouse record with no flags.
    return mouse(0);
}

}  // namespace

std::optional<Input> record(const input::InputEvent& event) {
    if (const auto* key = std::get_if<input::KeyEvent>(&event)) {
        Input in;
        in.type = INPUT_KEYBOARD;
        in.ki = KeyboardInput{};
        in.ki.scan = key->scan;
        // The key is always sent by scan code. For example, releasing an extended key gives
        // SCANCODE | EXTENDEDKEY | KEYUP, and pressing a plain key gives SCANCODE alone.
        in.ki.flags =
            KEYEVENTF_SCANCODE | (key->extended ? KEYEVENTF_EXTENDEDKEY : 0) | (key->down ? 0 : KEYEVENTF_KEYUP);
        return in;
    }
    if (const auto* b = std::get_if<input::MouseButtonEvent>(&event)) return button(*b);
    if (const auto* wheel = std::get_if<input::WheelEvent>(&event)) {
        // Sign-extended to 32 bits, not scaled.
        auto data = static_cast<std::uint32_t>(static_cast<std::int32_t>(wheel->delta));
        return mouse(wheel->horizontal ? MOUSEEVENTF_HWHEEL : MOUSEEVENTF_WHEEL, data);
    }
    // Moves, pad events and any other variant give no record; Injector::inject handles moves
    // before it calls this.
    return std::nullopt;
}

Input move_record(const DesktopRect& screen, const VirtualScreen& desktop, std::uint16_t x, std::uint16_t y) {
    // Clamping to at least 2 keeps vw - 1 at 1 or more, so the divisions below never divide by
    // zero.
    const std::int64_t vw = desktop.width < 3 ? 2 : desktop.width;
    const std::int64_t vh = desktop.height < 3 ? 2 : desktop.height;
    const std::int64_t left = screen.left, top = screen.top;
    // right and bottom are exclusive, so right - left - 1 is the offset of the last column. With
    // left 1920 and right 3840, x = 65535 gives px 3839 and x = 0 gives px 1920.
    const std::int64_t px = left + ((std::int64_t{screen.right} - left - 1) * x) / 65535;
    const std::int64_t py = top + ((std::int64_t{screen.bottom} - top - 1) * y) / 65535;
    // This rescales the pixel's offset from the virtual desktop's origin to 0..65535 over width -
    // 1. With the desktop at x 0 and 3840 wide, px 3839 gives 65535 and px 1920 gives 1920 * 65535
    // / 3839 = 32776.
    const std::int64_t dx = ((px - desktop.x) * 65535) / (vw - 1);
    const std::int64_t dy = ((py - desktop.y) * 65535) / (vh - 1);
    // VIRTUALDESK makes the absolute coordinates cover the whole virtual desktop instead of only
    // the primary monitor.
    Input in = mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
    in.mi.dx = static_cast<std::int32_t>(dx);
    in.mi.dy = static_cast<std::int32_t>(dy);
    return in;
}

// Uses the system's SendInput and desktop topology; the other constructor lets both be supplied.
Injector::Injector(std::uint32_t screen)
    : Injector(screen, stand_in::system_send_input(), stand_in::system_desktop_topology()) {}

Injector::Injector(std::uint32_t screen, std::shared_ptr<stand_in::SendInput> send_input,
                   std::shared_ptr<stand_in::DesktopTopology> topology)
    : screen_(screen), send_input_(std::move(send_input)), topology_(std::move(topology)) {}

void Injector::inject(const input::InputEvent& event) {
    if (const auto* move = std::get_if<input::MouseMoveEvent>(&event)) {
        // The metrics are read fresh on every move so that screen_rect can tell when the cached
        // rectangle has gone stale.
        auto metrics = topology_->virtual_screen();
        auto rect = screen_rect(metrics);
        // While the screen cannot be found, the move is dropped without any message.
        if (!rect) return;
        send(move_record(*rect, metrics, move->x, move->y));
        return;
    }
    if (auto in = record(event)) send(*in);
}

std::optional<DesktopRect> Injector::screen_rect(const VirtualScreen& metrics) {
    std::lock_guard lock(desktop_mutex_);
    // Held until the virtual desktop's metrics change, as they do when a game changes the
    // display mode: then the screen may have moved or changed size, and is looked up again.
    if (desktop_ && found_with_ == metrics) return desktop_;
    // Cleared first, so that a failed lookup leaves nothing held and the next move tries again.
    desktop_.reset();
    auto adapters = topology_->adapters();
    // When the adapter list cannot be read, this returns none and nothing is cached.
    if (!adapters) return std::nullopt;
    for (const auto& adapter : *adapters) {
        // screen_ indexes an adapter's own output list. Adapters with too few outputs are skipped,
        // and the first one that has that index is used.
        if (screen_ >= adapter.outputs.size()) continue;
        // The first adapter that has the output decides, even when its description fails.
        if (adapter.outputs[screen_]) {
            desktop_ = adapter.outputs[screen_];
            // The metrics are recorded only on success, so a miss is retried on every call.
            found_with_ = metrics;
        }
        break;
    }
    return desktop_;
}

void Injector::send(const stand_in::Input& in) {
    // A return of 0 means no record was inserted; the event is not retried.
    if (send_input_->send_input(1, &in, static_cast<int>(sizeof(stand_in::Input))) == 0) {
        logging::debug(target, "Windows refused injected input (a secure desktop may be in front)");
    }
}

}  // namespace ombrafell_stream::windows::inject
