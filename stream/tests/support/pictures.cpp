/*
 * Builds moving test pictures, either packed NV12 directly or as 0x00RRGGBB desktops. It converts
 * a desktop to the NV12 the host should make of it, and scores byte buffers against each other by
 * PSNR. Each generator depends only on its size and the frame counter t, so the same t reproduces
 * a frame exactly.
 */
#include "stream/tests/support/pictures.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ombrafell_test {

Picture moving_picture(std::uint32_t w, std::uint32_t h, int t) {
    // Chroma is h / 2 rows of w bytes, each row alternating U and V for w / 2 pixel pairs.
    Picture p{Bytes(std::size_t{w} * h), Bytes(std::size_t{w} * h / 2)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            double v = 128 + 80 * std::sin((x + 2.0 * y + 6.0 * t) / 40.0);
            // A 100x100 square that moves 8 pixels per frame: at t = 5 it covers columns 80 to 179
            // of rows 100 to 199.
            bool square = x >= 40u + 8u * t && x < 140u + 8u * t && y >= 100 && y < 200;
            p.luma[std::size_t{y} * w + x] = static_cast<std::uint8_t>(square ? 220 : v);
        }
    }
    for (std::uint32_t y = 0; y < h / 2; ++y) {
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            p.chroma[std::size_t{y} * w + 2 * x] = static_cast<std::uint8_t>(128 + 40 * std::cos((x + 3.0 * t) / 25.0));
            p.chroma[std::size_t{y} * w + 2 * x + 1] = static_cast<std::uint8_t>(128 + 40 * std::sin((y + 2.0 * t) / 20.0));
        }
    }
    return p;
}

std::vector<std::uint32_t> moving_desktop(std::uint32_t width, std::uint32_t height, int t) {
    std::vector<std::uint32_t> pixels(std::size_t{width} * height);
    // The left edge moves 12 pixels per frame and wraps at the width, so t = 2 gives column 40.
    // The max keeps the modulo from dividing by zero.
    const std::uint32_t sx = (16u + 12u * static_cast<std::uint32_t>(t)) % std::max(width, 1u);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto wave = [&](double f, double phase) {
                return static_cast<std::uint32_t>(128 + 90 * std::sin((x * f + y * (1 - f) + 5.0 * t) / 37.0 + phase) +
                                                  ((x * 7 + y * 13) & 15)) & 0xFF;
            };
            const bool square = x >= sx && x < sx + height / 4 && y >= height / 3 && y < height / 3 + height / 4;
            pixels[std::size_t{y} * width + x] =
                square ? 0xF0F0F0u : (wave(0.3, 0) << 16) | (wave(0.6, 1) << 8) | wave(0.9, 2);
        }
    }
    return pixels;
}

Picture nv12_of_desktop(const std::vector<std::uint32_t>& pixels, std::uint32_t width, std::uint32_t height,
                        std::uint32_t out_width, std::uint32_t out_height) {
    auto rgb = [&](std::int64_t x, std::int64_t y) {
        x = std::clamp<std::int64_t>(x, 0, width - 1);
        y = std::clamp<std::int64_t>(y, 0, height - 1);
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
        return std::array<double, 3>{((p >> 16) & 0xFF) / 255.0, ((p >> 8) & 0xFF) / 255.0, (p & 0xFF) / 255.0};
    };
    auto sample = [&](std::uint32_t px, std::uint32_t py) {
        // Maps pixel centres to pixel centres. Halving 1920 to 960 sends output column 0 to u =
        // 0.5, halfway between source columns 0 and 1.
        const double u = (px + 0.5) / out_width * width - 0.5, v = (py + 0.5) / out_height * height - 0.5;
        // floor keeps x0 below a negative u from upscaling, such as -0.25. The clamp in rgb then
        // reads the border pixel.
        const auto x0 = static_cast<std::int64_t>(std::floor(u)), y0 = static_cast<std::int64_t>(std::floor(v));
        const double fx = u - x0, fy = v - y0;
        const auto a = rgb(x0, y0), b = rgb(x0 + 1, y0), c = rgb(x0, y0 + 1), d = rgb(x0 + 1, y0 + 1);
        std::array<double, 3> out{};
        for (int k = 0; k < 3; ++k) out[k] = (1 - fy) * ((1 - fx) * a[k] + fx * b[k]) + fy * ((1 - fx) * c[k] + fx * d[k]);
        return out;
    };
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    Picture p{Bytes(std::size_t{out_width} * out_height), Bytes(std::size_t{out_width} * out_height / 2)};
    // Works in 2x2 blocks, so each chroma pair averages the four samples behind its four luma
    // bytes. With an odd output size, the last row or column is not visited and keeps its zero
    // bytes.
    for (std::uint32_t by = 0; by < out_height / 2; ++by) {
        for (std::uint32_t bx = 0; bx < out_width / 2; ++bx) {
            std::array<double, 3> sum{};
            for (std::uint32_t j = 0; j < 2; ++j) {
                for (std::uint32_t i = 0; i < 2; ++i) {
                    const auto c = sample(2 * bx + i, 2 * by + j);
                    // BT.709 in limited range: white gives 16 + 219 = 235, black gives 16.
                    p.luma[std::size_t{2 * by + j} * out_width + 2 * bx + i] =
                        byte(16 + 219 * (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]));
                    for (int k = 0; k < 3; ++k) sum[k] += c[k] / 4;
                }
            }
            p.chroma[std::size_t{by} * out_width + 2 * bx] =
                byte(128 + 224 * (-0.1146 * sum[0] - 0.3854 * sum[1] + 0.5 * sum[2]));
            p.chroma[std::size_t{by} * out_width + 2 * bx + 1] =
                byte(128 + 224 * (0.5 * sum[0] - 0.4542 * sum[1] - 0.0458 * sum[2]));
        }
    }
    return p;
}

double psnr(const Bytes& a, const Bytes& b) {
    // Buffers of different sizes, or empty ones, score 0.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    double mse = sum / double(a.size());
    // Equal buffers give 99 instead of an infinite ratio. Every byte off by one gives an MSE of 1
    // and 10 * log10(65025), about 48.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace ombrafell_test
