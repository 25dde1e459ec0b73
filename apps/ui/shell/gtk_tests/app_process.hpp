// Runs the desktop app under a test's Xvfb and talks to it through its test hook.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stream/tests/support/process.hpp"

namespace ombrafell_app_test {

// The environment the app needs in a container: no sandbox for the web process, no GPU
// compositing, no accessibility bus; the libraries' one-time leaks suppressed.
std::map<std::string, std::string> app_environment(const std::string& home, const std::string& display);

class RunningApp {
public:
    // Starts the app with the test hook at `home`/hook.socket and waits until it answers.
    RunningApp(const std::string& program, std::map<std::string, std::string> env, const std::string& home);
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    // One request through the hook; its answer ({"ok", "value"} or {"ok", "error"}).
    nlohmann::json request(const nlohmann::json& message);
    // Sends a request without waiting for its answer (one that may end the app).
    void send_only(const nlohmann::json& message);
    // Runs `script` (an async function body) in the window's page; its value, or fails the test.
    nlohmann::json eval(const std::string& script, const std::string& window = "main");
    // Runs `script` until it gives something other than null (the page may still be loading).
    nlohmann::json eval_until(const std::string& script, const std::string& window = "main");

    // Waits for the app to end: its exit status (-1 for a signal), and its standard error.
    int wait_exit(std::string* err = nullptr);
    pid_t pid() const { return child_.pid; }

private:
    ombrafell_test::Spawned child_;
    int hook_ = -1;
    std::string err_;
    bool ended_ = false;
};

}  // namespace ombrafell_app_test
