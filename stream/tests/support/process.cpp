/*
 * Starts child programs with their standard streams on pipes, in an environment built only from
 * what the caller passes. run_process then feeds standard input and collects output and error
 * until both pipes close or the timeout kills the child. spawn_with_pipes hands back the parent's
 * pipe ends, which run_process closes before reaping the child with waitpid. TempDir and the file
 * helpers give tests a scratch folder and whole-file reads and writes.
 */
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrafell_test {

Spawned spawn_with_pipes(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the child, except for the three dup2 copies, which do
    // not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // Sanitizer settings travel with the child so its reports stay readable.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep); v && !env.count(keep)) env_text.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Spawned child;
    // posix_spawn returns an error number instead of setting errno. It does not search PATH, so
    // program is taken as a path.
    const int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent then drops the child's pipe ends, so its reads see end of file once the child
    // exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
    }
    // Ignored for the whole test process, so writing to a child that closed its input fails with
    // EPIPE instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    const Spawned child = spawn_with_pipes(program, args, options.env, options.cwd);
    const pid_t pid = child.pid;
    int in = child.in;

    std::size_t written = 0;
    const auto& input = options.stdin_text;
    // With no input, the child sees end of file on its standard input at once.
    if (input.empty()) {
        close(in);
        in = -1;
    }
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true, err_open = true;
    // Loops until output and error both reach end of file. Input is written whenever poll reports
    // room, in as many pieces as it takes.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[n] = {child.out, POLLIN, 0}; out_i = n++; }
        if (err_open) { fds[n] = {child.err, POLLIN, 0}; err_i = n++; }
        if (in >= 0) { fds[n] = {in, POLLOUT, 0}; in_i = n++; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is killed. waitpid below then sees a signal, and exit_status
        // becomes -1.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // On EINTR every revents is still 0, so nothing is read or written and the loop polls
        // again.
        if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        auto drain = [&](int index, int fd, std::string& into, bool& open) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buffer, sizeof buffer);
            // A read of 0 after a hang-up, or a read error, marks that pipe closed.
            if (got <= 0) open = false;
            else into.append(buffer, static_cast<std::size_t>(got));
        };
        drain(out_i, child.out, result.out, out_open);
        drain(err_i, child.err, result.err, err_open);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // A failed write, as when the child has closed its input, ends all further input.
            if (put < 0 || written == input.size()) {
                close(in);
                in = -1;
            }
        }
    }
    if (in >= 0) close(in);
    close(child.out);
    close(child.err);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string engine_path() {
#ifdef OMBRAFELL_STREAM_EXE
    return OMBRAFELL_STREAM_EXE;
#else
    return "ombrafell-stream";
#endif
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrafell-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so pattern now holds the name
    // it made.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace ombrafell_test
