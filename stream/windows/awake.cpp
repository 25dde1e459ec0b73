/*
 * Sets the power execution state that keeps the machine awake. While the engine shares, a detached
 * thread sets it once and then parks forever. While a stream runs, a `Streaming` holder sets it
 * with the display included and resets it on destruction.
 */
#include "stream/windows/awake.hpp"

#include <condition_variable>
#include <mutex>

#include "stream/log.hpp"
#include "stream/threads.hpp"
#include "stream/windows/stand_in/power.hpp"

namespace ombrafell_stream::windows::awake {
namespace {

constexpr const char* target = "ombrafell_stream::windows::awake";

Status start_detached(const std::string& name, std::function<void()> body) {
    auto thread = OMB_TRY(threads::start_named_thread(name, std::move(body)));
    thread.detach();
    return {};
}

[[noreturn]] void park_forever() {
    // Nothing notifies this local condition variable, so the thread stays alive, and with it the
    // state it set; the loop absorbs spurious wakeups.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) never.wait(lock);
}

}  // namespace

void stay_awake_while_running() { stay_awake_while_running(start_detached); }

void stay_awake_while_running(const ThreadStarter& start) {
    auto started = start("stay awake", [] {
        (void)stand_in::set_thread_execution_state(system_required);
        logging::info(target, "staying awake while sharing");
        park_forever();
    });
    if (!started) {
        logging::warn(target, "cannot stay awake while sharing",
                      {logging::field("error", started.error().to_string())});
    }
}

Streaming Streaming::hold() {
    (void)stand_in::set_thread_execution_state(display_required);
    return Streaming();
}

Streaming::~Streaming() {
    // A moved-from holder has `held_` false, so only the last owner resets the state.
    if (held_) (void)stand_in::set_thread_execution_state(continuous);
}

}  // namespace ombrafell_stream::windows::awake
