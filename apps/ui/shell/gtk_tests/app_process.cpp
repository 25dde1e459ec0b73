/*
 * Starts the app as a child process, closes its standard input and output, and collects its
 * standard error without blocking. It connects to the Unix socket the app's test hook opens and
 * exchanges newline-ended JSON lines over it. The constructor retries the connect until the hook
 * listens. request sends one line and reads the answer under a deadline, killing the app if no
 * answer comes. wait_exit closes the hook, reaps the child and returns what it wrote; the
 * destructor kills an app not yet reaped and prints that text when the test has failed.
 */
#include "apps/ui/shell/gtk_tests/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "stream/tests/support/eventually.hpp"

namespace ombrafell_app_test {
namespace {

// The limit covers one whole answer. Once it passes, request kills the app and throws.
constexpr std::chrono::seconds answer_limit(120);

}  // namespace

// The data, cache, config and runtime folders all lie under `home`, so the app's files stay in the
// test's temporary folder. An empty `display` leaves DISPLAY unset; the start-up tests use this to
// make the app fail to open one.
std::map<std::string, std::string> app_environment(const std::string& home, const std::string& display) {
    std::map<std::string, std::string> env{
        {"LOCALAPPDATA", home},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_RUNTIME_DIR", home},
        {"PATH", "/usr/bin:/bin"},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"LSAN_OPTIONS", std::string("suppressions=") + OMBRAFELL_APP_LSAN_SUPPRESSIONS + ":print_suppressions=0"},
    };
    if (!display.empty()) env["DISPLAY"] = display;
    return env;
}

RunningApp::RunningApp(const std::string& program, std::map<std::string, std::string> env, const std::string& home) {
    const std::string socket_path = home + "/hook.socket";
    // The path lies in `home`, so each temporary home gets its own socket.
    env["OMBRAFELL_TEST_HOOK"] = socket_path;
    child_ = ombrafell_test::spawn_with_pipes(program, {}, env);
    ::close(child_.in);
    ::close(child_.out);
    // Tests talk to the app only through the hook, so both pipes are closed at once; -1 marks them
    // closed.
    child_.in = child_.out = -1;
    // Non-blocking, so each drain of standard error returns once the pipe is empty instead of
    // waiting for more output.
    fcntl(child_.err, F_SETFL, fcntl(child_.err, F_GETFL) | O_NONBLOCK);
    // Each try drains standard error, then opens a fresh socket and connects. A failed connect
    // closes that socket, so the next try starts clean.
    const bool connected = ombrafell_test::eventually([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(child_.err, chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<std::size_t>(n));
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address keeps the last byte of sun_path as the terminator, because strncpy
        // copies at most one byte less than its size.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            hook_ = fd;
            return true;
        }
        ::close(fd);
        return false;
    }, std::chrono::seconds(60));
    // What the app wrote to standard error so far goes into the message.
    if (!connected) throw std::runtime_error("the app's test hook never answered; its standard error: " + err_);
}

// The destructor closes the hook. If wait_exit has not reaped the app, the app is killed and
// reaped here. Standard error gets one last drain and is printed only when the test has failed.
RunningApp::~RunningApp() {
    if (hook_ >= 0) ::close(hook_);
    if (!ended_) {
        ::kill(child_.pid, SIGKILL);
        ::waitpid(child_.pid, nullptr, 0);
    }
    if (::testing::Test::HasFailure()) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(child_.err, chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<std::size_t>(n));
        std::fprintf(stderr, "the app's standard error:\n%s\n", err_.c_str());
    }
    if (child_.err >= 0) ::close(child_.err);
}

void RunningApp::send_only(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the test
    // process. On a short send, ASSERT_EQ returns from this function.
    ASSERT_EQ(::send(hook_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
}

nlohmann::json RunningApp::request(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    // A failed send means the app has gone, so its exit status and standard error go into the
    // exception.
    if (::send(hook_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        std::string err;
        const int status = wait_exit(&err);
        throw std::runtime_error("the test hook is gone; the app ended with " + std::to_string(status) +
                                 " and wrote:\n" + err);
    }
    // A loaded machine may take long to answer; an answer that never comes is the app's fault,
    // and the test ends with it instead of waiting forever.
    const auto deadline = std::chrono::steady_clock::now() + answer_limit;
    std::string reply;
    while (true) {
        // The time left is recomputed on each turn, so the whole answer stays within answer_limit.
        // For example, if 100 s pass before the first byte, poll waits at most 20 s more.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{hook_, POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0) continue;  // interrupted; the deadline still holds
        if (polled == 0) {
            ::kill(child_.pid, SIGKILL);
            std::string err;
            wait_exit(&err);
            throw std::runtime_error("the app gave no answer to " + message.dump() + " within " +
                                     std::to_string(answer_limit.count()) + " s; it was stopped and wrote:\n" + err);
        }
        char c;
        // Reading one byte at a time consumes nothing past the newline. A result of 0 (end of
        // stream) or -1 (error) means the hook is gone, so the loop falls through to reap the app.
        if (::recv(hook_, &c, 1, 0) != 1) break;
        // The newline itself is dropped. An answer that is not JSON makes parse throw.
        if (c == '\n') return nlohmann::json::parse(reply);
        reply += c;
    }
    std::string err;
    const int status = wait_exit(&err);
    throw std::runtime_error("the test hook closed during " + message.dump() + "; the app ended with " +
                             std::to_string(status) + " and wrote:\n" + err);
}

nlohmann::json RunningApp::eval(const std::string& script, const std::string& window) {
    auto answer = request({{"op", "eval"}, {"window", window}, {"script", script}});
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump() << " for " << script;
    // A failed answer fails the test without stopping it. An answer without "value" gives null.
    return answer.value("value", nlohmann::json());
}

// A script returns null to mean "not yet". The loop retries for up to 60 s while the answer fails
// or is null; if time runs out, the last value is returned, which is then null.
nlohmann::json RunningApp::eval_until(const std::string& script, const std::string& window) {
    nlohmann::json value;
    nlohmann::json answer;
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        answer = request({{"op", "eval"}, {"window", window}, {"script", script}});
        value = answer.value("value", nlohmann::json());
        return answer["ok"].get<bool>() && !value.is_null();
    }, std::chrono::seconds(60)))
        << script << "\nthe last answer: " << answer.dump();
    return value;
}

// Reaping uses WNOHANG inside the retry, so standard error keeps draining while the app ends. If
// the app has not ended within 60 s, the result is -2 and ended_ stays false, so the destructor
// still kills it.
int RunningApp::wait_exit(std::string* err) {
    if (hook_ >= 0) {
        ::close(hook_);
        hook_ = -1;
    }
    int status = 0;
    const bool ended = ombrafell_test::eventually([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(child_.err, chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<std::size_t>(n));
        return ::waitpid(child_.pid, &status, WNOHANG) == child_.pid;
    }, std::chrono::seconds(60));
    if (!ended) return -2;
    ended_ = true;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(child_.err, chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<std::size_t>(n));
    if (err) *err = err_;
    // A normal end gives its exit code, an end by signal gives -1. For example, the SIGKILL from
    // request's deadline gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ombrafell_app_test
