// Saves what an X display shows of its window as a PNG file: the one mapped top-level window,
// or the whole screen when there is none. The main job keeps the guest's window with it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "stream/tests/support/x_painter.hpp"

int main(int argc, char** argv) {
    std::string display;
    std::string file;
    CLI::App app{"Saves an X display's window (else its screen) as a PNG file."};
    app.add_option("--display", display, "The X display (DISPLAY when not given)");
    app.add_option("file", file, "The PNG file to write")->required();
    CLI11_PARSE(app, argc, argv);
    if (display.empty()) {
        const char* env = std::getenv("DISPLAY");
        display = env != nullptr ? env : "";
    }

    ombrafell_test::XPainter view(display);
    if (!view.ok()) {
        std::fprintf(stderr, "cannot open display %s\n", display.c_str());
        return 1;
    }
    int width = 0, height = 0;
    const auto window = view.top_window();
    const auto pixels = window != 0 ? view.grab_window(window, width, height) : view.grab(width, height);
    if (pixels.empty()) {
        std::fprintf(stderr, "cannot read the picture of display %s\n", display.c_str());
        return 1;
    }
    std::vector<unsigned char> rgb;
    rgb.reserve(pixels.size() * 3);
    for (auto p : pixels) {
        rgb.push_back(static_cast<unsigned char>(p >> 16));
        rgb.push_back(static_cast<unsigned char>(p >> 8));
        rgb.push_back(static_cast<unsigned char>(p));
    }
    if (stbi_write_png(file.c_str(), width, height, 3, rgb.data(), width * 3) == 0) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    std::printf("{\"event\":\"saved\",\"file\":\"%s\",\"height\":%d,\"width\":%d}\n", file.c_str(), height, width);
    return 0;
}
