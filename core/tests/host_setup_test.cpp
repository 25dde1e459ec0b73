#include "core/own/driver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "core/tests/support/engines.hpp"
#include "core/own/driver_package.hpp"
#include "core/tests/support/setup_stand_ins.hpp"
#include "core/tests/support/update_fixtures.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_core::own::driver {
namespace {

using namespace std::chrono_literals;
using Json = test::SetupStandIns::Json;
namespace fs = std::filesystem;

constexpr std::uint16_t port = 47910;

// A checked-in script with the app folder and the staged package's hashes put in.
std::string expected_script(const char* name, const fs::path& app) {
    // The fixture holds the markers in braces; each is swapped below for its value, so a
    // checked-in script can be compared byte for byte with the generated one.
    std::string text = ombrafell_test::read_file(std::string(OMBRAFELL_CORE_FIXTURES) + "/" + name);
    const std::pair<std::string, std::string> markers[] = {
        {"{APP}", app.string()},
        {"{CERTIFICATE_SHA256}", std::string(staged::certificate_sha256)},
        {"{TOOL_SHA256}", std::string(staged::tool_sha256)},
        {"{INF_SHA256}", std::string(staged::inf_sha256)},
    };
    for (const auto& [marker, value] : markers) {
        // Each search restarts after the inserted value, so a value that itself holds a marker (an
        // app folder named "{APP}", say) is not replaced again and cannot loop forever.
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
            text.replace(at, marker.size(), value);
            // Example: in "x{APP}y" with value "C:\a" the marker is found at 1, replaced, and the
            // next search starts at 5, past the inserted text.
            at += value.size();
        }
    }
    return text;
}


// What the host backend does: install only what the checks find missing.
Status set_up(const test::SetupStandIns& stand_ins) {
    // Both checks run before anything is installed, so the tool's "status" record always comes
    // first; when neither part is missing no script runs and an ok Status is returned.
    const bool driver = !ready();
    const bool firewall = !firewall_ready();
    if (!driver && !firewall) return {};
    return install(driver, firewall, stand_ins.engine(), port);
}

// Keeps the PowerShell records whose "step" field equals the given name, in the order they were
// made; records with no "step" compare as empty and never match a real step name.
std::vector<Json> steps(const test::SetupStandIns& stand_ins, const std::string& step) {
    std::vector<Json> out;
    for (auto& r : stand_ins.records("powershell")) {
        if (r.value("step", "") == step) out.push_back(r);
    }
    return out;
}

// The folder that the last elevated run made for its copies of the package's files.
fs::path private_folder(const test::SetupStandIns& stand_ins) {
    // Takes the last folder made, so after an install followed by a removal it is the removal's
    // folder; with no folder made it yields an empty path.
    const auto made = steps(stand_ins, "create folder");
    return made.empty() ? fs::path() : fs::path(made.back()["path"].get<std::string>());
}

// Where that run keeps its copy of a file of the package.
fs::path copy_of(const test::SetupStandIns& stand_ins, const fs::path& file) {
    // The tool is copied to the folder's top level by its file name alone, while every other file
    // keeps its path below the package root, e.g. driver/BrellmoorVhfGamepad.inf under the folder.
    if (file == stand_ins.tool()) return private_folder(stand_ins) / file.filename();
    return private_folder(stand_ins) / fs::relative(file, stand_ins.package());
}

// Every folder the elevated runs made for their copies: only administrators and the system may
// write it, and it is gone once the run has ended, however it ended.
void expect_private_folders_gone(const test::SetupStandIns& stand_ins) {
    for (const auto& made : steps(stand_ins, "create folder")) {
        const fs::path folder = made["path"].get<std::string>();
        // The folders must sit directly in the Windows Temp folder; the two allowed SIDs are the
        // Administrators group and Local System, and with inheritance off no wider grant from the
        // parent applies.
        EXPECT_EQ(folder.parent_path(), stand_ins.windows() / "Temp");
        EXPECT_EQ(made["allowed"], Json::array({"S-1-5-32-544", "S-1-5-18"}));
        EXPECT_EQ(made["inherits"], false);
        // Checked for every run, failed or declined ones included, so a folder left behind by an
        // early stop fails here.
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
}

TEST(HostSetup, EncodesScriptsAsUtf16Base64) {
    // The cases cover Base64 padding of one and two signs, a character outside ASCII, one outside
    // the Basic Multilingual Plane that UTF-16 stores as a surrogate pair, and empty input, which
    // must give empty output.
    const std::pair<std::string, std::string> cases[] = {
        {"exit 0", "ZQB4AGkAdAAgADAA"}, {"a", "YQA="}, {"ab", "YQBiAA=="},
        {"\u2019", "GSA="},             {"\U0001F600", "PdgA3g=="}, {"", ""},
    };
    for (const auto& [script, encoded] : cases) EXPECT_EQ(encode_command(script), encoded) << script;
}

TEST(HostSetup, InstallsWhatIsMissing) {
    // One row per scenario: what the PC already has, how the device-setup tool and the prompt
    // answer, the expected error, and which parts the script must hold.
    struct Case {
        const char* name;
        // Whether the firewall rule already exists before set-up; when true, set_up leaves the
        // firewall out of the script.
        bool rule;
        // A nonzero status makes ready() false, so the driver part is added; 0 means the driver is
        // in place.
        int status;   // the device-setup tool's answer to "status"
        int install;  // and to "install"
        bool elevation;
        std::string error;  // empty: success
        bool firewall_part;
        bool driver_part;
    };
    const Case cases[] = {
        {"both missing", false, 1, 0, true, "", true, true},
        {"only the firewall rule missing", false, 0, 0, true, "", true, false},
        {"only the driver missing", true, 1, 0, true, "", false, true},
        {"tool asks for a restart", true, 1, 3010, true, "", false, true},
        {"tool fails", false, 1, 5, true, "host setup failed: it failed or was declined (exit code 5)", true, true},
        {"prompt declined", false, 1, 0, false, "host setup failed: it failed or was declined (exit code 1)", true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SetupStandIns stand_ins;
        auto scenario = test::SetupStandIns::fresh_pc();
        if (c.rule) scenario["rule"] = {{"name", "Ombrafell streaming"}};
        scenario["tool"] = {{"status", c.status}, {"install", c.install}, {"remove", 0}};
        scenario["elevation"] = c.elevation;
        // The scenario must be set before set_up, since ready() and firewall_ready() read it when
        // they run.
        stand_ins.scenario(scenario);

        const auto done = set_up(stand_ins);
        if (c.error.empty()) {
            EXPECT_TRUE(done.ok()) << done.error().message();
        } else {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().kind(), error::Kind::failed);
            EXPECT_EQ(done.error().message(), c.error);
        }

        const auto scripts = stand_ins.scripts();
        // Set-up runs exactly one elevated script, whichever parts it holds.
        ASSERT_EQ(scripts.size(), 1u);
        const auto& script = scripts[0];
        if (c.firewall_part && c.driver_part) {
            // The full text is compared only when both parts are present; the single-part cases
            // are checked by their markers below.
            EXPECT_EQ(script, expected_script("host-setup-both.ps1", stand_ins.app()));
        }
        EXPECT_EQ(script.find("New-NetFirewallRule") != std::string::npos, c.firewall_part);
        EXPECT_EQ(script.find("Import-Certificate") != std::string::npos, c.driver_part);
        EXPECT_TRUE(script.starts_with("$ErrorActionPreference = 'Stop'; "));
        // With the driver, the folder of the package's copies is removed after the end, however it came.
        const std::string removal =
            " } finally { Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue }";
        // The try/finally that removes the copies' folder exists only with the driver part; a
        // firewall-only script makes no folder and ends at "exit 0".
        EXPECT_TRUE(script.ends_with(c.driver_part ? "exit 0" + removal : std::string("exit 0")));
        // No record may carry an "unknown" or "error" key, in any case, declined or failed ones
        // included.
        for (const auto& r : stand_ins.records()) EXPECT_FALSE(r.contains("unknown") || r.contains("error")) << r;

        const auto rule = stand_ins.scenario()["rule"];
        if (c.elevation && c.firewall_part) {
            // The rule is recorded only when the elevated run really happened; every field, the
            // engine path and the port among them, must reach New-NetFirewallRule as given.
            EXPECT_EQ(rule, (Json{{"name", "Ombrafell streaming"}, {"direction", "Inbound"}, {"action", "Allow"},
                                  {"protocol", "UDP"}, {"port", "47910"}, {"program", stand_ins.engine().string()},
                                  {"profile", "Any"}}));
        }
        if (!c.elevation) {
            // A declined prompt runs nothing, so no rule is made even when one was missing.
            EXPECT_TRUE(rule.is_null());
        }

        // The tool's own record: "status" from the check, then "install" with the INF as one argument.
        std::vector<Json> tool_args;
        for (auto& r : stand_ins.records("BrellmoorVhfGamepadDeviceSetup")) tool_args.push_back(r["args"]);
        // "status" appears in every case because ready() asks the tool before any script;
        // "install" follows only when the elevated driver part ran, and names the INF's copy, not
        // the package's file.
        std::vector<Json> expected_args{Json::array({"status"})};
        if (c.elevation && c.driver_part) {
            expected_args.push_back(Json::array({"install", "--inf", copy_of(stand_ins, stand_ins.inf()).string()}));
            const auto imports = steps(stand_ins, "import certificate");
            // The certificate's copy is imported twice, first into the machine's Root store and
            // then into TrustedPublisher.
            ASSERT_EQ(imports.size(), 2u);
            EXPECT_EQ(imports[0]["path"], copy_of(stand_ins, stand_ins.certificate()).string());
            EXPECT_EQ(imports[0]["store"], "Cert:\\LocalMachine\\Root");
            EXPECT_EQ(imports[1]["store"], "Cert:\\LocalMachine\\TrustedPublisher");
        }
        EXPECT_EQ(tool_args, expected_args);
        // Only an elevated run with the driver part makes the private folder; firewall-only and
        // declined runs make none.
        EXPECT_EQ(steps(stand_ins, "create folder").size(), c.elevation && c.driver_part ? 1u : 0u);
        expect_private_folders_gone(stand_ins);
    }
}

TEST(HostSetup, FirewallOnlyNeverLooksForThePackage) {
    test::SetupStandIns stand_ins;
    // With the package folder deleted, a firewall-only install must still succeed, so it cannot
    // touch any package file.
    fs::remove_all(stand_ins.package());
    const auto done = install(false, true, stand_ins.engine(), port);
    ASSERT_TRUE(done.ok()) << done.error().message();
    const auto scripts = stand_ins.scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The old rule is removed first, ignoring its absence, so running set-up again replaces the
    // rule instead of adding a second one.
    EXPECT_EQ(scripts[0],
              "$ErrorActionPreference = 'Stop'; Remove-NetFirewallRule -DisplayName 'Ombrafell streaming' -ErrorAction "
              "SilentlyContinue; New-NetFirewallRule -DisplayName 'Ombrafell streaming' -Direction Inbound -Action "
              "Allow -Protocol UDP -LocalPort 47910 -Program '" +
                  stand_ins.engine().string() + "' -Profile Any | Out-Null; exit 0");
}

TEST(HostSetup, MissingProgramsAndPackage) {
    {
        SCOPED_TRACE("package folder without the tool");
        test::SetupStandIns stand_ins;
        // Without the tool, ready() is false and both install and uninstall fail before any script
        // is built.
        fs::remove(stand_ins.tool());
        EXPECT_FALSE(ready());
        for (const auto& done : {install(true, true, stand_ins.engine(), port), uninstall()}) {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().message(),
                      "virtual gamepad driver failed: the gamepad-driver folder is missing; reinstall Ombrafell");
        }
        // No script is run when the package is incomplete.
        EXPECT_TRUE(stand_ins.scripts().empty());
    }
    {
        SCOPED_TRACE("powershell and netsh not on PATH");
        test::SetupStandIns stand_ins;
        stand_ins.remove_program("powershell");
        stand_ins.remove_program("netsh");
        // Without powershell and netsh on PATH the firewall check already reports the rule as
        // missing.
        EXPECT_FALSE(firewall_ready());
        for (const auto& done : {install(true, true, stand_ins.engine(), port), uninstall()}) {
            ASSERT_FALSE(done.ok());
            // The failure is of kind io, unlike the failed kind used for declined or refused runs.
            EXPECT_EQ(done.error().kind(), error::Kind::io) << done.error().message();
        }
        // No program was started at all: not even the tool's status check left a record.
        EXPECT_TRUE(stand_ins.records().empty());
    }
}

TEST(HostSetup, Removal) {
    {
        SCOPED_TRACE("accepted");
        test::SetupStandIns stand_ins;
        auto scenario = test::SetupStandIns::fresh_pc();
        scenario["rule"] = {{"name", "Ombrafell streaming"}};
        stand_ins.scenario(scenario);
        // The driver removal and the rule removal are two separate elevated runs, so each yields
        // its own script.
        ASSERT_TRUE(uninstall().ok());
        ASSERT_TRUE(remove_firewall_rule().ok());
        const auto scripts = stand_ins.scripts();
        ASSERT_EQ(scripts.size(), 2u);
        EXPECT_EQ(scripts[0], expected_script("host-removal.ps1", stand_ins.app()));
        EXPECT_EQ(scripts[1], "Remove-NetFirewallRule -DisplayName 'Ombrafell streaming' -ErrorAction SilentlyContinue; exit 0");
        EXPECT_TRUE(stand_ins.scenario()["rule"].is_null());
        const auto tool = stand_ins.records("BrellmoorVhfGamepadDeviceSetup");
        ASSERT_EQ(tool.size(), 1u);
        // During removal the tool runs only with "remove"; no status check precedes it.
        EXPECT_EQ(tool[0]["args"], Json::array({"remove"}));
        EXPECT_EQ(steps(stand_ins, "delete driver packages").size(), 1u);
        const auto thumbprint = steps(stand_ins, "certificate thumbprint");
        ASSERT_EQ(thumbprint.size(), 1u);
        EXPECT_EQ(thumbprint[0]["path"], copy_of(stand_ins, stand_ins.certificate()).string());
        // The thumbprint read from the certificate's copy names the entry to delete in each store;
        // 40 characters is the expected length.
        const std::string thumb = thumbprint[0]["thumbprint"];
        EXPECT_EQ(thumb.size(), 40u);
        expect_private_folders_gone(stand_ins);
        const auto removed = steps(stand_ins, "remove item");
        ASSERT_EQ(removed.size(), 2u);
        // Root is cleared before TrustedPublisher, the same order as the install imports.
        EXPECT_EQ(removed[0]["path"], "Cert:\\LocalMachine\\Root\\" + thumb);
        EXPECT_EQ(removed[1]["path"], "Cert:\\LocalMachine\\TrustedPublisher\\" + thumb);
    }
    {
        SCOPED_TRACE("declined: reported, nothing removed");
        test::SetupStandIns stand_ins;
        auto scenario = test::SetupStandIns::fresh_pc();
        scenario["rule"] = {{"name", "Ombrafell streaming"}};
        scenario["elevation"] = false;
        stand_ins.scenario(scenario);
        const auto driver = uninstall();
        ASSERT_FALSE(driver.ok());
        // A declined prompt makes each removal fail with exit code 1, the driver removal and the
        // rule removal alike.
        EXPECT_EQ(driver.error().message(), "remove gamepad driver failed: it failed or was declined (exit code 1)");
        const auto rule = remove_firewall_rule();
        ASSERT_FALSE(rule.ok());
        EXPECT_EQ(rule.error().message(), "remove firewall rule failed: it failed or was declined (exit code 1)");
        // The rule is still an object in the scenario: nothing was removed.
        EXPECT_TRUE(stand_ins.scenario()["rule"].is_object());
        // The tool never ran, not even for a status check, since the removal script itself never
        // started.
        EXPECT_TRUE(stand_ins.records("BrellmoorVhfGamepadDeviceSetup").empty());
    }
    {
        SCOPED_TRACE("no rule: no elevated run");
        test::SetupStandIns stand_ins;
        // With no rule present, netsh is asked once and no elevated script runs; the call still
        // succeeds.
        ASSERT_TRUE(remove_firewall_rule().ok());
        EXPECT_TRUE(stand_ins.scripts().empty());
        EXPECT_EQ(stand_ins.records("netsh").size(), 1u);
    }
}

// The values the elevated set-up checks are those of the package the build staged.
TEST(HostSetup, BuiltHashesAreThoseOfTheStagedPackage) {
    const auto package = test::SetupStandIns::staged_package();
    const std::pair<std::string, std::string_view> files[] = {
        {"ombrafell-driver.cer", staged::certificate_sha256},
        {"tools/BrellmoorVhfGamepadDeviceSetup", staged::tool_sha256},
        {"driver/BrellmoorVhfGamepad.inf", staged::inf_sha256},
    };
    for (const auto& [file, built] : files) {
        SCOPED_TRACE(file);
        std::string computed = ombrafell_test::sha256_hex(ombrafell_test::read_file((package / file).string()));
        // The built constants are uppercase hex, so the computed digest is uppercased before
        // comparing.
        for (auto& c : computed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(computed, built);
    }
    struct stat tool {};
    ASSERT_EQ(::stat((package / "tools/BrellmoorVhfGamepadDeviceSetup").c_str(), &tool), 0);
    EXPECT_NE(tool.st_mode & S_IXUSR, 0u);
}

// The package folder is the user's to write: a file put in place of one of the package's
// stops the elevated run before it imports or runs anything, and nothing is installed.
TEST(HostSetup, ChangedPackageFileIsRefused) {
    const struct {
        const char* name;
        // A pointer to the SetupStandIns member that returns the path of the file to replace.
        fs::path (test::SetupStandIns::*path)() const;
        const char* content;
    } cases[] = {
        {"certificate", &test::SetupStandIns::certificate, "another certificate\n"},
        {"device-setup tool", &test::SetupStandIns::tool, "#!/bin/sh\nexit 0\n"},
        {"INF", &test::SetupStandIns::inf, "; another driver\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SetupStandIns stand_ins;
        const auto swapped = (stand_ins.*c.path)();
        // The file is removed before writing so the new content replaces it outright, and
        // owner_all afterwards keeps the swapped tool executable.
        fs::remove(swapped);
        ombrafell_test::write_file(swapped.string(), c.content);
        fs::permissions(swapped, fs::perms::owner_all);

        // Both parts are requested, yet a mismatch stops the whole script: no certificate import,
        // no tool start and no firewall rule.
        const auto done = install(true, true, stand_ins.engine(), port);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().kind(), error::Kind::failed);
        EXPECT_EQ(done.error().message(),
                  "virtual gamepad driver failed: the gamepad driver's files were changed; reinstall Ombrafell");
        EXPECT_TRUE(steps(stand_ins, "import certificate").empty());
        EXPECT_TRUE(steps(stand_ins, "start process").empty());
        EXPECT_TRUE(steps(stand_ins, "new rule").empty());
        EXPECT_TRUE(stand_ins.scenario()["rule"].is_null());
        EXPECT_TRUE(stand_ins.records("BrellmoorVhfGamepadDeviceSetup").empty());
        const auto checks = steps(stand_ins, "check hash");
        // The checks end at the changed file, so the last one must be of its copy and must not
        // match.
        ASSERT_FALSE(checks.empty());
        EXPECT_EQ(checks.back()["path"], copy_of(stand_ins, swapped).string());
        EXPECT_EQ(checks.back()["matches"], false);
        expect_private_folders_gone(stand_ins);
    }
}

// The elevated runs check and use copies that nobody but administrators can change: once the
// copies are made, the package's files (which the user may write) can be changed at will, and
// the install and the removal still trust and run only what the build staged.
TEST(HostSetup, FilesChangedAfterTheCopyChangeNothing) {
    test::SetupStandIns stand_ins;
    const std::string changed_tool = "#!/bin/sh\nexit 0\n";
    auto scenario = test::SetupStandIns::fresh_pc();
    scenario["swap after copy"] = {{stand_ins.certificate().string(), "another certificate\n"},
                                   {stand_ins.tool().string(), changed_tool},
                                   {stand_ins.inf().string(), "; another driver\n"}};
    stand_ins.scenario(scenario);
    // The expected thumbprint is taken from the staged certificate before any run, as the first 40
    // characters of its SHA-256 in uppercase hex.
    std::string staged_thumbprint =
        ombrafell_test::sha256_hex(ombrafell_test::read_file(stand_ins.certificate().string())).substr(0, 40);
    for (auto& c : staged_thumbprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    for (const bool installing : {true, false}) {
        SCOPED_TRACE(installing ? "install" : "removal");
        // The package as staged, before the run copies it.
        fs::remove_all(stand_ins.package());
        fs::copy(test::SetupStandIns::staged_package(), stand_ins.package(), fs::copy_options::recursive);
        // Records accumulate across the two runs, so only those made after this count belong to
        // the current run.
        const std::size_t before = stand_ins.records().size();
        const auto done = installing ? install(true, false, stand_ins.engine(), port) : uninstall();
        ASSERT_TRUE(done.ok()) << done.error().message();
        const auto all = stand_ins.records();
        const std::vector<Json> run(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        for (const auto& r : run) EXPECT_FALSE(r.contains("unknown") || r.contains("error")) << r;

        // In order: the folder, each copy with the file changed right after it, then the checks,
        // each of a copy, and every later step on the copies.
        std::vector<std::string> order;
        for (const auto& r : run) {
            const std::string step = r.value("step", "");
            if (step == "create folder") order.push_back(step);
            if (step == "copy") order.push_back("copy " + r["from"].get<std::string>());
            if (step == "swap") order.push_back("changed " + r["path"].get<std::string>());
            if (step == "check hash") {
                order.push_back("check " + r["path"].get<std::string>() + (r["matches"] == true ? "" : " (differs)"));
            }
        }
        const auto copy = [&](const fs::path& file) { return copy_of(stand_ins, file).string(); };
        const auto cer = stand_ins.certificate().string();
        const auto tool = stand_ins.tool().string();
        const auto inf = stand_ins.inf().string();
        // The install copies the INF's whole folder in one step, so the copy record names that
        // folder while the swap names the INF itself.
        const auto drivers = stand_ins.inf().parent_path().string();
        if (installing) {
            // Every change lands after its copy and before any check, and all three checks pass,
            // so the run must be checking the copies.
            EXPECT_EQ(order, (std::vector<std::string>{"create folder", "copy " + cer, "changed " + cer, "copy " + tool,
                                                       "changed " + tool, "copy " + drivers, "changed " + inf,
                                                       "check " + copy(stand_ins.certificate()),
                                                       "check " + copy(stand_ins.tool()),
                                                       "check " + copy(stand_ins.inf())}));
            const auto imports = steps(stand_ins, "import certificate");
            ASSERT_EQ(imports.size(), 2u);
            EXPECT_EQ(imports[0]["path"], copy(stand_ins.certificate()));
            EXPECT_EQ(imports[1]["path"], copy(stand_ins.certificate()));
        } else {
            // The removal copies only the tool and then the certificate; it needs no INF.
            EXPECT_EQ(order, (std::vector<std::string>{"create folder", "copy " + tool, "changed " + tool,
                                                       "copy " + cer, "changed " + cer,
                                                       "check " + copy(stand_ins.tool()),
                                                       "check " + copy(stand_ins.certificate())}));
            const auto thumbprint = steps(stand_ins, "certificate thumbprint");
            ASSERT_EQ(thumbprint.size(), 1u);
            EXPECT_EQ(thumbprint[0]["path"], copy(stand_ins.certificate()));
            // The thumbprint is that of the staged certificate, not of the one written into the
            // user's folder.
            EXPECT_EQ(thumbprint[0]["thumbprint"], staged_thumbprint) << "the staged certificate's";
        }
        const auto started = steps(stand_ins, "start process");
        ASSERT_FALSE(started.empty());
        // The last started process is the copy of the tool, in both the install and the removal.
        EXPECT_EQ(started.back()["file"], copy(stand_ins.tool()));
        // The tool that ran is the staged one, which records its runs; the changed one records nothing.
        const auto runs = stand_ins.records("BrellmoorVhfGamepadDeviceSetup");
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back()["args"],
                  installing ? Json::array({"install", "--inf", copy(stand_ins.inf())}) : Json::array({"remove"}));
        expect_private_folders_gone(stand_ins);
        // Proves the swap really happened, so the passing checks above cannot be explained by an
        // unchanged user file.
        EXPECT_EQ(ombrafell_test::read_file(tool), changed_tool) << "the user's file was changed all the same";
    }
}

// Without the certificate file the removal goes on with the rest, names no store path with an
// empty thumbprint (the whole store), and says so in the log.
TEST(HostSetup, RemovalWithoutTheCertificateFile) {
    test::SetupStandIns stand_ins;
    fs::remove(stand_ins.certificate());
    ombrafell_stream::logging::Capture log;
    ASSERT_TRUE(uninstall().ok());
    // Only "unknown" is ruled out here, since copying the missing certificate may leave an "error"
    // record.
    for (const auto& r : stand_ins.records()) EXPECT_FALSE(r.contains("unknown")) << r;
    const auto tool = stand_ins.records("BrellmoorVhfGamepadDeviceSetup");
    ASSERT_EQ(tool.size(), 1u);
    EXPECT_EQ(tool[0]["args"], Json::array({"remove"}));
    EXPECT_EQ(steps(stand_ins, "delete driver packages").size(), 1u);
    // Names any store path ending in a backslash, which an empty thumbprint would give, should the
    // emptiness check below fail.
    for (const auto& removed : steps(stand_ins, "remove item")) {
        const std::string path = removed["path"];
        EXPECT_FALSE(path.ends_with("\\")) << path;
    }
    EXPECT_TRUE(steps(stand_ins, "remove item").empty());
    const auto warned = log.find("the driver certificate file is missing: its certificate stays in the stores");
    ASSERT_EQ(warned.size(), 1u);
    // The warning carries the path of the missing file as a field.
    EXPECT_EQ(warned[0].field("path"), stand_ins.certificate().string());
}

// The removal runs elevated too: a tool put in place of the package's is never started, and a
// certificate put in place of the package's never names what to take out of the stores. The
// other steps still run, the removal succeeds, and the log names the changed file.
TEST(HostSetup, RemovalSkipsChangedFiles) {
    constexpr const char* tool_changed = "the device-setup tool was changed: it is not run";
    constexpr const char* certificate_changed =
        "the driver certificate file was changed: its certificate stays in the stores";
    const struct {
        const char* name;
        // With null the package stays as staged and no file is swapped.
        fs::path (test::SetupStandIns::*swapped)() const;  // null: the package as staged
        const char* content;
        bool tool_runs;
        bool certificate_removed;
        const char* warning;  // null: none
    } cases[] = {
        {"untouched", nullptr, "", true, true, nullptr},
        {"device-setup tool", &test::SetupStandIns::tool, "#!/bin/sh\nexit 0\n", false, true, tool_changed},
        {"certificate", &test::SetupStandIns::certificate, "another certificate\n", true, false, certificate_changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SetupStandIns stand_ins;
        if (c.swapped != nullptr) {
            const auto swapped = (stand_ins.*c.swapped)();
            fs::remove(swapped);
            ombrafell_test::write_file(swapped.string(), c.content);
            fs::permissions(swapped, fs::perms::owner_all);
        }
        ombrafell_stream::logging::Capture log;
        const auto done = uninstall();
        ASSERT_TRUE(done.ok()) << done.error().message();
        for (const auto& r : stand_ins.records()) EXPECT_FALSE(r.contains("unknown") || r.contains("error")) << r;
        // The script is the same in every case: the decision to skip a changed file is made inside
        // the elevated run, not while building the script.
        EXPECT_EQ(stand_ins.scripts(), std::vector<std::string>{expected_script("host-removal.ps1", stand_ins.app())});

        std::vector<Json> tool_args;
        for (auto& r : stand_ins.records("BrellmoorVhfGamepadDeviceSetup")) tool_args.push_back(r["args"]);
        EXPECT_EQ(tool_args, c.tool_runs ? std::vector<Json>{Json::array({"remove"})} : std::vector<Json>{});
        // A changed tool is never started, not just left unrecorded.
        EXPECT_EQ(steps(stand_ins, "start process").size(), c.tool_runs ? 1u : 0u);
        EXPECT_EQ(steps(stand_ins, "delete driver packages").size(), 1u);
        const auto thumbprints = steps(stand_ins, "certificate thumbprint");
        EXPECT_EQ(thumbprints.size(), c.certificate_removed ? 1u : 0u);
        const auto removed = steps(stand_ins, "remove item");
        EXPECT_EQ(removed.size(), c.certificate_removed ? 2u : 0u);
        // Indexing only when the counts are right keeps a failed count from reading past the
        // vectors.
        if (c.certificate_removed && thumbprints.size() == 1 && removed.size() == 2) {
            const std::string thumb = thumbprints[0]["thumbprint"];
            EXPECT_EQ(thumb.size(), 40u);
            EXPECT_EQ(removed[0]["path"], "Cert:\\LocalMachine\\Root\\" + thumb);
            EXPECT_EQ(removed[1]["path"], "Cert:\\LocalMachine\\TrustedPublisher\\" + thumb);
        }

        for (const char* message : {tool_changed, certificate_changed}) {
            const auto warned = log.find(message);
            // Each warning must appear only in its own case; in the other cases it must be absent.
            if (c.warning == nullptr || std::string_view(message) != c.warning) {
                EXPECT_TRUE(warned.empty()) << message;
                continue;
            }
            EXPECT_EQ(warned.size(), 1u) << message;
            // Stops before warned[0] when the count check above has already failed.
            if (warned.empty()) continue;
            EXPECT_EQ(warned[0].level, ombrafell_stream::logging::Level::warn);
            // The logged path is the user's file that was changed, not its copy.
            EXPECT_EQ(warned[0].field("path"), (stand_ins.*c.swapped)().string());
        }
    }
}

// An app folder whose name PowerShell could misread: every path reaches the programs intact.
TEST(HostSetup, QuotesEveryPathExactly) {
    const std::vector<std::string> names = {
        "Kids' PC", "Kids\u2018 PC", "Kids\u2019 PC", "Kids\u201A PC", "Kids\u201B PC", "''\u2019\u2018 end",
        "two  blanks here", "$x", "a`b", "a;b", "a&b",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The app folder takes this name, so every path in the script contains it.
        test::SetupStandIns stand_ins(name);
        const auto done = install(true, true, stand_ins.engine(), port);
        if (!done.ok()) {
            ADD_FAILURE() << done.error().message();
            continue;
        }
        for (const auto& r : stand_ins.records()) EXPECT_FALSE(r.contains("unknown") || r.contains("error")) << r;
        EXPECT_EQ(stand_ins.scenario()["rule"]["program"], stand_ins.engine().string());
        std::vector<Json> copied;
        for (const auto& copy : steps(stand_ins, "copy")) copied.push_back(copy["from"]);
        // The copy sources must arrive unchanged, in order: certificate, tool, then the INF's
        // folder.
        EXPECT_EQ(copied, (std::vector<Json>{stand_ins.certificate().string(), stand_ins.tool().string(),
                                             stand_ins.inf().parent_path().string()}));
        const auto imports = steps(stand_ins, "import certificate");
        ASSERT_EQ(imports.size(), 2u);
        EXPECT_EQ(imports[0]["path"], copy_of(stand_ins, stand_ins.certificate()).string());
        const auto started = steps(stand_ins, "start process");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0]["file"], copy_of(stand_ins, stand_ins.tool()).string());
        const auto tool = stand_ins.records("BrellmoorVhfGamepadDeviceSetup");
        ASSERT_EQ(tool.size(), 1u);
        EXPECT_EQ(tool[0]["args"], Json::array({"install", "--inf", copy_of(stand_ins, stand_ins.inf()).string()}));

        ASSERT_TRUE(uninstall().ok());
        copied.clear();
        for (const auto& copy : steps(stand_ins, "copy")) copied.push_back(copy["from"]);
        // Three copies from the install and two from the removal; entries 3 and 4 are the
        // removal's tool and certificate.
        ASSERT_EQ(copied.size(), 5u);
        EXPECT_EQ(copied[3], stand_ins.tool().string());
        EXPECT_EQ(copied[4], stand_ins.certificate().string());
        const auto thumbprint = steps(stand_ins, "certificate thumbprint");
        ASSERT_EQ(thumbprint.size(), 1u);
        EXPECT_EQ(thumbprint[0]["path"], copy_of(stand_ins, stand_ins.certificate()).string());
        // The last started process is the removal's run of the tool's copy.
        EXPECT_EQ(steps(stand_ins, "start process").back()["file"], copy_of(stand_ins, stand_ins.tool()).string());
    }
}

TEST(HostSetup, RefusesPathsAScriptCannotCarry) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b", "holds a double quote"},
        {std::string("a\xFF" "b"), "is not valid UTF-8"},
    };
    for (const auto& [name, reason] : cases) {
        test::SetupStandIns stand_ins(name);
        // Both the driver-only and the firewall-only install must refuse such a folder.
        for (const auto& done : {install(true, false, stand_ins.engine(), port),
                                 install(false, true, stand_ins.engine(), port)}) {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().kind(), error::Kind::failed);
            EXPECT_NE(done.error().message().find(reason), std::string::npos) << done.error().message();
        }
        // The refusal comes before any program starts, so nothing is recorded.
        EXPECT_TRUE(stand_ins.records().empty());
    }
}

// At full length: the user may take up to the limit to answer the prompt.
TEST(HostSetup, HangingRunEndsAtTheLimit) {
    test::SetupStandIns stand_ins;
    auto scenario = test::SetupStandIns::fresh_pc();
    scenario["hang"] = "powershell";
    stand_ins.scenario(scenario);
    const auto done = install(false, true, stand_ins.engine(), port);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "host setup did not finish within 180s");
    // No child process is left once the limit has ended the run.
    EXPECT_TRUE(test::children().empty());
}

}  // namespace
}  // namespace ombrafell_core::own::driver
