// Writes that fail the way they do on a full disk, for tests of what a failed save leaves.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace ombrafell_test {

// While it lives, no file of this process can grow past `bytes`: a write that would fails
// with EFBIG (the signal such a write raises is ignored meanwhile). Reading is not affected.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace ombrafell_test
