#include "core/tests/support/setup_stand_ins.hpp"

#include <cstdlib>
#include <sstream>

#include "core/child.hpp"

namespace ombrafell_core::test {

namespace fs = std::filesystem;

SetupStandIns::SetupStandIns(const std::string& app_folder)
    : app_(fs::path(root_.path()) / app_folder),
      bin_(fs::path(root_.path()) / "bin"),
      record_path_(root_.path() + "/record.jsonl"),
      scenario_path_(root_.path() + "/scenario.json") {
    fs::create_directories(app_);
    fs::create_directories(bin_);
    // A copy, which a test may change without touching what the build staged.
    fs::copy(staged_package(), package(), fs::copy_options::recursive);
    for (const char* name : {"powershell", "netsh"}) fs::create_symlink(OMBRAFELL_SETUP_STAND_IN_EXE, bin_ / name);
    scenario(fresh_pc());
    const char* path = std::getenv("PATH");
    // An unset PATH is kept as empty, so the new PATH becomes the bin folder followed by a colon
    // and nothing.
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("OMBRAFELL_STAND_IN_RECORD", record_path_.c_str(), 1);
    ::setenv("OMBRAFELL_STAND_IN_SCENARIO", scenario_path_.c_str(), 1);
    // The destructor clears this first, before restoring PATH and removing the variables.
    child::set_program_folder_for_tests(app_);
}

SetupStandIns::~SetupStandIns() {
    child::set_program_folder_for_tests(std::nullopt);
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("OMBRAFELL_STAND_IN_RECORD");
    ::unsetenv("OMBRAFELL_STAND_IN_SCENARIO");
}

SetupStandIns::Json SetupStandIns::fresh_pc() {
    return {{"rule", nullptr},
            {"elevation", true},
            {"hang", ""},
            {"tool", {{"status", 1}, {"install", 0}, {"remove", 0}}}};
}

void SetupStandIns::scenario(const Json& s) { ombrafell_test::write_file(scenario_path_, s.dump()); }

SetupStandIns::Json SetupStandIns::scenario() const { return Json::parse(ombrafell_test::read_file(scenario_path_)); }

std::vector<SetupStandIns::Json> SetupStandIns::records() const {
    std::vector<Json> out;
    if (!fs::exists(record_path_)) return out;
    std::istringstream lines(ombrafell_test::read_file(record_path_));
    // Each line holds one JSON record; a line that is not JSON makes parse throw.
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
}

std::vector<SetupStandIns::Json> SetupStandIns::records(const std::string& program) const {
    std::vector<Json> out;
    for (auto& r : records()) {
        // Calling operator[] on this non-const element adds a null "program" member when one is
        // missing, and null never equals a name.
        if (r["program"] == program) out.push_back(r);
    }
    return out;
}

std::vector<std::string> SetupStandIns::scripts() const {
    std::vector<std::string> out;
    for (auto& r : records("powershell")) {
        if (r.contains("args")) out.push_back(r.value("inner", "<none>"));
    }
    return out;
}

void SetupStandIns::remove_program(const std::string& name) { fs::remove(bin_ / name); }

fs::path SetupStandIns::staged_package() {
    return fs::path(OMBRAFELL_SETUP_STAND_IN_EXE).parent_path() / "gamepad-driver";
}

}  // namespace ombrafell_core::test
