// Engines for the app core's tests: the real engine built beside the tests, a scripted
// stand-in installed as "ombrafell-stream" in a temporary program folder, and a look at the
// processes the test has started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/tests/support/process.hpp"

namespace ombrafell_core::test {

using Json = nlohmann::ordered_json;

// Makes the app look for its engine beside the real engine program, while it lives.
class RealEngine {
public:
    RealEngine();
    ~RealEngine();
    RealEngine(const RealEngine&) = delete;
    RealEngine& operator=(const RealEngine&) = delete;
};

// Makes the app find the scripted engine as its engine, following `script` (see the
// scripted engine's program for its steps), while it lives.
class ScriptedEngine {
public:
    explicit ScriptedEngine(const Json& script);
    ~ScriptedEngine();
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    // Replaces the script for the runs that start from now on.
    void script(const Json& script);
    // Puts the scripted engine in another program folder too, for a test that sets the
    // program folder itself.
    void install_in(const std::filesystem::path& folder) const;
    // What the runs recorded, one entry per record, in order.
    std::vector<Json> records() const;
    // The entries that hold `key`.
    std::vector<Json> records(const std::string& key) const;
    // A fresh app data folder.
    const std::string& app_data() const { return app_data_.path(); }
    const std::string& folder() const { return programs_.path(); }

private:
    ombrafell_test::TempDir programs_;
    ombrafell_test::TempDir app_data_;
    std::string script_path_;
};

// The processes whose parent is `parent` (this test process by default), zombies included.
std::vector<pid_t> children(pid_t parent = 0);
// Whether the process exists at all (a zombie counts).
bool exists(pid_t pid);

// Runs the current test once more inside a private network namespace whose loopback is up,
// so it may use fixed ports apart from the rest of the machine. True in the run that should
// do the work: the run inside the namespace (or, where no namespace can be made, this run,
// holding a lock on the port for the process's life). False in the run outside, which has
// checked that the inner run passed.
bool in_private_network();
// Whether this run is the one inside the private namespace, whose only network is loopback
// (not the run on this machine's own network where no namespace can be made).
bool network_is_private();

}  // namespace ombrafell_core::test
