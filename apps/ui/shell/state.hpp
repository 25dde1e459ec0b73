// What the commands share: the one cancellation slot for the pairing loop, a pairing attempt
// or a join, and the handle through which commands and their threads reach the shell, the
// backends and the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "apps/ui/shell/backends.hpp"
#include "apps/ui/shell/shell.hpp"
#include "core/cancel.hpp"

namespace ombrafell_app::updates {
struct Context;
}  // namespace ombrafell_app::updates

namespace ombrafell_app::commands {

using ombrafell_core::cancel::CancelToken;

// The token of the current operation, or none. Its lock is held only while a token is
// swapped or cancelled.
class AppState {
public:
    // Empties the slot and cancels the token it held.
    void cancel();
    // Cancels the token in the slot and puts a fresh one in its place; gives a copy of it.
    CancelToken restart();

private:
    std::mutex lock_;
    std::optional<CancelToken> current_;
};

// The app handle of the commands and of the threads they start; copies share everything.
struct Setup {
    // The running program's path; read from the system at each call when empty.
    std::optional<std::filesystem::path> program;
    // The shell: events, windows. Without one every event send fails (and is logged).
    std::shared_ptr<shell::Shell> app;
    backends::Source backends;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    // The run-time's pool for work that blocks.
    asio::any_io_executor pool;
    // What the update commands work with; the build's own update settings when none.
    std::shared_ptr<const updates::Context> updates;
};

}  // namespace ombrafell_app::commands
