/*
 * Drives the streaming engine as a child process for the guest's operations. run starts the engine
 * with the given arguments, gathers its standard output lines on one thread and forwards its
 * standard error to the log on another. It polls until the engine exits, is cancelled or passes
 * its limit, then parses the gathered output into JSON events. is_paired, pair and stream each
 * build their arguments, call run once and interpret its result; pair and stream also append the
 * name options from the saved settings.
 */
#include "core/own/client.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/settings.hpp"
#include "core/words.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::own::client {

namespace fs = std::filesystem;
namespace logging = ombrafell_stream::logging;

namespace {

constexpr auto poll_interval = 50ms;

// A failed run whose error message contains either phrase is reported as Unreachable instead of
// Failed.
bool unreachable(const std::string& message) {
    return message.find("no answer from") != std::string::npos || message.find("cannot find") != std::string::npos;
}

std::vector<std::string> name_args(const fs::path& app_data) {
    // The settings are reloaded from the data folder on every call, so each run uses the current
    // names.
    return settings::Settings::load(app_data).name_args();
}

}  // namespace

std::vector<std::string> play_args(const backend::StreamOptions& o) {
    std::vector<std::string> args;
    if (o.resolution) args.insert(args.end(), {"--height", std::to_string(o.resolution->second)});
    if (o.fps) args.insert(args.end(), {"--fps", std::to_string(*o.fps)});
    if (o.bitrate_kbps) {
        // Rounds up to whole megabits with a floor of one: 2500 kbps gives 3, 1000 gives 1, and 0
        // gives 1.
        const std::uint64_t mbps = std::max<std::uint64_t>(1, (std::uint64_t{*o.bitrate_kbps} + 999) / 1000);
        args.insert(args.end(), {"--mbps", std::to_string(mbps)});
    }
    if (o.codec != backend::VideoCodec::auto_) args.insert(args.end(), {"--codec", std::string(words::word(o.codec))});
    for (const auto& key : o.unshared_controllers) args.insert(args.end(), {"--unshare", key});
    if (o.display_mode != backend::DisplayMode::windowed) args.push_back("--fullscreen");
    if (o.vsync == false) args.push_back("--tearing");
    if (o.statistics) args.push_back("--statistics");
    if (o.keep_black_bars) args.push_back("--keep-black-bars");
    return args;
}

OwnClient::OwnClient(fs::path app_data, std::chrono::nanoseconds paired_limit)
    : app_data_(std::move(app_data)), paired_limit_(paired_limit) {}

Status OwnClient::prepare() {
    // This only checks that process::exe succeeds; its value is discarded.
    OMB_TRY(process::exe());
    return {};
}

Result<OwnClient::Run> OwnClient::run(const fs::path& app_data, const std::string& host,
                                      const std::vector<std::string>& args,
                                      std::optional<std::chrono::nanoseconds> limit,
                                      const backend::CancelToken& cancel) {
    auto cmd = OMB_TRY(process::command(app_data));
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto engine = OMB_TRY(child::Child::start(cmd, child::Input::null));

    // The output lines live on this stack frame, so both reader threads must be joined on every
    // return path.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::thread out_reader;
    std::thread err_reader;
    const auto join = [&] {
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    };
    // A reader that fails only loses what it had not read yet.
    try {
        // Each reader owns its pipe, and any exception it raises is caught inside the thread,
        // because an exception escaping a std::thread would end the program.
        out_reader = std::thread([&lines_mutex, &lines, pipe = engine.take_stdout()]() mutable {
            try {
                child::read_lines(std::move(pipe), [&](std::string line) {
                    std::lock_guard lock(lines_mutex);
                    lines.push_back(std::move(line));
                    return true;
                });
            } catch (...) {
            }
        });
        err_reader = std::thread([pipe = engine.take_stderr()]() mutable {
            try {
                process::log_engine_lines(std::move(pipe));
            } catch (...) {
            }
        });
    } catch (const std::system_error& e) {
        // No thread for a pipe: the engine goes, which ends the reader already started.
        (void)engine.terminate();
        (void)engine.wait();
        join();
        return CoreError::io_errno(e.code().value());
    }

    enum class End : std::uint8_t { exited, cancelled, timed_out } end = End::exited;
    child::ExitStatus status;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto state = engine.try_wait();
        // A failed wait still terminates, reaps and joins the engine before passing the error on.
        if (!state) {
            (void)engine.terminate();
            (void)engine.wait();
            join();
            return std::move(state).error();
        }
        if (*state) {
            status = **state;
            break;
        }
        const bool cancelled = cancel.is_cancelled();
        // Cancellation wins when both conditions hold, because it is tested first; with no limit,
        // only cancellation or exit ends the loop.
        if (cancelled || (limit && std::chrono::steady_clock::now() - start >= *limit)) {
            (void)engine.terminate();
            (void)engine.wait();
            end = cancelled ? End::cancelled : End::timed_out;
            break;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // After the join no thread touches lines, so they are read without the mutex.
    join();

    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    // The lines are rejoined with newlines because process::events parses a single text.
    auto found = process::events(text);
    switch (end) {
        case End::cancelled:
            return CoreError(error::Cancelled{});
        case End::timed_out:
            return CoreError(error::Timeout{std::string(process::timeout_label), *limit});
        case End::exited:
            break;
    }
    // A failure without an error event is not an error here: it returns a Run with succeeded
    // false, and the caller decides what that means.
    if (!status.success() && found.error) {
        if (unreachable(*found.error)) return CoreError(error::Unreachable{host});
        return process::failed(std::move(*found.error));
    }
    return Run{status.success(), std::move(found.values), status};
}

Result<bool> OwnClient::is_paired(const backend::HostAddress& host) {
    const backend::CancelToken never;
    auto ran = OMB_TRY(run(app_data_, host.text(), {"paired", host.text()}, paired_limit_, never));
    // A non-zero exit is an error, while a successful run without a matching event means the
    // device is not paired.
    if (!ran.succeeded) return process::ended_unexpectedly(ran.status);
    for (const auto& value : ran.values) {
        if (!value.is_object()) continue;
        const auto event = value.find("event");
        const auto paired = value.find("paired");
        if (event != value.end() && *event == "pairing" && paired != value.end() && *paired == true) return true;
    }
    return false;
}

Status OwnClient::pair(const backend::HostAddress& host, const backend::Pin& pin, std::chrono::nanoseconds limit,
                       const backend::CancelToken& cancel) {
    // A missing engine is reported as itself; only the engine's own failures are pairing errors.
    OMB_TRY(process::exe());
    std::vector<std::string> args{"pair", host.text(), "--pin", pin.digits()};
    const auto names = name_args(app_data_);
    args.insert(args.end(), names.begin(), names.end());
    auto ran = run(app_data_, host.text(), args, limit, cancel);
    if (!ran) {
        // Engine failures become Pairing with the same detail; every other error, such as
        // Unreachable, Cancelled or Timeout, passes through unchanged.
        if (const auto* f = ran.error().get<error::Failed>()) return CoreError(error::Pairing{f->detail});
        return std::move(ran).error();
    }
    // A non-zero exit without an error event is read as the host refusing the PIN.
    if (!ran->succeeded) return CoreError(error::Pairing{"the host did not accept the PIN"});
    return {};
}

Result<bool> OwnClient::stream(const backend::HostAddress& host, const backend::StreamOptions& options,
                               const backend::CancelToken& cancel) {
    std::vector<std::string> args{"play", host.text()};
    const auto play = play_args(options);
    const auto names = name_args(app_data_);
    args.insert(args.end(), play.begin(), play.end());
    args.insert(args.end(), names.begin(), names.end());
    // There is no limit, so a stream lasts until the engine exits or the token is cancelled.
    auto ran = run(app_data_, host.text(), args, std::nullopt, cancel);
    if (!ran) {
        // Cancellation is how a stream normally ends and yields true; a successful exit yields
        // false.
        if (ran.error().kind() == error::Kind::cancelled) return true;
        return std::move(ran).error();
    }
    if (!ran->succeeded) return process::ended_unexpectedly(ran->status);
    return false;
}

}  // namespace ombrafell_core::own::client
