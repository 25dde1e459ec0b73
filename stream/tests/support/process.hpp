// Runs a program as a child process with a chosen environment and captures its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrafell_test {

struct ProcessResult {
    int exit_status = -1;  // -1 when it was killed by a signal or timed out
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // The child's whole environment; nothing is inherited.
    std::map<std::string, std::string> env;
    std::string stdin_text;
    std::string cwd;  // the child's working folder; the test's own when empty
    std::chrono::milliseconds timeout{30000};
};

// A child started with its standard input, output and error on pipes (the parent's ends).
struct Spawned {
    pid_t pid = 0;
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts the program with exactly this environment (sanitizer settings are passed on), in
// `cwd` when given. Throws when the pipes or the program cannot be made.
Spawned spawn_with_pipes(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd = {});

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The engine program built beside the tests.
std::string engine_path();

// A fresh empty folder below the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace ombrafell_test
