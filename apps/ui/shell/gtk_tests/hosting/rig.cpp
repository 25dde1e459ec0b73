#include "apps/ui/shell/gtk_tests/hosting/rig.hpp"

#include <algorithm>
#include <cstdlib>

#include "apps/ui/shell/gtk_tests/app_process.hpp"
#include "core/tests/support/engines.hpp"
#include "core/tests/support/setup_stand_ins.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_app_test {

namespace fs = std::filesystem;

// std::filesystem::create_hard_link throws if either name already exists, so each folder takes one
// install.
void install_app(const fs::path& folder) {
    fs::create_directories(folder);
    fs::create_hard_link(OMBRAFELL_APP_HOOKED_EXE, folder / "ombrafell-app");
    fs::create_hard_link(OMBRAFELL_STREAM_EXE, folder / "ombrafell-stream");
}

void set_up_before(ombrafell_core::test::SetupStandIns& stand_ins) {
    stand_ins.scenario({{"rule", {{"program", stand_ins.engine().string()}}},
                        {"elevation", true},
                        {"hang", ""},
                        {"tool", {{"status", 0}, {"install", 0}, {"remove", 0}}}});
}

std::map<std::string, std::string> hosting_environment(const std::string& home, const std::string& display) {
    auto env = app_environment(home, display);
    // Each variable is copied from this test process only when set there, and it overrides what
    // app_environment gave for that name.
    for (const char* name : {"PATH", "OMBRAFELL_STAND_IN_RECORD", "OMBRAFELL_STAND_IN_SCENARIO"}) {
        if (const char* set = std::getenv(name)) env[name] = set;
    }
    return env;
}

std::vector<std::pair<pid_t, std::vector<std::string>>> engine_runs(pid_t app, const std::string& subcommand) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> out;
    for (pid_t pid : ombrafell_core::test::children(app)) {
        std::string text;
        try {
            // A child whose command line cannot be read is skipped rather than ending the search.
            text = ombrafell_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        } catch (...) {
            continue;
        }
        std::vector<std::string> args;
        // The arguments are NUL-separated with a trailing NUL. "engine\0status\0" yields "engine"
        // (at 0, next at 7) and "status" (next at 14, the size), and there the loop stops. A last
        // piece without a NUL is taken whole through npos.
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\0', at);
            args.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        // Any argument equal to `subcommand` counts, not only the first.
        if (std::find(args.begin(), args.end(), subcommand) != args.end()) out.emplace_back(pid, args);
    }
    return out;
}

}  // namespace ombrafell_app_test
