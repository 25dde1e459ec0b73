// Where the app meets the streaming engine: the engine program beside the app, its command
// line with the engine data folder, the engine's output read as JSON values, and `Server`,
// the long-running `serve` child of a host, driven as requests and replies over its
// standard input and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child.hpp"
#include "core/error.hpp"

namespace ombrafell_core::own::process {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The label of every `Failed` error about the engine, and of its `Timeout` errors.
inline constexpr std::string_view engine_label = "ombrafell-stream";
inline constexpr std::string_view timeout_label = "the streaming program";

// The engine program's full path: "ombrafell-stream" in the running program's folder.
// `Failed` "... is missing; reinstall Ombrafell" when nothing is there.
Result<std::filesystem::path> exe();

// The engine data folder inside the app data folder (neither checked nor made).
std::filesystem::path data_dir(const std::filesystem::path& app_data);

// The engine with "--data-dir" and the engine data folder; callers append the subcommand.
Result<child::Command> command(const std::filesystem::path& app_data);

// The JSON values of an engine's output lines, in order (lines that are not JSON are
// skipped), and the message of the last `error` event when that message is a text.
struct Events {
    std::vector<Json> values;
    std::optional<std::string> error;
};
Events events(std::string_view text);

// Logs each line of the engine's standard error at INFO with the engine's target, as it
// comes, until the pipe ends.
void log_engine_lines(child::OwnedFd pipe);

// The engine's errors as the app reports them.
CoreError failed(std::string detail);
// An engine run that ended with a failure status or by a signal without saying why: it
// crashed or was killed.
CoreError ended_unexpectedly(const child::ExitStatus& status);

// How long a short engine run (a pairing check, the offline guest list, the controller
// listing) may take.
inline constexpr std::chrono::nanoseconds short_run_limit = 20s;

// How long the server waits for the engine.
struct Limits {
    std::chrono::nanoseconds start = 20s;    // for `ready`
    std::chrono::nanoseconds request = 15s;  // for each reply, the one to `quit` included
    std::chrono::nanoseconds end = 3s;       // for the engine to end after `quit`
};

class Channel;

// The running `serve` child. Requests need exclusive access (one in flight at a time). A
// server that goes without `stop` terminates its engine at once. When the whole app ends,
// the engine sees its input close and ends by itself.
class Server {
public:
    // Starts `serve` with the options in order and waits for its `ready` event.
    static Result<Server> start(const std::filesystem::path& app_data, const std::vector<std::string>& options,
                                Limits limits = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Sends the object with the next id (1, 2, 3, ...; members in insertion order) and gives
    // the engine's whole reply when its "ok" is true. Writing the request and waiting for the
    // reply share the request's limit: an engine that stops reading its input gives `Timeout`
    // too. A request the engine has not begun to take by then is dropped; the rest of one begun
    // goes first with the next one.
    Result<Json> request(nlohmann::ordered_json object);
    // True while the engine has not exited.
    bool alive();
    // Asks the engine to quit, waits for it to end, and terminates it when it does not.
    // Always completes; the server has stopped afterwards.
    void stop() &&;

    // The UDP port from `ready` (0 when it gave none).
    std::uint16_t port() const { return port_; }
    // The engine's certificate fingerprint from `ready` (empty when it gave none).
    const std::string& fingerprint() const { return fingerprint_; }

private:
    Server(child::Child child, child::OwnedFd input, std::shared_ptr<Channel> channel, Limits limits);

    // The first value from the engine that passes the test, by the deadline (the limit from
    // now when none is given); `Timeout` names the limit.
    template <class Test>
    Result<Json> wait_for(std::chrono::nanoseconds limit, Test test,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Writes what waits to go to the engine's input, by the deadline.
    Status send_pending(std::chrono::steady_clock::time_point deadline);

    child::Child child_;
    child::OwnedFd input_;  // never blocks
    std::string pending_;   // request text not yet taken by the engine
    std::shared_ptr<Channel> channel_;
    std::uint64_t next_id_ = 1;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    Limits limits_;
};

}  // namespace ombrafell_core::own::process
