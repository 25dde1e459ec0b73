/*
 * Runs the streaming engine program as a child process. Server::start launches it with serve,
 * makes its stdin non-blocking and starts two detached threads. One thread logs the engine's
 * standard error line by line; the other parses each standard-output line as JSON and sends it
 * into a Channel. The owner then waits for a ready or error event. Requests get an increasing id,
 * are written in full before their deadline, and are answered by the first value carrying the same
 * id; other values are logged and dropped. events parses the whole output of a one-shot run
 * instead.
 */
#include "core/own/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "stream/json.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::own::process {

namespace fs = std::filesystem;
namespace logging = ombrafell_stream::logging;

namespace {

constexpr const char* target = "ombrafell_core::own::process";
constexpr const char* engine_log_target = "ombrafell_stream";
constexpr auto poll_interval = 50ms;

// True only for an object whose event field is a string equal to name; a value of any other shape
// is not that event.
bool is_event(const Json& value, std::string_view name) {
    if (!value.is_object()) return false;
    const auto it = value.find("event");
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

// The engine's output values on their way from the reader thread to the server's owner: an
// unbounded queue whose receiver learns when the reader has gone.
class Channel {
public:
    enum class Got : std::uint8_t { value, disconnected, timeout };

    // False once the receiver has gone.
    bool send(Json value) {
        // Once close_receiver has run, values are refused, so the reader stops storing output
        // nobody will read. read_values hands this false result back to read_lines.
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        queue_.push_back(std::move(value));
        ready_.notify_one();
        return true;
    }
    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_gone_ = true;
        ready_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        // Also drops whatever was queued but not yet read.
        queue_.clear();
    }
    // The next value; values already sent come before the news that the sender has gone.
    Got receive(std::chrono::steady_clock::time_point deadline, Json& out) {
        std::unique_lock lock(mutex_);
        // Wakes on a new value, on the sender's end or at the deadline. The predicate handles
        // spurious wakes.
        ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_gone_; });
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Got::value;
        }
        // Reached only with an empty queue, so every value sent is delivered before disconnected.
        return sender_gone_ ? Got::disconnected : Got::timeout;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Json> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

namespace {

// The engine's standard output, one JSON value per line, into the channel.
void read_values(child::OwnedFd pipe, std::shared_ptr<Channel> channel) {
    // Lines that are not JSON are skipped and reading goes on. The channel is shared, so it lives
    // as long as either the reader or the Server holds it.
    try {
        child::read_lines(std::move(pipe), [&](std::string line) {
            auto value = ombrafell_stream::json::parse(line);
            if (!value) return true;
            return channel->send(std::move(*value));
        });
    } catch (...) {
        // The receiver learns below that no more values come.
    }
    // Runs however reading ended, whether at end of output, on an error or by an exception. A
    // waiting owner then gets disconnected instead of sitting until its deadline.
    channel->close_sender();
}

void log_lines(child::OwnedFd pipe) {
    // Exceptions are swallowed, since one leaving a detached thread would end the process.
    try {
        log_engine_lines(std::move(pipe));
    } catch (...) {
    }
}

}  // namespace

void log_engine_lines(child::OwnedFd pipe) {
    child::read_lines(std::move(pipe), [](std::string line) {
        logging::info(engine_log_target, line);
        return true;
    });
}

// Every engine failure carries the engine's label, with the detail as the user sees it.
CoreError failed(std::string detail) { return error::Failed{std::string(engine_label), std::move(detail)}; }

CoreError ended_unexpectedly(const child::ExitStatus& status) {
    return failed(fmt::format("the streaming program ended unexpectedly ({})", status.describe()));
}

// The engine must sit beside the running program. Only its existence is checked here, not whether
// it can be run.
Result<fs::path> exe() {
    const fs::path program = OMB_TRY(child::current_program());
    const fs::path folder = program.parent_path();
    if (folder.empty()) return failed("no folder for this program; reinstall Ombrafell");
    fs::path engine = folder / "ombrafell-stream";
    struct stat st {};
    if (::stat(engine.c_str(), &st) != 0) return failed(engine.string() + " is missing; reinstall Ombrafell");
    return engine;
}

// Each app-data folder gives the engine its own data folder under stream.
fs::path data_dir(const fs::path& app_data) { return app_data / "stream"; }

Result<child::Command> command(const fs::path& app_data) {
    auto program = OMB_TRY(exe());
    return child::Command{std::move(program), {"--data-dir", data_dir(app_data).string()}};
}

// Splits at each \n, removes one trailing \r, and keeps every line that parses as JSON. The error
// is the message of the last error event, so with two error events the second wins. If that last
// event has no string message, error stays unset even when an earlier one had one.
Events events(std::string_view text) {
    Events out;
    const Json* last_error = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto value = ombrafell_stream::json::parse(line)) out.values.push_back(std::move(*value));
        // After the last line this moves past the end, which ends the loop.
        start = end + 1;
    }
    for (const auto& value : out.values) {
        if (is_event(value, "error")) last_error = &value;
    }
    if (last_error) {
        const auto message = last_error->find("message");
        if (message != last_error->end() && message->is_string()) out.error = message->get<std::string>();
    }
    return out;
}

Server::Server(child::Child child, child::OwnedFd input, std::shared_ptr<Channel> channel, Limits limits)
    : child_(std::move(child)), input_(std::move(input)), channel_(std::move(channel)), limits_(limits) {}

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        // The old reader is told that nobody listens any more before its channel is released.
        if (channel_) channel_->close_receiver();
        child_ = std::move(other.child_);  // the child held before is terminated and reaped
        input_ = std::move(other.input_);
        pending_ = std::move(other.pending_);
        channel_ = std::move(other.channel_);
        next_id_ = other.next_id_;
        port_ = other.port_;
        fingerprint_ = std::move(other.fingerprint_);
        limits_ = other.limits_;
    }
    return *this;
}

Server::~Server() {
    if (channel_) channel_->close_receiver();
    // Only a held child, one with an id above zero, is terminated and reaped.
    if (child_.id() > 0) {
        (void)child_.terminate();
        (void)child_.wait();
    }
}

Result<Server> Server::start(const fs::path& app_data, const std::vector<std::string>& options, Limits limits) {
    auto cmd = OMB_TRY(command(app_data));
    cmd.args.push_back("serve");
    cmd.args.insert(cmd.args.end(), options.begin(), options.end());
    auto started = OMB_TRY(child::Child::start(cmd, child::Input::pipe));
    auto input = started.take_stdin();
    auto output = started.take_stdout();
    auto errors = started.take_stderr();
    if (input.get() < 0) return failed("no stdin; reinstall Ombrafell");
    if (output.get() < 0) return failed("no stdout; reinstall Ombrafell");
    if (errors.get() < 0) return failed("no stderr; reinstall Ombrafell");
    // Requests are written without blocking, so that an engine that stops reading cannot hold
    // its caller past the request's limit.
    const int flags = ::fcntl(input.get(), F_GETFL);
    if (flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) < 0) return CoreError::io_errno(errno);

    auto channel = std::make_shared<Channel>();
    // A thread that cannot be created is returned as its error code.
    try {
        std::thread(log_lines, std::move(errors)).detach();
        std::thread(read_values, std::move(output), channel).detach();
    } catch (const std::system_error& e) {
        return CoreError::io_errno(e.code().value());
    }
    Server server(std::move(started), std::move(input), std::move(channel), limits);

    // Values that arrive before the first ready or error event are logged by wait_for and dropped.
    auto first = OMB_TRY(server.wait_for(limits.start, [](const Json& v) {
        return is_event(v, "ready") || is_event(v, "error");
    }));
    if (is_event(first, "error")) {
        const auto message = first.find("message");
        if (message != first.end() && message->is_string()) return failed(message->get<std::string>());
        return failed("failed to start");
    }
    const auto port = first.find("port");
    if (port != first.end() && port->is_number_unsigned()) {
        // A port that is not an unsigned number leaves port_ as it was. A larger number keeps only
        // its low 16 bits; for example, 70000 gives 4464.
        server.port_ = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFF);
    }
    const auto fingerprint = first.find("fingerprint");
    if (fingerprint != first.end() && fingerprint->is_string()) server.fingerprint_ = fingerprint->get<std::string>();
    return server;
}

template <class Test>
Result<Json> Server::wait_for(std::chrono::nanoseconds limit, Test test,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A given deadline wins over limit, so request can spend one budget on both writing and
    // waiting. limit is then only the figure named in a Timeout.
    if (!deadline) deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Json value;
        switch (channel_->receive(*deadline, value)) {
            case Channel::Got::value:
                if (test(value)) return value;
                // Values that do not match are logged and lost, such as replies to dropped
                // requests or events nobody asked for.
                logging::debug(target, "stream event", {logging::field("other", ombrafell_stream::json::dump(value))});
                break;
            case Channel::Got::disconnected:
                return failed("the streaming program stopped");
            case Channel::Got::timeout:
                return CoreError(error::Timeout{std::string(timeout_label), limit});
        }
    }
}

Status Server::send_pending(std::chrono::steady_clock::time_point deadline) {
    while (!pending_.empty()) {
        // pending_ may start with the tail of an earlier request, which goes out first so the
        // engine's lines stay whole.
        const ssize_t put = ::write(input_.get(), pending_.data(), pending_.size());
        if (put > 0) {
            pending_.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        // Interrupted writes are retried at once. A full pipe (EAGAIN) waits below for room.
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) {
            const int err = errno;
            pending_.clear();  // the engine's input is gone
            return CoreError::io_errno(err);
        }
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of timing out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return CoreError(error::Timeout{std::string(timeout_label), limits_.request});
        pollfd ready{input_.get(), POLLOUT, 0};
        // Each poll is capped at 60 s; the loop then writes again and recomputes the time left.
        if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000))) < 0 && errno != EINTR) {
            return CoreError::io_errno(errno);
        }
    }
    return {};
}

Result<Json> Server::request(nlohmann::ordered_json object) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.request;
    // Each request gets a new id, which is used to pick its reply out of the stream.
    const std::uint64_t id = next_id_++;
    object["id"] = id;
    const std::string line = ombrafell_stream::json::dump(object) + "\n";
    pending_ += line;
    if (auto sent = send_pending(deadline); !sent) {
        // A request the engine has not begun to take is dropped, as its caller learns now that
        // it failed: it must not take effect later. What is written leaves from the front, so
        // such a request is still whole at the end. One begun goes out with the next request
        // (the engine's line must stay whole), and its reply is dropped when it comes.
        if (pending_.size() >= line.size()) pending_.resize(pending_.size() - line.size());
        return std::move(sent).error();
    }
    auto reply = OMB_TRY(wait_for(
        limits_.request,
        [id](const Json& v) {
            if (!v.is_object()) return false;
            const auto it = v.find("id");
            return it != v.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
        },
        deadline));
    const auto ok = reply.find("ok");
    // Only a reply with ok set to true succeeds. Otherwise its error text, or a general message,
    // becomes the failure.
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    const auto message = reply.find("error");
    if (message != reply.end() && message->is_string()) return failed(message->get<std::string>());
    return failed("command failed");
}

bool Server::alive() {
    // False both when the child has exited and when its state cannot be read.
    auto state = child_.try_wait();
    return state && !state->has_value();
}

// Asks the engine to quit and gives it limits_.end to exit, checking every 50 ms; it is then
// terminated and reaped in any case. A failure of the quit request itself is ignored.
void Server::stop() && {
    (void)request({{"cmd", "quit"}});
    const auto deadline = std::chrono::steady_clock::now() + limits_.end;
    while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll_interval);
    (void)child_.terminate();
    (void)child_.wait();
    // Moving into a local Server destroys this server's state at the end of stop, which closes the
    // channel's receiver and leaves *this moved-from.
    Server ended(std::move(*this));
}

}  // namespace ombrafell_core::own::process
