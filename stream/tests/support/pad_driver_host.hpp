// The gamepad driver's host program as a test runs it, and a program in the game's part on
// one of its virtual gamepads: it reads the gamepad's input reports and writes output
// reports, features and input report requests through the gamepad's socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/json.hpp"
#include "stream/tests/support/interactive.hpp"

namespace ombrafell_test {

class PadDriverHost {
public:
    // Starts the host on a socket in `folder` and waits for it to be ready; `ready()` tells
    // whether it came up.
    explicit PadDriverHost(const std::string& folder);
    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }
    // The next event line of the kind ("plugged", "unplugged"), skipping others.
    std::optional<ombrafell_stream::json::Value> next_event(std::string_view kind,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string err() const { return process_.err(); }
    // Powers the driver down (SIGTERM) and waits for the host to end: its exit status.
    std::optional<int> stop();

private:
    std::string socket_;
    InteractiveProcess process_;
    bool ready_ = false;
};

class HidProgram {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Answer {
        std::uint32_t status = 0;
        Bytes bytes;
    };

    explicit HidProgram(const std::string& path);
    ~HidProgram();
    HidProgram(const HidProgram&) = delete;
    HidProgram& operator=(const HidProgram&) = delete;
    bool connected() const { return fd_ >= 0; }

    // One request (kind, then its bytes) and its answer; input reports that arrive meanwhile
    // are kept for `next_report`.
    std::optional<Answer> request(std::uint8_t kind, const Bytes& bytes,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The next input report.
    std::optional<Bytes> next_report(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::optional<Bytes> receive(std::chrono::milliseconds limit);
    int fd_ = -1;
    std::vector<Bytes> reports_;
};

}  // namespace ombrafell_test
