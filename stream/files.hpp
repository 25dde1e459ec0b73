// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "stream/error.hpp"

namespace ombrafell_stream::files {

// Reads the whole file. A failure is the system's error (its cause is kept, so callers
// can tell a missing file with `is(std::errc::no_such_file_or_directory)`).
Result<std::string> read_all(const std::filesystem::path& path);

// Creates the folder and every missing parent; the system's error on failure.
Status create_folders(const std::filesystem::path& folder);

// An exclusive lock on a folder, held until the value is dropped: whoever takes the same
// folder's lock meanwhile, in this process or another, waits. A read-modify-write of a file in
// the folder done under it cannot lose another writer's change. The lock is on the folder
// itself, so nothing is left behind and a read-only folder can be locked too.
class FolderLock {
public:
    // Waits for the lock. The system's error when the folder cannot be opened or locked.
    static Result<FolderLock> take(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Replaces the file with `bytes` so that a crash or a full disk never leaves a half-written
// file: the bytes go to a temporary file in the same folder, created with `mode`, which is
// flushed to disk and then renamed over the target.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace ombrafell_stream::files
