// Notices to the user of a host: a small popup in the bottom right corner when a guest
// starts playing or asks to join, the join watcher that sees guests arrive, and the shell's
// setup hook that starts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/ui/shell/backends.hpp"
#include "apps/ui/shell/shell.hpp"

namespace ombrafell_app::notify {

struct Notice {
    std::string title;
    std::string body;
};

// {"title", "body"}.
std::string json_text(const Notice& notice);

// Raised by one for every notice shown; the popup closes only for the latest notice.
extern std::atomic<std::uint64_t> SHOWN;

inline constexpr double notice_width = 400;
inline constexpr double notice_height = 120;
inline constexpr double notice_margin = 20;

// A monitor's full area in physical pixels and its scale factor.
struct PhysicalMonitor {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
};

struct Point {
    double x = 0;
    double y = 0;
};

// The shell gives a monitor's area in logical pixels with an integer scale.
PhysicalMonitor physical(const shell::Monitor& logical);
// The popup's top-left corner in logical pixels: 20 from the right and bottom edges of the
// monitor, or (20, 20) without one.
Point notice_position(const std::optional<PhysicalMonitor>& monitor);

// Shows the notice in the popup, opening it or replacing the open one's texts through the
// event "notice"; the popup closes 6 s after the latest notice. Never blocks for long.
void show(const std::shared_ptr<shell::Shell>& app, const Notice& notice);
// The notice for a guest waiting for approval, and the user's attention on the main window.
void asking(const std::shared_ptr<shell::Shell>& app, std::string_view name);
// Starts the thread "join-notices", which polls the host status every second and shows a
// notice for each guest that starts playing; returns at once.
void watch_joins(std::shared_ptr<shell::Shell> app, backends::Source backends);

// The shell's setup hook, run once at start-up.
void setup(std::shared_ptr<shell::Shell> app, backends::Source backends);

}  // namespace ombrafell_app::notify
