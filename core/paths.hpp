// The app's per-user data folder and its log files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace ombrafell_core::paths {

// The app data folder: "Ombrafell" under the per-user data root, the first of LOCALAPPDATA,
// XDG_DATA_HOME and $HOME/.local/share whose variable is set (the engine's own order). A set
// variable that is empty or not an absolute path gives `NoDataDir`, as does none set.
//
// While the folder does not exist, a data folder of an earlier version ("FarrowdeneLocal",
// else "Farrowdene", under the same root) is moved into its place in one rename; a failed
// move is logged and the path returned all the same. Nothing is created.
Result<std::filesystem::path> data_dir();

// An open file descriptor, closed when it goes.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    // Hands the descriptor over; the caller closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct LogFile {
    OwnedFd file;  // open for writing, empty
    std::filesystem::path path;
};

// Opens `logs/<name>.log` in the data folder for this run, empty, after renaming the log of
// the run before (if any) to `logs/<name>.previous.log` over the older one. `Io` when the
// folder cannot be made, the rename fails (the old log is then left as it was) or the
// file cannot be opened.
Result<LogFile> fresh_log_file(std::string_view name);

}  // namespace ombrafell_core::paths
