// What the app tests that host with the real engine share: the app installed beside its
// engine, a hosting app's environment, and a look at the engine runs the app has started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombrafell_core::test {
class SetupStandIns;
}

namespace ombrafell_app_test {

// Puts the app (with its test hook) and the engine side by side in `folder`, as installed.
void install_app(const std::filesystem::path& folder);

// A PC set up before: the stand-ins find the firewall rule for the installed engine and the
// driver in place.
void set_up_before(ombrafell_core::test::SetupStandIns& stand_ins);

// The environment of an app at `home` on `display` that hosts: the set-up's stand-ins first on
// the path, with their record and scenario.
std::map<std::string, std::string> hosting_environment(const std::string& home, const std::string& display);

// The app's engine children running `subcommand`: their pids and command lines.
std::vector<std::pair<pid_t, std::vector<std::string>>> engine_runs(pid_t app, const std::string& subcommand);

}  // namespace ombrafell_app_test
