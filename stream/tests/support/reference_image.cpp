/*
 * Compares a rendered canvas with a reference PNG channel by channel, or writes the canvas as the
 * new reference when OMBRAFELL_UPDATE_IMAGES is 1. References live under
 * OMBRAFELL_TEST_IMAGES_DIR. On a mismatch the canvas is written under OMBRAFELL_BUILD_DIR, or
 * under the system's temporary folder, so it can be viewed.
 */
#include "stream/tests/support/reference_image.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace ombrafell_test {
namespace {

namespace fs = std::filesystem;

bool write_png(const fs::path& path, const ombrafell_stream::paint::Canvas& canvas) {
    fs::create_directories(path.parent_path());
    // Written as a 4-channel image with a row stride of width * 4 bytes, taken straight from the
    // canvas pixels.
    return stbi_write_png(path.c_str(), static_cast<int>(canvas.width()), static_cast<int>(canvas.height()), 4,
                          canvas.pixels().data(), static_cast<int>(canvas.width() * 4)) != 0;
}

fs::path reference_path(const std::string& name) { return fs::path(OMBRAFELL_TEST_IMAGES_DIR) / (name + ".png"); }

fs::path rendered_path(const std::string& name) {
    const char* build = std::getenv("OMBRAFELL_BUILD_DIR");
    return fs::path(build ? build : fs::temp_directory_path().c_str()) / "rendered-images" / (name + ".png");
}

}  // namespace

testing::AssertionResult matches_reference(const ombrafell_stream::paint::Canvas& canvas, const std::string& name,
                                           int tolerance) {
    const fs::path reference = reference_path(name);
    // In update mode any existing reference is overwritten, and the comparison passes without
    // reading it.
    if (const char* update = std::getenv("OMBRAFELL_UPDATE_IMAGES"); update && std::string(update) == "1") {
        if (!write_png(reference, canvas)) return testing::AssertionFailure() << "cannot write " << reference;
        return testing::AssertionSuccess();
    }
    int w = 0, h = 0, channels = 0;
    // stbi_load converts any stored format to 4 channels, so its bytes line up with the canvas.
    // The unique_ptr frees the data.
    std::unique_ptr<unsigned char, decltype(&stbi_image_free)> expected(stbi_load(reference.c_str(), &w, &h, &channels, 4),
                                                                         stbi_image_free);
    if (!expected) {
        return testing::AssertionFailure() << "no reference image " << reference
                                           << " (OMBRAFELL_UPDATE_IMAGES=1 writes it)";
    }
    auto failure = [&]() {
        const fs::path rendered = rendered_path(name);
        write_png(rendered, canvas);
        return testing::AssertionFailure() << name << " differs from its reference; rendered image in " << rendered
                                           << ": ";
    };
    // Sizes are checked first, so the loop below stays inside both buffers.
    if (static_cast<std::uint32_t>(w) != canvas.width() || static_cast<std::uint32_t>(h) != canvas.height()) {
        return failure() << "size " << canvas.width() << "x" << canvas.height() << ", reference " << w << "x" << h;
    }
    const auto& actual = canvas.pixels();
    std::size_t differing = 0, first = 0;
    int worst = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const int diff = std::abs(int{actual[i]} - int{expected.get()[i]});
        if (diff > tolerance) {
            if (differing++ == 0) first = i;
            worst = std::max(worst, diff);
        }
    }
    if (differing == 0) return testing::AssertionSuccess();
    // first counts channel bytes, 4 per pixel. Byte 813 on a 100-wide canvas is pixel 203,
    // reported as (3, 2).
    const std::size_t pixel = first / 4;
    return failure() << differing << " channel values differ by more than " << tolerance << " (at most " << worst
                     << "), the first at pixel (" << pixel % canvas.width() << ", " << pixel / canvas.width() << ")";
}

}  // namespace ombrafell_test
