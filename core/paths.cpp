/*
 * Finds the per-user data folder and opens the log files for each run. data_dir picks a root from
 * environment variables through data_root and appends "Ombrafell". Only when that path cannot be
 * stat'ed does it let migrate_legacy rename an older folder into place. fresh_log_file builds on
 * data_dir: it moves the previous log aside and opens a new one, handing the descriptor to
 * OwnedFd, which closes it when the object goes or is overwritten by a move.
 */
#include "core/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream/log.hpp"

namespace ombrafell_core::paths {
namespace {

namespace logging = ombrafell_stream::logging;
namespace fs = std::filesystem;

constexpr const char* target = "ombrafell_core::paths";

// Folders that earlier versions of the app used, in the order they are looked for.
constexpr const char* legacy_names[] = {"FarrowdeneLocal", "Farrowdene"};

// The per-user data root, or nothing when the variable that decides is unusable.
std::optional<fs::path> data_root() {
    fs::path root;
    // The first variable that is set wins even when its value is unusable: a relative LOCALAPPDATA
    // returns nothing rather than falling through to XDG_DATA_HOME.
    if (const char* local = std::getenv("LOCALAPPDATA")) {
        root = local;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
        root = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        root = home;
        if (!root.is_absolute()) return std::nullopt;
        root /= ".local/share";
    } else {
        return std::nullopt;
    }
    // An empty value gives an empty path, which is not absolute, so it also ends here.
    if (!root.is_absolute()) return std::nullopt;
    return root;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder; any stat failure
    // counts as not a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void migrate_legacy(const fs::path& root, const fs::path& target_dir) {
    // Only the first name that is a folder is tried, and the loop returns whether or not its
    // rename worked, so "Farrowdene" is not looked at while "FarrowdeneLocal" exists.
    for (const char* name : legacy_names) {
        const fs::path legacy = root / name;
        if (!is_folder(legacy)) continue;
        // A failed rename leaves the old folder where it was; it is only logged, and data_dir
        // still returns the new path.
        if (::rename(legacy.c_str(), target_dir.c_str()) != 0) {
            logging::warn(target, "could not move the old data folder",
                          {logging::field("error", CoreError::io_errno(errno).get<error::Io>()->detail),
                           logging::field("from", legacy.string())});
        }
        return;
    }
}

}  // namespace

Result<fs::path> data_dir() {
    auto root = data_root();
    if (!root) return CoreError(error::NoDataDir{});
    fs::path dir = *root / "Ombrafell";
    struct stat st {};
    // Any stat failure, not only a missing path, leads to the migration attempt; when the path
    // exists, even as a file, nothing is moved.
    if (::stat(dir.c_str(), &st) != 0) migrate_legacy(*root, dir);
    return dir;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // A self-move must not close the descriptor it keeps; otherwise the held one is closed before
    // taking over the other's, and the other is left at -1 so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    // Negative means empty, so a default-made or moved-from object closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

Result<LogFile> fresh_log_file(std::string_view name) {
    const fs::path logs = OMB_TRY(data_dir()) / "logs";
    std::error_code ec;
    // This also creates the data folder itself, which data_dir never does.
    fs::create_directories(logs, ec);
    if (ec) return CoreError::io(ec);

    const fs::path path = logs / (std::string(name) + ".log");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const fs::path previous = logs / (std::string(name) + ".previous.log");
        // The rename replaces any older ".previous.log"; on failure the function returns before
        // the open, so the current log is not truncated.
        if (::rename(path.c_str(), previous.c_str()) != 0) return CoreError::io_errno(errno);
    }
    // O_CLOEXEC keeps the descriptor from being inherited by programs started later through exec.
    OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) return CoreError::io_errno(errno);
    return LogFile{std::move(file), path};
}

}  // namespace ombrafell_core::paths
