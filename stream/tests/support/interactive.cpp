/*
 * Runs a child with its three standard streams on pipes and talks to it. Writes go straight to its
 * standard input. Standard output is read under a deadline through poll into pending_, which
 * read_line cuts into lines and read_rest drains. A background thread collects standard error into
 * a string guarded by a mutex. Once wait reaps the child, its status is kept, and that stops later
 * signals and the destructor's kill.
 */
#include "stream/tests/support/interactive.hpp"

#include "stream/tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ombrafell_test {

InteractiveProcess::InteractiveProcess(const std::string& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
    const Spawned child = spawn_with_pipes(program, args, env);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_fd_ = child.err;
    // Standard error is read on its own thread so a child that fills that pipe cannot stall while
    // the test waits on standard output; the loop ends at end of file or a read error.
    err_reader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(err_mutex_);
            err_text_.append(buffer, static_cast<std::size_t>(n));
        }
    });
}

InteractiveProcess::~InteractiveProcess() {
    // Only a child not yet reaped is killed and reaped, since after wait its pid may belong to
    // another process.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    close_stdin();
    if (out_ >= 0) ::close(out_);
    // The child is gone, so its standard error has ended.
    if (err_reader_.joinable()) err_reader_.join();
    // Closed only after the join, so the reader thread never reads a closed descriptor.
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool InteractiveProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    // Loops over partial writes; with standard input already closed it writes nothing and returns
    // false, while empty bytes on an open input return true.
    while (in_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

void InteractiveProcess::signal(int number) {
    if (!status_ && pid_ > 0) kill(pid_, number);
}

void InteractiveProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> InteractiveProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Bytes after the line feed stay in pending_ for the next call: for pending "ok\nmore" it
        // returns "ok" and keeps "more".
        if (auto at = pending_.find('\n'); at != std::string::npos) {
            std::string line = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            return line;
        }
        // Once output has ended, a last piece without a line feed is never returned here;
        // read_rest hands it out.
        if (out_ended_) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        // Interrupted or timed-out polls loop back, where the deadline check ends the wait.
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out_ended_ = true;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string InteractiveProcess::read_rest(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out_ended_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out_ended_ = true;
            break;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string rest;
    // Swapping hands out every buffered byte, including ones read_line had kept, and leaves
    // pending_ empty.
    rest.swap(pending_);
    return rest;
}

std::optional<int> InteractiveProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polls with WNOHANG every 5 ms so the wait can end at the deadline instead of blocking.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string InteractiveProcess::err() const {
    std::lock_guard lock(err_mutex_);
    return err_text_;
}

}  // namespace ombrafell_test
