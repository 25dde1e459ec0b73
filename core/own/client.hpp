// The guest's side of the app on the streaming engine: each operation is one engine run
// (`paired`, `pair` or `play`) watched until it ends, is cancelled or runs out of time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/child.hpp"
#include "core/own/process.hpp"

namespace ombrafell_core::own::client {

using namespace std::chrono_literals;

// The engine's `play` options for a stream's options, in the engine's order (the name
// options of the settings are not among them).
std::vector<std::string> play_args(const backend::StreamOptions& options);

class OwnClient final : public backend::ClientBackend {
public:
    // `paired_limit` is how long a pairing check may take.
    explicit OwnClient(std::filesystem::path app_data,
                       std::chrono::nanoseconds paired_limit = process::short_run_limit);

    Status prepare() override;
    Result<bool> is_paired(const backend::HostAddress& host) override;
    Status pair(const backend::HostAddress& host, const backend::Pin& pin, std::chrono::nanoseconds limit,
                const backend::CancelToken& cancel) override;
    Result<bool> stream(const backend::HostAddress& host, const backend::StreamOptions& options,
                        const backend::CancelToken& cancel) override;

    // One finished engine run: whether it exited with status 0, the JSON values it printed
    // in order, and how it ended.
    struct Run {
        bool succeeded = false;
        std::vector<process::Json> values;
        child::ExitStatus status;
    };

    // Runs the engine with "--data-dir", the engine data folder and the arguments, polling
    // every 50 ms, and copies the engine's log into the app's log. The cancel token is
    // tested before the limit; either terminates and reaps the engine (`Cancelled`,
    // `Timeout`). A failed run with an `error` event gives `Unreachable` with `host` when the
    // message says the host could not be reached or found, else `Failed` with the message.
    static Result<Run> run(const std::filesystem::path& app_data, const std::string& host,
                           const std::vector<std::string>& args, std::optional<std::chrono::nanoseconds> limit,
                           const backend::CancelToken& cancel);

private:
    std::filesystem::path app_data_;
    std::chrono::nanoseconds paired_limit_;
};

}  // namespace ombrafell_core::own::client
