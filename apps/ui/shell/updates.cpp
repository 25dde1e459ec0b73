#include "apps/ui/shell/updates.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "stream/log.hpp"

extern char** environ;

namespace ombrafell_app::updates {
namespace {

namespace fs = std::filesystem;
namespace log = ombrafell_stream::logging;
namespace update = ombrafell_core::update;
using ombrafell_core::paths::OwnedFd;

constexpr std::string_view log_target = "ombrafell_app::updates";

// Starts a program from an argument vector (the first is its name) with this process's
// environment and only the three standard descriptors. `search` looks the file up on PATH.
// The child's id, or the system's error text.
ombrafell_stream::Result<pid_t, std::string> spawn(const std::string& file, const std::vector<std::string>& args,
                                                   bool search) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The caller may be a worker thread with signals blocked or a process that ignores some:
    // the child starts with none blocked and SIGPIPE at its default.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = search ? posix_spawnp(&pid, file.c_str(), &actions, &attributes, argv.data(), environ)
                              : posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return UpdateError::errno_text(failed);
    return pid;
}

// Reaps the child whenever it ends, without anyone waiting for it.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// The exclusive right to install, held from the download until the restart. A lock on a
// file of the work folder: each holder opens the file itself, so a second installation in
// this process or in another app process is refused alike.
class InstallLock {
public:
    static UiResult<InstallLock> take(const fs::path& work_folder) {
        std::error_code ec;
        fs::create_directories(work_folder, ec);
        if (ec) return ui_error(UpdateError::io(ec));
        const fs::path file = work_folder / "install.lock";
        OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return ui_error(UpdateError::io_errno(errno));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return UiError::internal("an update is already being installed");
            return ui_error(UpdateError::io_errno(errno));
        }
        return InstallLock(std::move(fd));
    }

    // The lock at start, when no installation can have begun in this process: none when an
    // installation in another process holds it. A lock file that is not there yet holds nothing.
    static std::optional<InstallLock> take_existing(const fs::path& work_folder) {
        OwnedFd fd(::open((work_folder / "install.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return InstallLock(OwnedFd());
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::nullopt;
            break;
        }
        return InstallLock(std::move(fd));
    }

private:
    explicit InstallLock(OwnedFd fd) : fd_(std::move(fd)) {}
    OwnedFd fd_;  // the lock goes with the descriptor
};

// Held while the program's files are being replaced; once the app is ending, no replacement
// starts.
std::mutex replacing;
bool app_ending = false;  // under `replacing`

// Download, unpacking and replacement, on a blocking worker. After success the unpacked
// files and the archive are deleted.
UiResult<void> install_files(const Available& found, const fs::path& work, const fs::path& install_folder,
                             const update::ClientSettings& client, ProgressThrottle& throttle) {
    auto installed = [&]() -> update::Status {
        const auto report = [&throttle](std::uint64_t done, std::uint64_t total) { throttle(done, total); };
        const fs::path archive = OMB_TRY(update::download(found.package, work, report, client));
        const fs::path staged = work / "staged";
        OMB_TRY(update::extract(archive, staged));
        const fs::path root = OMB_TRY(update::package_root(staged));
        {
            std::lock_guard hold(replacing);
            if (app_ending) return UpdateError(ombrafell_core::update::Io{"the app is ending"});
            OMB_TRY(update::apply(root, install_folder));
        }
        std::error_code ec;
        fs::remove_all(staged, ec);
        fs::remove(archive, ec);
        return {};
    }();
    if (!installed) return ui_error(installed.error());
    return {};
}

// How an installation ended for the app.
enum class Restart : std::uint8_t { started, closed };

// Starts the program again at the path it was started from, with its arguments, then ends
// this process through the shell's normal exit. Decided on the event loop, where windows
// close: once the user has closed the app's window, the app is not started again, and the new
// version runs at the next start.
ombrafell_stream::Result<Restart, std::string> restart(const Context& context, const std::string& version) {
    if (context.shell == nullptr) return std::string("there is no shell to end the app through");
    shell::Shell* shell = context.shell;
    return shell->call([&]() -> ombrafell_stream::Result<Restart, std::string> {
        if (!shell->has_window("main")) {
            log::info(log_target, "update installed; the app was closed and does not start again",
                      {log::field("version", version)});
            return Restart::closed;
        }
        log::info(log_target, "update installed; restarting", {log::field("version", version)});
        std::vector<std::string> args{context.program.path->string()};
        args.insert(args.end(), context.program.arguments.begin(), context.program.arguments.end());
        const pid_t pid = OMB_TRY(spawn(args.front(), args, false));
        log::info(log_target, "the app starts again", {log::field("pid", pid)});
        shell->exit();
        return Restart::started;
    });
}

// After a roll-back the program on disk is the old one again, while this process may be the
// new one, started from the file the roll-back took away: the restored program then starts in
// its place, with the same arguments, so that the version that runs is the one on disk.
void start_restored(const Program& program) {
    struct stat running {};
    struct stat installed {};
    if (!program.path || ::stat("/proc/self/exe", &running) != 0 || ::stat(program.path->c_str(), &installed) != 0) {
        return;
    }
    if (running.st_dev == installed.st_dev && running.st_ino == installed.st_ino) return;
    log::warn(log_target, "the restored program starts in this one's place",
              {log::field("program", program.path->string())});
    std::vector<std::string> args{program.path->string()};
    args.insert(args.end(), program.arguments.begin(), program.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Nothing this process opened goes over to the program that takes its place.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(argv.front(), argv.data());
    log::error(log_target, "the restored program could not start",
               {log::field("error", UpdateError::errno_text(errno))});
}

}  // namespace

Found FOUND;

bool Source::enabled() const { return !ombrafell_core::text::trim(manifest_url).empty(); }

Source built_in() {
    return Source{update::manifest_url().value_or(""), std::string(update::public_key()), OMBRAFELL_VERSION,
                  std::string(platform_key), {}};
}

Program capture_program(int argc, char** argv) {
    Program program;
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) program.path = std::move(path);
    for (int i = 1; i < argc; ++i) program.arguments.emplace_back(argv[i]);
    return program;
}

std::optional<Available> Found::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void Found::replace(std::optional<Available> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

UpdateInfo UpdateInfo::of(const Available& available) {
    return UpdateInfo{available.version, available.date, available.notes.has_value(), available.package.size};
}

void to_json(Json& out, const UpdateInfo& info) {
    out = Json::object();
    out["version"] = info.version;
    out["date"] = info.date;
    out["hasNotes"] = info.has_notes;
    out["size"] = info.size;
}

void to_json(Json& out, const UpdateStatus& status) {
    out = Json::object();
    out["enabled"] = status.enabled;
    out["current"] = status.current;
    out["available"] = status.available ? Json(*status.available) : Json(nullptr);
}

void to_json(Json& out, const Progress& progress) {
    out = Json::object();
    out["done"] = progress.done;
    out["total"] = progress.total;
}

void ProgressThrottle::operator()(std::uint64_t done, std::uint64_t total) {
    if (done != total && done - last_ < total / 100) return;
    last_ = done;
    send_(Progress{done, total});
}

UiResult<fs::path> app_dir(const Program& program) {
    if (!program.path || !program.path->has_parent_path()) return UiError::internal("cannot find the app's folder");
    return program.path->parent_path();
}

UiError ui_error(const UpdateError& error) { return UiError{error::codes::update_failed, error.message(), std::nullopt}; }

asio::awaitable<commands::Answer> update_check(std::shared_ptr<const Context> context) {
    const Source& source = context->source;
    const bool enabled = source.enabled();
    std::optional<Available> found;
    if (enabled) {
        auto work = [source]() -> UiResult<std::optional<Available>> {
            auto checked = update::check_at(source.manifest_url, source.platform, source.public_key,
                                            source.current_version, source.client);
            if (!checked) return ui_error(checked.error());
            return std::move(checked).value();
        };
        auto checked = co_await commands::blocking(context->blocking, std::move(work));
        if (!checked) co_return std::move(checked).error();
        found = std::move(checked).value();
    }
    FOUND.replace(found);
    UpdateStatus status{enabled, source.current_version, std::nullopt};
    if (found) status.available = UpdateInfo::of(*found);
    co_return Json(status);
}

asio::awaitable<commands::Answer> update_install(std::shared_ptr<const Context> context) {
    const std::optional<Available> found = FOUND.get();
    if (!found) co_return UiError::internal("no update to install; check again");
    auto install_folder = app_dir(context->program);
    if (!install_folder) co_return std::move(install_folder).error();
    auto data = ombrafell_core::paths::data_dir();
    if (!data) co_return UiError::internal(data.error().message());
    const fs::path work = data.value() / "updates";
    auto lock = InstallLock::take(work);
    if (!lock) co_return std::move(lock).error();

    shell::Shell* shell = context->shell;
    ProgressThrottle throttle([shell](Progress progress) {
        if (shell == nullptr) return;
        shell->post([shell, payload = Json(progress).dump()] { (void)shell->emit("update-progress", payload); });
    });
    auto job = [found, work, folder = install_folder.value(), client = context->source.client,
                throttle = std::move(throttle)]() mutable {
        return install_files(*found, work, folder, client, throttle);
    };
    auto installed = co_await commands::blocking(context->blocking, std::move(job));
    if (!installed) co_return std::move(installed).error();

    auto restarted = restart(*context, found->version);
    if (!restarted) {
        log::error(log_target, "the app could not restart", {log::field("error", restarted.error())});
        co_return UiError::internal(
            fmt::format("the update is installed but the app could not restart: {}", restarted.error()));
    }
    // The page goes with the app; the lock is let go once the exit is under way.
    co_return Json(nullptr);
}

commands::Answer update_open_notes() {
    const std::optional<Available> found = FOUND.get();
    if (!found || !found->notes || !found->notes->starts_with("https://")) {
        return UiError::internal("no release notes to open");
    }
    auto started = spawn("xdg-open", {"xdg-open", *found->notes}, true);
    if (!started) return UiError::internal(fmt::format("could not open the browser: {}", started.error()));
    reap_later(started.value());
    return Json(nullptr);
}

void clean_up_last_update(const Program& program) {
    auto folder = app_dir(program);
    if (!folder) return;
    std::error_code ec;
    if (fs::symlink_status(folder.value() / update::replacement_journal, ec).type() != fs::file_type::not_found) {
        // A replacement was cut short, unless another app process is installing right now.
        std::optional<InstallLock> lock;
        if (auto data = ombrafell_core::paths::data_dir()) {
            lock = InstallLock::take_existing(data.value() / "updates");
            if (!lock) {
                log::info(log_target, "an update is being installed; its files are left as they are");
                return;
            }
        }
        auto rolled = update::roll_back(folder.value());
        if (!rolled) {
            // The backups stay for the next start to try again.
            log::error(log_target, "the interrupted update could not be rolled back",
                       {log::field("error", rolled.error().message())});
            return;
        }
        log::warn(log_target, "the interrupted update was rolled back");
        if (*rolled) start_restored(program);
    }
    update::remove_old(folder.value());
}

void finish_replacing() {
    std::unique_lock hold(replacing, std::try_to_lock);
    if (!hold.owns_lock()) {
        log::info(log_target, "the app ends once the update's files are in place");
        hold.lock();
    }
    app_ending = true;
}

void register_commands(commands::Dispatcher& dispatcher, std::shared_ptr<const Context> context) {
    if (!context) context = std::make_shared<const Context>();
    dispatcher.add_task("update_check", [context](commands::Args) { return update_check(context); });
    dispatcher.add_task("update_install", [context](commands::Args) { return update_install(context); });
    dispatcher.add_inline("update_open_notes", [](const commands::Args&) { return update_open_notes(); });
}

}  // namespace ombrafell_app::updates
