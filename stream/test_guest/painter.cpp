// Paints a moving picture over the whole screen of an X display: a host's screen with something
// going on, for the tests and the main job. After `--seconds` it paints one last picture and
// keeps it (the display must not reset when its last client leaves: start it with -noreset).
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/x_painter.hpp"

int main(int argc, char** argv) {
    std::string display;
    double seconds = 3;
    unsigned fps = 30;
    CLI::App app{"Paints a moving picture on an X display's screen, then a still one."};
    app.add_option("--display", display, "The X display (DISPLAY when not given)");
    app.add_option("--seconds", seconds, "How long the picture moves");
    app.add_option("--fps", fps, "Pictures per second while it moves");
    CLI11_PARSE(app, argc, argv);
    if (display.empty()) {
        const char* env = std::getenv("DISPLAY");
        display = env != nullptr ? env : "";
    }

    ombrafell_test::XPainter painter(display);
    if (!painter.ok()) {
        std::fprintf(stderr, "cannot open display %s\n", display.c_str());
        return 1;
    }
    int width = 0, height = 0;
    (void)painter.grab(width, height);
    if (width <= 0 || height <= 0) return 1;
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    const auto start = std::chrono::steady_clock::now();
    const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(fps, 1u));
    int t = 0;
    for (auto next = start; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);
         next += step) {
        painter.put(ombrafell_test::moving_desktop(w, h, t++), 0, 0, width, height);
        std::this_thread::sleep_until(next + step);
    }
    painter.put(ombrafell_test::moving_desktop(w, h, t), 0, 0, width, height);
    std::printf("{\"event\":\"painted\",\"pictures\":%d}\n", t + 1);
    return 0;
}
