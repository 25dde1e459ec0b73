// Child processes of the app. A child starts from an argument vector (never a shell string)
// in a process group of its own, so a Ctrl+C in the app's terminal stays with the app, and
// inherits only its three standard descriptors. Standard output and standard error are
// pipes; standard input is the null device, or a pipe when the caller talks to the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace ombrafell_core::child {

using paths::OwnedFd;

// A program and its arguments, ready to start.
struct Command {
    std::filesystem::path program;  // a full path: no search on PATH
    std::vector<std::string> args;  // after the program's own name
};

enum class Input : std::uint8_t { null, pipe };

// How a child ended: its exit status, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
    // "exit status N" or "signal N".
    std::string describe() const;
};

// A started child. It is never signalled once it has been reaped (its id may belong to
// another process by then). A child still unreaped when its handle goes is terminated and
// reaped.
class Child {
public:
    // Starts the program with the app's environment. Standard input, output and error are
    // set up as described above; a failure to start is `Io` with the system's error.
    static Result<Child> start(const Command& command, Input input);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t id() const { return pid_; }

    // The parent's ends of the pipes; each can be taken once (then the handle holds none).
    OwnedFd take_stdin() { return std::move(in_); }
    OwnedFd take_stdout() { return std::move(out_); }
    OwnedFd take_stderr() { return std::move(err_); }

    // The exit status once the child has ended (it is then reaped), nothing while it runs.
    // Never blocks.
    Result<std::optional<ExitStatus>> try_wait();
    // Kills the child's whole process group at once. Does nothing to a reaped child.
    Status terminate();
    // Blocks until the child has ended, and reaps it.
    Result<ExitStatus> wait();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once reaped
    OwnedFd in_, out_, err_;
};

// What a program printed on its standard output, decoded as UTF-8 with every invalid
// sequence replaced, and how it ended.
struct Finished {
    ExitStatus status;
    std::string out;
};

// Runs the program with empty input to its end, draining both pipes at once so that it never
// blocks on a full one. Its standard error is read and discarded. `Io` when it cannot start.
// When `limit` passes first, the program is terminated and reaped, and the result is
// `Timeout` with `label` and the limit.
Result<Finished> run_to_end(const Command& command, std::chrono::nanoseconds limit, std::string_view label);

// Reads text lines from the descriptor until it ends (or cannot be read), through an
// 8,192-byte buffer; lines of any length are whole. A line ends at LF, a CR before it is
// removed, and the last line needs no LF. Each line is decoded as UTF-8 with invalid
// sequences replaced by U+FFFD. Stops early when `each` returns false. Closes the descriptor.
void read_lines(OwnedFd fd, const std::function<bool(std::string line)>& each);

// Writes all the bytes; `Io` when they cannot be written (a reader that is gone gives
// "Broken pipe", never a signal).
Status write_all(int fd, std::string_view bytes);

// The path of the running program. Tests may set the folder it is taken to be in; the
// program is then "ombrafell-app" in that folder.
Result<std::filesystem::path> current_program();
void set_program_folder_for_tests(std::optional<std::filesystem::path> folder);

}  // namespace ombrafell_core::child
