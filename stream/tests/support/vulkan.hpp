// Vulkan in tests: the Khronos validation layer on for every instance the test process (and
// the children it starts with `validation_env`) creates, its messages collected in a file,
// and any validation error failing the test that caused it.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace ombrafell_test {

// The environment that turns the validation layer on, writing to `log_file`.
std::map<std::string, std::string> validation_env(const std::string& log_file);

// The validation errors in a layer log: every message reported as an error, one per entry.
std::string validation_errors(const std::string& log_text);

// Base fixture for tests that use Vulkan: turns the layer on for this process before the test
// body runs and fails the test when the layer reported an error during it.
class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& validation_log() const { return log_; }

private:
    std::string log_;
    std::string settings_;
};

}  // namespace ombrafell_test
