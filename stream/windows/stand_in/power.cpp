/*
 * Keeps each thread's execution state as the power call does and records recent calls for
 * inspection. Every call is appended, with thread id and name, to one shared list under a mutex,
 * trimmed to kept_calls from the oldest end; execution_state_calls copies that list.
 */
#include "stream/windows/stand_in/power.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>

namespace ombrafell_stream::windows::stand_in {
namespace {

thread_local std::uint32_t state = ES_CONTINUOUS;

std::mutex calls_mutex;
std::deque<ExecutionStateCall>& calls() {
    static std::deque<ExecutionStateCall> list;
    return list;
}

std::string current_thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace

std::uint32_t set_thread_execution_state(std::uint32_t flags) {
    auto previous = state;
    // Without ES_CONTINUOUS the call is recorded and returns the old state but changes nothing.
    if (flags & ES_CONTINUOUS) state = flags;
    std::lock_guard lock(calls_mutex);
    calls().push_back(ExecutionStateCall{std::this_thread::get_id(), current_thread_name(), flags});
    while (calls().size() > kept_calls) calls().pop_front();
    return previous;
}

std::uint32_t thread_execution_state() { return state; }

std::vector<ExecutionStateCall> execution_state_calls() {
    std::lock_guard lock(calls_mutex);
    return {calls().begin(), calls().end()};
}

}  // namespace ombrafell_stream::windows::stand_in
