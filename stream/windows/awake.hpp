// Keeps the PC from sleeping: for as long as the engine shares (on request), and with the
// display on while a stream runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "stream/error.hpp"

namespace ombrafell_stream::windows::awake {

// Execution states.
inline constexpr std::uint32_t system_required = 0x80000001;   // continuous, system required
inline constexpr std::uint32_t display_required = 0x80000003;  // continuous, system and display required
inline constexpr std::uint32_t continuous = 0x80000000;        // continuous: no requirement

// Starts the detached thread "stay awake", which keeps the system required until the
// process ends. Never fails: a thread that cannot start is logged as a warning.
void stay_awake_while_running();

// Starts a named, detached thread running `body`.
using ThreadStarter = std::function<Status(const std::string& name, std::function<void()> body)>;
void stay_awake_while_running(const ThreadStarter& start);

// Held by the thread of a running stream: neither the system nor the display may sleep
// while it exists. It must be destroyed on the thread that made it.
class Streaming {
public:
    static Streaming hold();
    ~Streaming();
    Streaming(Streaming&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Streaming& operator=(Streaming&&) = delete;
    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

private:
    Streaming() = default;
    bool held_ = true;
};

}  // namespace ombrafell_stream::windows::awake
