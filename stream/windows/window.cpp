#include "stream/windows/window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "stream/windows/stand_in/power.hpp"
#include "stream/windows/stand_in/xcb_window.hpp"

namespace ombrafell_stream::windows::window {

Result<WakeEvent> WakeEvent::create() {
    // The counter starts at 0, so the flag starts lowered; non-blocking makes a read of a lowered
    // flag fail instead of sleeping.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error::from_errno(errno).context("creating an event");
    return WakeEvent(fd);
}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

WakeEvent::WakeEvent(WakeEvent&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WakeEvent& WakeEvent::operator=(WakeEvent&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Status WakeEvent::set() const {
    const std::uint64_t one = 1;
    // Each write adds 1 to the counter, so several sets before a take add up: three sets give 3,
    // and one read returns 3 and resets to 0, leaving one wake-up.
    if (::write(fd_, &one, sizeof one) == sizeof one) return {};
    // A counter at its limit is still raised.
    if (errno == EAGAIN) return {};
    return Error::from_errno(errno);
}

bool WakeEvent::take() const {
    std::uint64_t count = 0;
    // A read returns the whole count and zeroes it; at 0 the non-blocking read fails, giving
    // false.
    return ::read(fd_, &count, sizeof count) == sizeof count;
}

bool WakeEvent::wait(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    // A negative limit becomes a negative timeout, which poll treats as no limit; Window::wait
    // clamps it to 0 instead.
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    // On timeout or a poll error the flag is left as it is.
    if (ready <= 0) return false;
    return take();
}

}  // namespace ombrafell_stream::windows::window

namespace ombrafell_stream::windows::window {
namespace {

// The virtual keys of the two shortcuts: the keys that give Q and X in the keyboard's layout,
// wherever they sit.
constexpr std::uint32_t VK_Q = 'Q';
constexpr std::uint32_t VK_X = 'X';

}  // namespace

// Takes the same mutex as take_input, since the two may run on different threads.
void push(input::WindowInput record) {
    std::lock_guard lock(INPUT.lock);
    INPUT.records.push_back(record);
}

// Only records state for the render loop; the window is never changed from here.
void window_proc(const stand_in::WindowMessage& m) {
    using Kind = stand_in::WindowMessage::Kind;
    switch (m.kind) {
        case Kind::destroyed: CLOSED = true; break;
        case Kind::sized: RESIZED = true; break;
        case Kind::focus_lost: push(input::WindowFocusLost{}); break;
        case Kind::key_down:
            // The two shortcuts stay with the guest; every other key, system keys included,
            // goes to the host.
            if (m.ctrl && m.alt && m.shift && m.virtual_key == VK_Q) {
                // Ctrl+Alt+Shift+Q: the key-down goes to no one.
                CLOSED = true;
            } else if (m.ctrl && m.alt && m.shift && m.virtual_key == VK_X) {
                TOGGLE_FULLSCREEN = true;
            } else {
                // The host gets the scan code and extended flag, not the virtual key, so layout
                // does not change what it sees.
                push(input::WindowKey{m.extended, true, m.scan});
            }
            break;
        // Releases are forwarded unfiltered, so after a shortcut the host gets a key-up for Q or X
        // with no matching key-down.
        case Kind::key_up: push(input::WindowKey{m.extended, false, m.scan}); break;
        case Kind::pointer_moved: push(input::WindowPointer{m.x, m.y}); break;
        case Kind::button: push(input::WindowButton{m.button, m.pressed}); break;
        case Kind::wheel: push(input::WindowWheel{m.horizontal, m.delta}); break;
    }
}

// Each field is checked on its own and keeps its default when out of range. For example, 100 ×
// 1440 at 0 Hz gives 1920 × 1440 at 60 Hz. The upper bounds fit in 16 bits, so the casts cannot
// wrap.
ScreenMode screen_mode(const std::optional<stand_in::DisplayMode>& mode) {
    if (!mode) return {};
    ScreenMode out;
    if (mode->width >= 320 && mode->width <= 15360) out.width = static_cast<std::uint16_t>(mode->width);
    if (mode->height >= 240 && mode->height <= 8640) out.height = static_cast<std::uint16_t>(mode->height);
    if (mode->refresh >= 24 && mode->refresh <= 500) out.refresh = mode->refresh;
    return out;
}

ScreenMode main_screen() { return screen_mode(stand_in::primary_display_mode()); }

Window::Window(std::unique_ptr<stand_in::XcbWindow> window) : window_(std::move(window)) {}
Window::~Window() = default;
Window::Window(Window&&) noexcept = default;
Window& Window::operator=(Window&&) noexcept = default;

Result<Window> Window::open(std::string_view title, std::uint32_t width, std::uint32_t height) {
    auto window = stand_in::XcbWindow::open(CLASS_NAME, title, width, height);
    if (!window) return std::move(window).error().context("creating the window");
    return Window(std::move(*window));
}

// The flag is read and lowered in one step, so a press during the switch waits for the next pass;
// the switch's status is dropped.
bool Window::pump() {
    for (const auto& message : window_->take_messages()) window_proc(message);
    if (TOGGLE_FULLSCREEN.exchange(false)) (void)toggle_fullscreen();
    return !CLOSED;
}

// Swaps in an empty vector under the lock; records pushed afterwards wait for the next call.
std::vector<input::WindowInput> Window::take_input() {
    std::lock_guard lock(INPUT.lock);
    return std::exchange(INPUT.records, {});
}

// The rectangle is saved before going full screen so the return can restore it, with borders.
// fullscreen_ flips even when place fails.
Status Window::toggle_fullscreen() {
    if (!fullscreen_) {
        const auto rect = window_->window_rect().value_or(stand_in::Rect{});
        saved_left_ = rect.left;
        saved_top_ = rect.top;
        saved_right_ = rect.right;
        saved_bottom_ = rect.bottom;
        fullscreen_ = true;
        return window_->place(window_->nearest_monitor(), false);
    }
    fullscreen_ = false;
    return window_->place({saved_left_, saved_top_, saved_right_, saved_bottom_}, true);
}

std::pair<std::uint32_t, std::uint32_t> Window::size() {
    // A lost connection gives 1 × 1, and a zero side is raised to 1: {0, 720} gives {1, 720}.
    const auto size = window_->client_size().value_or(std::pair<std::uint32_t, std::uint32_t>{1, 1});
    return {std::max(size.first, 1u), std::max(size.second, 1u)};
}

// Events already read off the connection do not make its descriptor readable, so poll would sleep
// past them; return at once instead.
void Window::wait(const WakeEvent& event, std::chrono::milliseconds limit) {
    if (window_->has_messages()) return;
    pollfd fds[2] = {{event.fd(), POLLIN, 0}, {window_->fd(), POLLIN, 0}};
    // A negative limit is clamped to 0, so poll checks once and returns rather than waiting
    // forever.
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    // The event resets itself when a wait ends on it.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) event.take();
}

// The connection pointer is borrowed from the XcbWindow this Window owns.
Handles Window::handle() const { return {window_->connection(), window_->window()}; }

void Window::set_title(std::string_view text) { window_->set_title(text); }

// The continuous flag makes the request last beyond this call.
void Window::keep_awake() {
    stand_in::set_thread_execution_state(stand_in::ES_CONTINUOUS | stand_in::ES_DISPLAY_REQUIRED |
                                         stand_in::ES_SYSTEM_REQUIRED);
}

}  // namespace ombrafell_stream::windows::window
