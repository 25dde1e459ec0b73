// The shell's side of the updater: the check and install commands with their progress events
// and the restart, the release notes, and the removal of the last update's backups at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/ui/shell/commands.hpp"
#include "apps/ui/shell/error.hpp"
#include "apps/ui/shell/shell.hpp"
#include "core/update.hpp"

namespace ombrafell_app::updates {

using ombrafell_core::update::Available;
using ombrafell_core::update::UpdateError;
using error::UiError;
using error::UiResult;
using Json = nlohmann::ordered_json;

// This build's key in the manifest's packages. The Windows build's key is "windows"; a
// package for another platform is never unpacked over this one's programs.
#if defined(_WIN32)
inline constexpr std::string_view platform_key = "windows";
#else
inline constexpr std::string_view platform_key = "linux-x86_64";
#endif

// Where updates come from and which version this is.
struct Source {
    std::string manifest_url;  // empty or blank: this build does not check for updates
    std::string public_key;    // standard base64
    std::string current_version;
    std::string platform;
    ombrafell_core::update::ClientSettings client;

    bool enabled() const;
};

// The build's settings: its manifest address and key, its version and `platform_key`.
Source built_in();

// The running program as it was started: its path, read before anything could move or
// replace its file, and the arguments after its name.
struct Program {
    std::optional<std::filesystem::path> path;  // none when the system could not tell
    std::vector<std::string> arguments;
};

// Reads the program's path from the system now; call it first thing at start.
Program capture_program(int argc, char** argv);

// The update last found, process-wide. The lock is held only to copy or replace the value.
class Found {
public:
    std::optional<Available> get() const;
    void replace(std::optional<Available> value);

private:
    mutable std::mutex mutex_;
    std::optional<Available> value_;
};
extern Found FOUND;

// The newer version as the front end sees it.
struct UpdateInfo {
    std::string version;
    std::string date;
    bool has_notes = false;
    std::uint64_t size = 0;

    static UpdateInfo of(const Available& available);
};

// The answer of `update_check`.
struct UpdateStatus {
    bool enabled = false;
    std::string current;
    std::optional<UpdateInfo> available;
};

// The payload of "update-progress".
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

void to_json(Json& out, const UpdateInfo& info);     // {version, date, hasNotes, size}
void to_json(Json& out, const UpdateStatus& status); // {enabled, current, available}
void to_json(Json& out, const Progress& progress);   // {done, total}

// Passes on about one report per 1 % of the package, and always the last one.
class ProgressThrottle {
public:
    explicit ProgressThrottle(std::function<void(Progress)> send) : send_(std::move(send)) {}
    void operator()(std::uint64_t done, std::uint64_t total);

private:
    std::function<void(Progress)> send_;
    std::uint64_t last_ = 0;
};

// What the update commands need of the app around them.
struct Context {
    Source source = built_in();
    Program program;
    shell::Shell* shell = nullptr;   // for the progress events and the app's exit
    asio::any_io_executor blocking;  // the pool for blocking jobs
};

// The folder that holds the program, or `internal` "cannot find the app's folder".
UiResult<std::filesystem::path> app_dir(const Program& program);

// An updater error as the front end gets it: `update-failed` with the error's text.
UiError ui_error(const UpdateError& error);

// Checks for a newer version and keeps what it found in `FOUND`; a failed check leaves
// `FOUND` as it was.
asio::awaitable<commands::Answer> update_check(std::shared_ptr<const Context> context);
// Installs the update in `FOUND` and restarts the app, unless the user has closed the app's
// main window meanwhile (the new version then runs at the next start). Only one installation
// runs at a time, in this process or any other; a second one is refused at once.
asio::awaitable<commands::Answer> update_install(std::shared_ptr<const Context> context);
// Opens the found update's release notes in the browser, without waiting for it.
commands::Answer update_open_notes();

// At start: undoes a replacement of the program's files that was cut short (unless another
// app process is installing), then deletes every "*.old" file under the program's folder (the
// last update's backups). When the program on disk after the roll-back is not the one running,
// it starts in this process's place.
void clean_up_last_update(const Program& program);

// For an app that is about to end: waits for a replacement of the program's files under way to
// be done (it is local file work), and lets no other start, so that the app never ends with its
// files half replaced.
void finish_replacing();

// The three update commands, in their order; the default context when none is given.
void register_commands(commands::Dispatcher& dispatcher, std::shared_ptr<const Context> context);

}  // namespace ombrafell_app::updates
