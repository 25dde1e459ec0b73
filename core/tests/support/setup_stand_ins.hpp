// The host set-up's outside programs for tests: the recording stand-in installed as
// `powershell` and `netsh` first on PATH, and a copy of the driver package that the build
// staged (the stand-in as its device-setup tool) beside an app folder of a chosen name. See
// the stand-in's program for its scenario.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/tests/support/process.hpp"

namespace ombrafell_core::test {

class SetupStandIns {
public:
    using Json = nlohmann::ordered_json;

    // The app appears to run from a folder named `app_folder` inside a temporary folder.
    explicit SetupStandIns(const std::string& app_folder = "Ombrafell");
    ~SetupStandIns();
    SetupStandIns(const SetupStandIns&) = delete;
    SetupStandIns& operator=(const SetupStandIns&) = delete;

    // The default scenario: no firewall rule, the driver not installed, every prompt accepted.
    static Json fresh_pc();
    void scenario(const Json& s);
    Json scenario() const;

    // What the stand-ins recorded, in order; only those of one program.
    std::vector<Json> records() const;
    std::vector<Json> records(const std::string& program) const;
    // The inner scripts of the `powershell` runs.
    std::vector<std::string> scripts() const;

    std::filesystem::path app() const { return app_; }
    std::filesystem::path package() const { return app_ / "gamepad-driver"; }
    std::filesystem::path tool() const { return package() / "tools/BrellmoorVhfGamepadDeviceSetup"; }
    std::filesystem::path inf() const { return package() / "driver/BrellmoorVhfGamepad.inf"; }
    std::filesystem::path certificate() const { return package() / "ombrafell-driver.cer"; }
    std::filesystem::path engine() const { return app_ / "ombrafell-stream"; }
    // The stand-in machine's Windows folder: the elevated runs make their private folders in
    // its Temp folder.
    std::filesystem::path windows() const { return std::filesystem::path(scenario_path_).parent_path() / "Windows"; }
    // Takes one stand-in program (`powershell` or `netsh`) off PATH.
    void remove_program(const std::string& name);
    // The driver package the build staged beside its programs.
    static std::filesystem::path staged_package();

private:
    ombrafell_test::TempDir root_;
    std::filesystem::path app_;
    std::filesystem::path bin_;
    std::string old_path_;
    std::string record_path_;
    std::string scenario_path_;
};

}  // namespace ombrafell_core::test
