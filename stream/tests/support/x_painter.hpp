// An X client that draws on the root window of a test's X server. It stays connected while
// it lives: the server starts afresh, clearing the screen, when its last client leaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace ombrafell_test {

class XPainter {
public:
    explicit XPainter(const std::string& display);
    ~XPainter();
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    bool ok() const { return display_ != nullptr; }
    // Puts 32-bit pixels (0x..RRGGBB, rows of `width`) at (x, y) and waits until they are drawn.
    void put(const std::vector<std::uint32_t>& pixels, int x, int y, int width, int height);
    // Fills a rectangle with one colour (0xRRGGBB) and waits until it is drawn.
    void fill(int x, int y, int width, int height, std::uint32_t rgb);

    // The whole screen as 0x00RRGGBB pixels, rows of `width`; empty when it cannot be read.
    std::vector<std::uint32_t> grab(int& width, int& height);
    // The one mapped top-level window that shows something (the last one when there are
    // several), or 0.
    unsigned long top_window();
    // A window's pixels as `grab` gives the screen's; empty when it cannot be read.
    std::vector<std::uint32_t> grab_window(unsigned long window, int& width, int& height);

private:
    _XDisplay* display_;
};

}  // namespace ombrafell_test
