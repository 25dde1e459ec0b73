/*
 * Turns on the validation layer through the environment, with its settings and log kept in files,
 * and pulls the error messages out of such a log. VulkanTest points the layer at a per-process log
 * in SetUp. In TearDown it reads that log, deletes both files and fails the test on any error.
 * VulkanDeviceTest frees its pool and device before that check, so messages from their destruction
 * count too.
 */
#include "stream/tests/support/vulkan.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "stream/tests/support/process.hpp"

namespace ombrafell_test {

std::map<std::string, std::string> validation_env(const std::string& log_file) {
    // This layer version takes its settings from a file, not from single variables.
    const std::string settings = log_file + ".settings";
    write_file(settings,
               "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
               "khronos_validation.report_flags = error,warn\n"
               "khronos_validation.log_filename = " + log_file + "\n");
    return {
        {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
        {"VK_LAYER_SETTINGS_PATH", settings},
    };
}

std::string validation_errors(const std::string& log_text) {
    // A message starts with a line "<id>(ERROR / SPEC): msgNum: ... - Validation Error: [ ... ]"
    // (warnings say WARNING), followed by indented lines naming the objects.
    std::istringstream lines(log_text);
    std::string line, errors;
    bool in_error = false;
    while (std::getline(lines, line)) {
        // Only a line holding "msgNum:" starts a message and resets the flag, so indented lines
        // inherit their header's verdict. An error header with two object lines, followed by a
        // warning header with one, keeps the first three lines.
        if (line.find("msgNum:") != std::string::npos) in_error = line.find("Validation Error") != std::string::npos;
        if (in_error) errors += line + "\n";
    }
    return errors;
}

// RTLD_NOLOAD takes a reference only if the driver is already loaded, and RTLD_NODELETE keeps it
// loaded after every handle is gone.
void keep_graphics_driver_loaded() { ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); }

void VulkanTest::SetUp() {
    // The process id keeps concurrent test processes on separate logs.
    log_ = (std::filesystem::temp_directory_path() /
            ("ombrafell-validation-" + std::to_string(::getpid()) + ".log"))
               .string();
    std::remove(log_.c_str());
    settings_ = log_ + ".settings";
    for (const auto& [key, value] : validation_env(log_)) ::setenv(key.c_str(), value.c_str(), 1);
}

void VulkanTest::TearDown() {
    std::string text;
    if (std::filesystem::exists(log_)) text = read_file(log_);
    std::remove(log_.c_str());
    std::remove(settings_.c_str());
    auto errors = validation_errors(text);
    EXPECT_TRUE(errors.empty()) << "the Vulkan validation layer reported:\n" << errors;
}

void VulkanDeviceTest::SetUp() {
    VulkanTest::SetUp();
    auto vulkan = ombrafell_stream::vk::device::Vulkan::create(0, {}, {});
    ASSERT_TRUE(vulkan) << vulkan.error().to_string();
    vulkan_ = std::move(*vulkan);
}

void VulkanDeviceTest::TearDown() {
    pool_.reset();
    vulkan_.reset();
    VulkanTest::TearDown();
}

void VulkanDeviceTest::make_pool(std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(vulkan_);
    auto pool = ombrafell_stream::ffmpeg::FramePool::create(*vulkan_, width, height);
    ASSERT_TRUE(pool) << pool.error().to_string();
    pool_.emplace(std::move(*pool));
}

}  // namespace ombrafell_test
