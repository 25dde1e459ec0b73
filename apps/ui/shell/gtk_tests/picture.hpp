// Pictures compared coarsely: a window's screenshot against a reference made in another
// browser engine, where text is drawn a little differently but the layout must agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombrafell_app_test {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

std::optional<Picture> load_picture(const std::string& path);

// The share (0 to 1) of `block` × `block` squares whose mean colour differs by more than
// `tolerance` in some channel; 1 when the sizes differ.
double differing_blocks(const Picture& a, const Picture& b, int block, int tolerance);

}  // namespace ombrafell_app_test
