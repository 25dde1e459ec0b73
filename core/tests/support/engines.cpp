/*
 * Test support for running the real or a scripted streaming engine, listing child processes and
 * rerunning a test in a private network namespace. Each engine object points the child module's
 * program folder at its engine and sets an environment variable in its constructor, then clears
 * both in its destructor. ScriptedEngine links the scripted executable as ombrafell-stream in a
 * temporary folder and writes the script there as JSON. It reads records back from the file with
 * .record appended to the script's path.
 */
#include "core/tests/support/engines.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/child.hpp"

extern char** environ;

namespace ombrafell_core::test {

namespace fs = std::filesystem;

// The engine's hosts stream synthetic frames: these tests have no screen for it to capture.
RealEngine::RealEngine() {
    child::set_program_folder_for_tests(fs::path(OMBRAFELL_STREAM_EXE).parent_path());
    ::setenv("OMBRAFELL_MEDIA", "synthetic", 1);
}
RealEngine::~RealEngine() {
    child::set_program_folder_for_tests(std::nullopt);
    ::unsetenv("OMBRAFELL_MEDIA");
}

ScriptedEngine::ScriptedEngine(const Json& s) : script_path_(programs_.path() + "/script.json") {
    // The link takes the name ombrafell-stream, so child code that looks in the program folder
    // starts the scripted executable.
    fs::create_symlink(OMBRAFELL_SCRIPTED_ENGINE_EXE, fs::path(programs_.path()) / "ombrafell-stream");
    script(s);
    ::setenv("OMBRAFELL_SCRIPT", script_path_.c_str(), 1);
    child::set_program_folder_for_tests(programs_.path());
}

ScriptedEngine::~ScriptedEngine() {
    child::set_program_folder_for_tests(std::nullopt);
    ::unsetenv("OMBRAFELL_SCRIPT");
}

// Rewrites the whole script file; it can be called again to replace the script.
void ScriptedEngine::script(const Json& s) { ombrafell_test::write_file(script_path_, s.dump()); }

void ScriptedEngine::install_in(const fs::path& folder) const {
    // Puts the scripted engine under the same name in another folder; create_symlink throws if
    // that name already exists there.
    fs::create_symlink(OMBRAFELL_SCRIPTED_ENGINE_EXE, folder / "ombrafell-stream");
}

std::vector<Json> ScriptedEngine::records() const {
    std::vector<Json> out;
    // Each line of the .record file is parsed as one JSON value.
    std::istringstream lines(ombrafell_test::read_file(script_path_ + ".record"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
}

std::vector<Json> ScriptedEngine::records(const std::string& key) const {
    std::vector<Json> out;
    for (auto& r : records()) {
        // Keeps only the records that contain the given key.
        if (r.contains(key)) out.push_back(r);
    }
    return out;
}

std::vector<pid_t> children(pid_t parent) {
    std::vector<pid_t> out;
    // A parent of 0 means this process.
    const std::string self = std::to_string(parent ? parent : ::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips /proc entries that are not process ids, such as self.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ombrafell_test::read_file(entry.path() / "stat");
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the last ')' come the state and then the parent pid.
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Signal 0 only checks the pid; EPERM means the process exists but cannot be signalled.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool network_is_private() {
    const char* inner = std::getenv("OMBRAFELL_PRIVATE_NETWORK");
    return inner && std::string(inner) == "1";
}

// Returns true when the test body should run here: inside the rerun, or, when no namespace can be
// made, once the port lock is held. Otherwise it reruns only the current test in a new network
// namespace, checks that it passed, and returns false so the caller skips its own body.
bool in_private_network() {
    if (network_is_private()) return true;
    const auto& info = *::testing::UnitTest::GetInstance()->current_test_info();
    std::map<std::string, std::string> env;
    // Copies this process's environment so the child runs see the same variables.
    for (char** e = environ; *e; ++e) {
        const std::string pair = *e;
        const auto eq = pair.find('=');
        if (eq != std::string::npos) env[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    ombrafell_test::ProcessOptions probe;
    probe.env = env;
    probe.timeout = std::chrono::seconds(30);
    if (ombrafell_test::run_process("/usr/bin/unshare", {"-rn", "true"}, probe).exit_status != 0) {
        // No namespace here: hold the port's lock instead, for as long as this process runs.
        static const int lock = ::open("/tmp/ombrafell-test-port-47910.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_EQ(::flock(lock, LOCK_EX), 0);
        return true;
    }
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ombrafell_test::ProcessOptions options;
    options.env = env;
    options.env["OMBRAFELL_PRIVATE_NETWORK"] = "1";
    options.timeout = std::chrono::seconds(240);
    const auto ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    const auto r = ombrafell_test::run_process(
        "/usr/bin/unshare",
        {"-rn", "/bin/sh", "-c", std::string(ip) + " link set lo up && exec \"$0\" \"$@\"", self,
         std::string("--gtest_filter=") + info.test_suite_name() + "." + info.name()},
        options);
    EXPECT_EQ(r.exit_status, 0) << "the run in a private network namespace:\n" << r.out << r.err;
    // Requires gtest's summary to report exactly one passed test, so a filter that matched nothing
    // does not count as success.
    const bool ran = r.out.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(ran) << r.out;
    return false;
}

}  // namespace ombrafell_core::test
