#include "stream/tests/support/pictures.hpp"

#include <cmath>

namespace ombrafell_test {

Picture moving_picture(std::uint32_t w, std::uint32_t h, int t) {
    Picture p{Bytes(std::size_t{w} * h), Bytes(std::size_t{w} * h / 2)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            double v = 128 + 80 * std::sin((x + 2.0 * y + 6.0 * t) / 40.0);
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

double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace ombrafell_test
