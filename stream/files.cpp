/*
 * Wraps POSIX calls for whole-file reads, folder creation, a folder lock and atomic replacement of
 * a file. Each descriptor sits in the scoped Fd, so every early return closes it; FolderLock takes
 * the descriptor out with std::exchange so it outlives the call. write_atomic writes a randomly
 * named sibling file, fsyncs it, renames it over the target and then fsyncs the parent folder,
 * unlinking the temporary file on any failure after creating it. Errors come back as values built
 * from errno or an error_code.
 */
#include "stream/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

namespace ombrafell_stream::files {
namespace {

// A file descriptor closed when it goes out of scope.
struct Fd {
    // -1 means there is nothing to close, as after a failed open or after the descriptor was moved
    // out with std::exchange.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Twelve lowercase hex characters from six libsodium random bytes, each byte split into its high
// and low nibble; for example the byte 0xa7 gives "a7".
std::string random_suffix() {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[6];
    randombytes_buf(bytes, sizeof bytes);
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// Reserves the size from fstat only as a hint, then reads 64 KiB chunks until read returns 0, so
// the result holds whatever the file yields even if its size changes meanwhile.
Result<std::string> read_all(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return Error::from_errno(errno);
    // A directory is refused with EISDIR before any read is tried.
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried instead of being reported.
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Status create_folders(const std::filesystem::path& folder) {
    // An empty path stands for the current folder, which already exists, so nothing is created.
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::from_code(ec);
    return {};
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
    // O_DIRECTORY makes the open fail when the path is not a folder; an empty path locks ".".
    Fd f{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd < 0) return Error::from_errno(errno);
    // flock blocks until the lock is free; only EINTR restarts the wait, any other error is
    // returned.
    while (::flock(f.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    // Moving the descriptor out leaves -1 in f, so Fd's destructor does not close it and release
    // the lock.
    return FolderLock(std::exchange(f.fd, -1));
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // Closing the descriptor this value held before releases its own lock before it takes over
        // other's.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    auto folder = path.parent_path();
    auto temp = path;
    // The suffix is appended to the full path, so the temporary file lives in the target's folder
    // and the rename stays within one file system.
    temp += ".tmp-" + random_suffix();
    {
        // O_EXCL makes creation fail rather than reuse a file that already has this name.
        Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode))};
        if (f.fd < 0) return Error::from_errno(errno);
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        // write may store fewer bytes than asked; the loop advances p and left until every byte is
        // written.
        while (left > 0) {
            ssize_t n = ::write(f.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                // errno is saved first because unlink may overwrite it.
                int err = errno;
                ::unlink(temp.c_str());
                return Error::from_errno(err);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // The data is flushed before the rename, so the name never points at a file whose contents
        // are not yet on disk.
        if (::fsync(f.fd) != 0) {
            int err = errno;
            ::unlink(temp.c_str());
            return Error::from_errno(err);
        }
    }
    // The inner block has ended, so the temporary file is closed before it is renamed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    }
    // Make the rename itself durable; a folder that cannot be synced is not an error.
    Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

}  // namespace ombrafell_stream::files
