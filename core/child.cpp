/*
 * Starts and manages child processes with posix_spawn. start makes pipes with close-on-exec, lets
 * SpawnSettings place the child's ends on descriptors 0 to 2 and put the child in a new process
 * group, and keeps only the parent's ends in the Child handle. The handle caches the exit status
 * once waitid has reaped the child, and terminate, wait and release consult that cache so a reaped
 * id is never signalled or waited on again. run_to_end, read_lines and write_all work on the
 * descriptors the handle gives out, and current_program reads an override shared under a mutex
 * before it falls back to /proc/self/exe.
 */
#include "core/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "stream/utf8.hpp"

// The process environment, handed unchanged to every child by spawn.
extern char** environ;

namespace ombrafell_core::child {
namespace {

namespace fs = std::filesystem;

// Guards the override, which tests may set while other threads call current_program.
std::mutex program_folder_mutex;
std::optional<fs::path> program_folder_override;

// Writing to a child that has ended must give an error, not end the app.
void ignore_sigpipe() {
    // The handler is set once for the whole process, whichever of start or write_all runs first.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    OwnedFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's ends out of every child; the child's own ends reach it only as
    // the copies made on descriptors 0 to 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

ExitStatus status_of(const siginfo_t& info) {
    // Any other code, such as killed or dumped, means si_status holds the number of the signal.
    if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
    return ExitStatus{std::nullopt, info.si_status};
}

// The spawn settings every child gets: its own process group, no blocked signals, and the
// default action for every signal the app ignores (ignored signals would otherwise stay
// ignored in the child).
class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // The app ignores SIGPIPE (see ignore_sigpipe); listing it here gives the child the
        // default action back.
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // The three standard descriptors, then nothing else: descriptors that someone opened
    // without close-on-exec stay with the app too.
    void standard(int in, int out, int err) {
        ::posix_spawn_file_actions_adddup2(&actions_, in, 0);
        ::posix_spawn_file_actions_adddup2(&actions_, out, 1);
        ::posix_spawn_file_actions_adddup2(&actions_, err, 2);
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }

    int spawn(pid_t& pid, const Command& command) {
        // argv[0] is the full program path; argv points into texts, which must live until
        // posix_spawn returns, so both stay local to this call.
        std::vector<std::string> texts{command.program.string()};
        texts.insert(texts.end(), command.args.begin(), command.args.end());
        std::vector<char*> argv;
        argv.reserve(texts.size() + 1);
        for (auto& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, which is why start passes
        // rc to io_errno.
        return ::posix_spawn(&pid, command.program.c_str(), &actions_, &attr_, argv.data(), environ);
    }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit status {}", *code);
    if (signal) return fmt::format("signal {}", *signal);
    return "unknown end";
}

Result<Child> Child::start(const Command& command, Input input) {
    ignore_sigpipe();
    OwnedFd child_in;
    OwnedFd parent_in;
    if (input == Input::pipe) {
        auto in = OMB_TRY(make_pipe());
        child_in = std::move(in.read);
        parent_in = std::move(in.write);
    } else {
        // Without a pipe the child reads from the null device and sees the end of its input at
        // once.
        child_in = OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (child_in.get() < 0) return CoreError::io_errno(errno);
    }
    auto out = OMB_TRY(make_pipe());
    auto err = OMB_TRY(make_pipe());

    SpawnSettings settings;
    // The child's ends stay in this function's locals and are not kept in the handle, which holds
    // only the parent's reading ends and, with Input::pipe, the writing end of standard input.
    settings.standard(child_in.get(), out.write.get(), err.write.get());
    Child child;
    const int rc = settings.spawn(child.pid_, command);
    if (rc != 0) {
        // A failed spawn leaves pid_ at -1 so that release signals nothing when this handle goes.
        child.pid_ = -1;
        return CoreError::io_errno(rc);
    }
    child.in_ = std::move(parent_in);
    child.out_ = std::move(out.read);
    child.err_ = std::move(err.read);
    return child;
}

// The source is left with pid -1, so its destructor does nothing to the child now owned here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child this handle held is terminated and reaped first, so assigning over a live
        // handle never leaves an unreaped process.
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::move(other.status_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    // Only a started child that is not yet reaped is killed and reaped; a moved-from or failed
    // handle has pid -1.
    if (pid_ > 0 && !status_) {
        (void)terminate();
        (void)wait();
    }
    pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    // A cached status means the child is already reaped; waiting on its id again could find
    // another process.
    if (status_) return status_;
    // Zeroed first because with WNOHANG waitid succeeds and leaves si_pid at 0 while the child
    // still runs.
    siginfo_t info{};
    for (;;) {
        // Interrupted calls are retried; any other failure is returned as Io.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) break;
        if (errno != EINTR) return CoreError::io_errno(errno);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    status_ = status_of(info);
    return status_;
}

Status Child::terminate() {
    if (status_ || pid_ <= 0) return {};
    // The negative id addresses the process group the child leads, so processes it started in that
    // group are killed with it.
    if (::kill(-pid_, SIGKILL) != 0) return CoreError::io_errno(errno);
    return {};
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) == 0) break;
        if (errno != EINTR) return CoreError::io_errno(errno);
    }
    status_ = status_of(info);
    return *status_;
}

Result<Finished> run_to_end(const Command& command, std::chrono::nanoseconds limit, std::string_view label) {
    using Clock = std::chrono::steady_clock;
    auto child = OMB_TRY(Child::start(command, Input::null));
    const auto deadline = Clock::now() + limit;
    // Kills and reaps the child before reporting, so a timed-out run leaves no process behind.
    const auto timed_out = [&]() -> CoreError {
        (void)child.terminate();
        (void)child.wait();
        return error::Timeout{std::string(label), limit};
    };
    OwnedFd out = child.take_stdout();
    OwnedFd err = child.take_stderr();
    std::string bytes;
    std::array<char, 8192> buffer;
    while (out.get() >= 0 || err.get() >= 0) {
        // Rounded up so that, say, 0.4 ms left waits 1 ms instead of counting as already timed
        // out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return timed_out();
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        // A closed side holds a negative descriptor, which poll skips; each wait is capped at
        // 60,000 ms so the int timeout stays in range, and the deadline is checked again after
        // every slice.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Any other poll failure stops reading and goes on to wait for the exit.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            // End of data or a read error closes that side; the loop ends once both sides are
            // closed.
            if (got <= 0) {
                (i == 0 ? out : err) = OwnedFd();
            } else if (i == 0) {
                // Only standard output is kept; standard error is read only so that the child
                // never blocks on a full pipe.
                bytes.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    // Both pipes have closed; the program may still run.
    for (;;) {
        // Checked every 50 ms until the deadline, since the program may outlive its closed pipes.
        auto state = OMB_TRY(child.try_wait());
        if (state) return Finished{*state, ombrafell_stream::utf8::repair(bytes)};
        if (Clock::now() >= deadline) return timed_out();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void read_lines(OwnedFd fd, const std::function<bool(std::string line)>& each) {
    std::array<char, 8192> buffer;
    std::string pending;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        // For example, a read of "ab\r\ncd" hands over the line "ab" and leaves "cd" pending for
        // the next read or for the end.
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::string_view line(pending.data() + start, lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!each(ombrafell_stream::utf8::repair(line))) return;
        }
        // Only the whole lines handed over are dropped; a partial line waits for more data.
        pending.erase(0, start);
    }
    // Text after the last LF is handed over as a final line; the answer of each no longer matters
    // here.
    if (!pending.empty()) (void)each(ombrafell_stream::utf8::repair(pending));
}

Status write_all(int fd, std::string_view bytes) {
    // With SIGPIPE ignored, a write to a reader that is gone fails with EPIPE and is returned as
    // Io.
    ignore_sigpipe();
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return CoreError::io_errno(errno);
        }
        // A partial write advances the view, and the rest goes out on the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

Result<fs::path> current_program() {
    {
        // The lock covers only the override, not the read of the link.
        std::lock_guard lock(program_folder_mutex);
        if (program_folder_override) return *program_folder_override / "ombrafell-app";
    }
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running executable.
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return CoreError::io(ec);
    return path;
}

void set_program_folder_for_tests(std::optional<fs::path> folder) {
    std::lock_guard lock(program_folder_mutex);
    // Passing nullopt returns current_program to the real executable.
    program_folder_override = std::move(folder);
}

}  // namespace ombrafell_core::child
