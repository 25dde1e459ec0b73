/*
 * Runs a short auxiliary program while two Collector threads drain its standard output and error
 * and the calling thread polls its state. On exit, run joins both collectors and returns their
 * text with the status. If the limit passes first, kill stops and reaps the child and the
 * collectors are detached. collect is each thread's body: it reads its pipe to the end and repairs
 * the bytes as UTF-8.
 */
#include "core/supervisor.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <thread>

#include "core/text.hpp"
#include "stream/log.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_core::supervisor {
namespace {

namespace logging = ombrafell_stream::logging;
using namespace std::chrono_literals;

constexpr const char* target = "ombrafell_core::supervisor";
constexpr auto poll_interval = 50ms;

// One pipe drained on its own thread; its text comes back through a future.
class Collector {
public:
    explicit Collector(child::OwnedFd pipe) {
        // The future carries collect's text, or the exception it threw, to join; the task itself
        // moves into the new thread.
        std::packaged_task<std::string(child::OwnedFd)> task(collect);
        result_ = task.get_future();
        thread_ = std::thread(std::move(task), std::move(pipe));
    }
    ~Collector() {
        // Detaching here covers a collector left neither joined nor detached, as when run returns
        // on an unreadable child state; destroying a joinable std::thread would call
        // std::terminate.
        if (thread_.joinable()) thread_.detach();
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Waits for the text; a collector that failed gives an empty one.
    std::string join() {
        thread_.join();
        try {
            return result_.get();
        } catch (...) {
            return {};
        }
    }
    // Leaves the thread to end by itself once the pipe closes.
    void detach() { thread_.detach(); }

private:
    std::future<std::string> result_;
    std::thread thread_;
};

}  // namespace

std::string collect(child::OwnedFd pipe) {
    std::string bytes;
    std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
        // An interrupted read is retried; end of file or any other error ends the loop, keeping
        // what was already read.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    pipe = child::OwnedFd();
    return ombrafell_stream::utf8::repair(bytes);
}

void kill(child::Child& child, std::string_view label) {
    auto state = child.try_wait();
    // An unreadable state, or an exit already seen, means nothing is signalled or logged.
    if (!state || state->has_value()) return;
    logging::info(target, "stopping", {logging::field("helper", label)});
    if (auto killed = child.terminate(); !killed) {
        logging::warn(target, "kill failed",
                      {logging::field("helper", label), logging::field("error", killed.error().message())});
    }
    if (auto reaped = child.wait(); !reaped) {
        logging::warn(target, "reaping failed",
                      {logging::field("helper", label), logging::field("error", reaped.error().message())});
    }
}

Result<Output> run(std::string_view label, const child::Command& command, std::chrono::nanoseconds limit) {
    logging::debug(target, "running", {logging::field("helper", label)});
    auto started = OMB_TRY(child::Child::start(command, child::Input::null));
    Collector out(started.take_stdout());
    Collector err(started.take_stderr());

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto state = started.try_wait();
        // A child whose state cannot be read is not signalled: dropping its handle ends it.
        if (!state) return std::move(state).error();
        if (const auto& status = *state) {
            Output output{*status, out.join(), err.join()};
            logging::debug(target, "finished",
                           {logging::field("helper", label), logging::field("status", status->describe()),
                            logging::field("stdout", text::trim(output.stdout_text)),
                            logging::field("stderr", text::trim(output.stderr_text))});
            return output;
        }
        // The steady clock keeps wall-clock changes out of the limit. The check runs once per 50
        // ms poll, so with a 120 ms limit a still-running child is seen at about 0, 50, 100 and
        // 150 ms and is stopped near 150.
        if (std::chrono::steady_clock::now() - start >= limit) {
            kill(started, label);
            // Joining here could block on a pipe that stays open, so the time-out returns without
            // waiting for the reads.
            out.detach();
            err.detach();
            return CoreError(error::Timeout{std::string(label), limit});
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace ombrafell_core::supervisor
