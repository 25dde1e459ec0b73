/*
 * Loads pictures as packed 8-bit RGB and scores two of them by block averages. Small per-pixel
 * differences inside a block barely move its average, while a shifted or missing region changes
 * whole blocks.
 */
#include "apps/ui/shell/gtk_tests/picture.hpp"

#include <cstdlib>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace ombrafell_app_test {

std::optional<Picture> load_picture(const std::string& path) {
    int width = 0, height = 0, channels = 0;
    // Asking stbi_load for 3 channels converts any source format to RGB, so the buffer holds width
    // × height × 3 bytes whatever `channels` reports.
    unsigned char* data = stbi_load(path.c_str(), &width, &height, &channels, 3);
    if (data == nullptr) return std::nullopt;
    Picture picture{width, height, std::vector<unsigned char>(data, data + static_cast<std::size_t>(width) * height * 3)};
    stbi_image_free(data);
    return picture;
}

double differing_blocks(const Picture& a, const Picture& b, int block, int tolerance) {
    if (a.width != b.width || a.height != b.height || block <= 0) return 1.0;
    int blocks = 0, differing = 0;
    // Only whole blocks count. A width of 100 with block 16 scans columns 0 to 95 and leaves the
    // last 4 out, and a picture smaller than one block gives 1.
    for (int by = 0; by + block <= a.height; by += block) {
        for (int bx = 0; bx + block <= a.width; bx += block) {
            long sum_a[3] = {0, 0, 0}, sum_b[3] = {0, 0, 0};
            for (int y = by; y < by + block; ++y) {
                for (int x = bx; x < bx + block; ++x) {
                    const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 3;
                    for (int c = 0; c < 3; ++c) {
                        sum_a[c] += a.rgb[at + c];
                        sum_b[c] += b.rgb[at + c];
                    }
                }
            }
            const long area = static_cast<long>(block) * block;
            bool off = false;
            // Comparing channel sums against tolerance × area is the same as comparing means
            // against tolerance, without a division.
            for (int c = 0; c < 3; ++c) off = off || std::labs(sum_a[c] - sum_b[c]) > static_cast<long>(tolerance) * area;
            ++blocks;
            differing += off ? 1 : 0;
        }
    }
    return blocks == 0 ? 1.0 : static_cast<double>(differing) / blocks;
}

}  // namespace ombrafell_app_test
