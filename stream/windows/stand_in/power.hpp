// Stands in for SetThreadExecutionState. This system has no such request, so each call is
// recorded: the calling thread keeps its state, and the latest calls are kept for reading.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ombrafell_stream::windows::stand_in {

inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000;

// SetThreadExecutionState(flags): the calling thread's previous state. With ES_CONTINUOUS
// the flags become the thread's lasting state; without it they are a one-off request.
std::uint32_t set_thread_execution_state(std::uint32_t flags);

// The calling thread's lasting state (ES_CONTINUOUS alone before any call).
std::uint32_t thread_execution_state();

struct ExecutionStateCall {
    std::thread::id thread;
    std::string thread_name;
    std::uint32_t flags = 0;
};

// The latest calls of every thread, oldest first (at most `kept_calls`).
inline constexpr std::size_t kept_calls = 64;
std::vector<ExecutionStateCall> execution_state_calls();

}  // namespace ombrafell_stream::windows::stand_in
