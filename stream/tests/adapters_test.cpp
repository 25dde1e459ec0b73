// The `adapters` subcommand: its line form, and the built program with and without the
// Vulkan loader.
#include <gtest/gtest.h>

#include <filesystem>

#include "stream/platform/adapters.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/vulkan.hpp"

namespace ombrafell_stream {
namespace {

using codec::Codec;
using ombrafell_test::engine_path;
using ombrafell_test::ProcessOptions;
using ombrafell_test::run_process;
using ombrafell_test::TempDir;

// The line is the index, the name, then the decoding and encoding codecs in the order stored; an
// empty list still prints as [].
TEST(Adapters, LineForm) {
    vk::device::PhysicalDeviceInfo none;
    none.index = 0;
    none.name = "Card";
    EXPECT_EQ(adapters::line(none), "0: Card (Vulkan video decoding: [], encoding: [])");

    vk::device::PhysicalDeviceInfo all;
    all.index = 12;
    all.name = "Big card";
    all.decode = {Codec::h264, Codec::hevc, Codec::av1};
    all.encode = {Codec::hevc};
    EXPECT_EQ(adapters::line(all), "12: Big card (Vulkan video decoding: [H264, Hevc, Av1], encoding: [Hevc])");
}

class AdaptersProgram : public ::testing::Test {
protected:
    // The validation log goes into this test's own temporary folder and PATH is narrowed to the
    // system folders.
    std::map<std::string, std::string> env() const {
        auto e = ombrafell_test::validation_env(log_path());
        e["PATH"] = "/usr/bin:/bin";
        return e;
    }
    std::string log_path() const { return dir_.path() + "/validation.log"; }
    // A run that wrote no log counts as an empty log; any validation error found fails the test
    // after its own checks.
    void TearDown() override {
        std::string text;
        if (std::filesystem::exists(log_path())) text = ombrafell_test::read_file(log_path());
        auto errors = ombrafell_test::validation_errors(text);
        EXPECT_TRUE(errors.empty()) << errors;
    }
    TempDir dir_;
};

TEST_F(AdaptersProgram, ListsLavapipe) {
    ProcessOptions options;
    options.env = env();
    auto r = run_process(engine_path(), {"--data-dir", dir_.path(), "adapters"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The device's name is the driver's; everything around it is fixed.
    const std::string pyrowave = "PyroWave: not available (see the log for why)\n";
    // rfind with a start position of 0 succeeds only at position 0, so this and the checks below
    // are starts-with tests.
    ASSERT_EQ(r.out.rfind(pyrowave, 0), 0u) << r.out;
    auto device = r.out.substr(pyrowave.size());
    EXPECT_EQ(device.rfind("0: llvmpipe", 0), 0u) << r.out;
    EXPECT_NE(device.find(" (Vulkan video decoding: [H264, Hevc, Av1], encoding: [H264, Hevc])\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("PyroWave is not available"), std::string::npos) << "the check logs why";
}

TEST_F(AdaptersProgram, WithoutTheLoaderPrintsPyroWaveThenTheErrorAndFails) {
    // Hide the loader in a private mount namespace: an empty file over the library.
    const auto loader = std::filesystem::canonical("/usr/lib/x86_64-linux-gnu/libvulkan.so.1").string();
    ProcessOptions options;
    options.env = env();
    // unshare -rm gives a new user and mount namespace; where that is refused the test is skipped.
    if (run_process("/usr/bin/unshare", {"-rm", "true"}, options).exit_status != 0) {
        GTEST_SKIP() << "no private mount namespaces here";
    }
    // Inside sh, $0 is the loader path, which /dev/null is bound over before exec runs the engine
    // with the remaining arguments.
    auto r = run_process("/usr/bin/unshare",
                         {"-rm", "sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"", loader, engine_path(),
                          "--data-dir", dir_.path(), "adapters"},
                         options);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const std::string start = "PyroWave: not available (see the log for why)\n"
                              "{\"event\":\"error\",\"message\":\"Vulkan is not installed (no vulkan-1 library): ";
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    // Exactly two lines: the PyroWave line and the error event, with nothing printed after the
    // failure.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

}  // namespace
}  // namespace ombrafell_stream
