/*
 * Checks data_dir and fresh_log_file against a temporary folder. The DataFolder fixture saves the
 * three data-root variables, makes a fresh folder under /tmp and points LOCALAPPDATA at it.
 * Afterwards it restores the variables and deletes the folder, so each test starts from a known
 * environment. Tests call set_only to choose exactly which variables exist and build folders,
 * files or links in the root. They then check the returned paths, the folder's contents, logged
 * warnings and error kinds.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "stream/files.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::paths {
namespace {

namespace fs = std::filesystem;

// The variables the fixture saves, clears and restores; all of them are cleared for each case so
// that no value from the host leaks in.
constexpr const char* variables[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};

// A temporary folder, and the data-root variables as a test sets them, restored afterwards.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : variables) {
            // Only variables that were set are saved, so TearDown unsets those that were absent
            // instead of setting them empty.
            if (const char* value = std::getenv(name)) saved_[name] = value;
        }
        // mkdtemp replaces the six Xs in place, so the array holds the new folder's name
        // afterwards.
        char pattern[] = "/tmp/ombrafell-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Without a later set_only, a test runs with only LOCALAPPDATA, pointing at the temporary
        // root.
        set_only({{"LOCALAPPDATA", root_.string()}});
    }
    void TearDown() override {
        for (const char* name : variables) {
            auto it = saved_.find(name);
            if (it == saved_.end()) {
                ::unsetenv(name);
            } else {
                ::setenv(name, it->second.c_str(), 1);
            }
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    static void set_only(const std::map<std::string, std::string>& values) {
        for (const char* name : variables) ::unsetenv(name);
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        auto text = ombrafell_stream::files::read_all(path);
        // A read failure becomes the error text in angle brackets, so a comparison shows it
        // instead of an empty string.
        return text ? *text : "<" + text.error().to_string() + ">";
    }
    static void write_fd(const OwnedFd& fd, const std::string& text) {
        // The count written must equal the full size, so a short write fails the test.
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    fs::path root_;
    std::map<std::string, std::string> saved_;
};

TEST_F(DataFolder, RootVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> folder;  // under the temporary root; none: NoDataDir
    };
    const std::string r = root_.string();
    // An empty or relative value gives NoDataDir even when a later variable would work, as the
    // fourth case shows with an empty LOCALAPPDATA. Only absolute values lead to a folder.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"LOCALAPPDATA", ""}}, std::nullopt},
        {{{"LOCALAPPDATA", "AppData\\Local"}}, std::nullopt},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", r + "/xdg"}, {"HOME", r}}, std::nullopt},
        {{{"XDG_DATA_HOME", "relative/share"}, {"HOME", r}}, std::nullopt},
        {{{"HOME", ""}}, std::nullopt},
        {{{"HOME", "home"}}, std::nullopt},
        {{{"LOCALAPPDATA", r + "/local"}, {"XDG_DATA_HOME", r + "/xdg"}, {"HOME", r}}, "/local/Ombrafell"},
        {{{"XDG_DATA_HOME", r + "/xdg"}, {"HOME", r}}, "/xdg/Ombrafell"},
        {{{"HOME", r}}, "/.local/share/Ombrafell"},
    };
    for (const auto& c : cases) {
        set_only(c.env);
        auto dir = data_dir();
        std::string env_text;
        // Lists the case's variables for the failure message, since the cases have no names.
        for (const auto& [k, v] : c.env) env_text += k + "=" + v + " ";
        if (c.folder) {
            ASSERT_TRUE(dir) << env_text;
            EXPECT_EQ(*dir, fs::path(r + *c.folder)) << env_text;
        } else {
            ASSERT_FALSE(dir) << env_text;
            EXPECT_EQ(dir.error().message(), "could not find a user data directory");
        }
    }
    // Finding the folder creates nothing.
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(DataFolder, LegacyFolderMoves) {
    struct Case {
        const char* name;
        bool target, newer_legacy_dir, newer_legacy_file, older_legacy_dir;
        // What the root holds afterwards, and the marker file found in the target.
        std::vector<std::string> entries;
        std::optional<std::string> target_marker;
    };
    // Each folder made holds a marker file with its own name, so target_marker tells which folder
    // became the target. Per the table, the newer legacy folder moves into place and the older one
    // stays. With a target already present, nothing moves. When the newer name is a file, the
    // older folder moves instead.
    const Case cases[] = {
        {"both legacy folders", false, true, false, true, {"Farrowdene", "Ombrafell"}, "FarrowdeneLocal"},
        {"target present", true, true, false, true, {"Farrowdene", "FarrowdeneLocal", "Ombrafell"}, "Ombrafell"},
        {"newer name is a file", false, false, true, true, {"FarrowdeneLocal", "Ombrafell"}, "Farrowdene"},
        {"nothing present", false, false, false, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case so that what one case moved cannot affect the next.
        fs::remove_all(root_);
        fs::create_directories(root_);
        auto folder = [&](const char* name) {
            fs::create_directories(root_ / name);
            write(root_ / name / "marker", name);
        };
        if (c.target) folder("Ombrafell");
        if (c.newer_legacy_dir) folder("FarrowdeneLocal");
        if (c.newer_legacy_file) write(root_ / "FarrowdeneLocal", "a file");
        if (c.older_legacy_dir) folder("Farrowdene");

        auto dir = data_dir();
        ASSERT_TRUE(dir) << c.name;
        EXPECT_EQ(*dir, root_ / "Ombrafell") << c.name;
        // A second call finds the target (or still nothing) and moves nothing more.
        ASSERT_TRUE(data_dir());

        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(root_)) entries.push_back(e.path().filename().string());
        // Sorted because directory_iterator gives entries in no fixed order.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, c.entries) << c.name;
        if (c.target_marker) {
            EXPECT_EQ(read(root_ / "Ombrafell" / "marker"), *c.target_marker) << c.name;
        }
    }
}

TEST_F(DataFolder, FailedLegacyMoveIsLoggedAndThePathStillReturned) {
    fs::create_directories(root_ / "FarrowdeneLocal");
    // A dangling link at the target: its metadata cannot be read, and a folder cannot
    // replace it.
    fs::create_symlink(root_ / "nowhere", root_ / "Ombrafell");
    // Collects the log records made while it lives, for the warnings checked below.
    ombrafell_stream::logging::Capture capture;
    auto dir = data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root_ / "Ombrafell");
    // The legacy folder stays where it was, and data_dir still returns the target path.
    EXPECT_TRUE(fs::is_directory(root_ / "FarrowdeneLocal"));
    const auto warnings = capture.find("could not move the old data folder");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "ombrafell_core::paths");
    EXPECT_EQ(warnings[0].field("error"), "Not a directory (os error 20)");
    EXPECT_EQ(warnings[0].field("from"), (root_ / "FarrowdeneLocal").string());
}

TEST_F(DataFolder, EachRunKeepsOnePreviousLog) {
    const fs::path logs = root_ / "Ombrafell" / "logs";
    const std::string runs[] = {"first run\n", "second run\n", "third run\n"};
    // Each call moves the current log to the .previous name and opens an empty log. After three
    // runs, only the third run's log and the second run's previous log remain, two files in all.
    for (int i = 0; i < 3; ++i) {
        auto log = fresh_log_file("ombrafell-app");
        ASSERT_TRUE(log) << log.error().message();
        EXPECT_EQ(log->path, logs / "ombrafell-app.log");
        EXPECT_EQ(read(log->path), "");
        // Writes through the descriptor that fresh_log_file returned, as a run would.
        write_fd(log->file, runs[i]);
        if (i == 0) {
            EXPECT_FALSE(fs::exists(logs / "ombrafell-app.previous.log"));
        } else {
            EXPECT_EQ(read(logs / "ombrafell-app.previous.log"), runs[i - 1]);
        }
    }
    EXPECT_EQ(read(logs / "ombrafell-app.log"), runs[2]);
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
}

TEST_F(DataFolder, LogThatCannotBeMovedAsideIsLeftAsItWas) {
    const fs::path logs = root_ / "Ombrafell" / "logs";
    // A folder holding a file sits at the .previous name, so the log cannot be moved onto it. The
    // current log must then stay unchanged and the error be reported.
    fs::create_directories(logs / "ombrafell-app.previous.log");
    write(logs / "ombrafell-app.previous.log" / "keep", "x");
    write(logs / "ombrafell-app.log", "the last run's log\n");

    auto log = fresh_log_file("ombrafell-app");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "I/O error: Is a directory (os error 21)");
    EXPECT_EQ(read(logs / "ombrafell-app.log"), "the last run's log\n");
}

TEST_F(DataFolder, LogFolderThatCannotBeMadeIsIo) {
    fs::create_directories(root_ / "Ombrafell");
    write(root_ / "Ombrafell" / "logs", "a file where the folder goes");
    auto log = fresh_log_file("ombrafell-app");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().kind(), error::Kind::io);

    // With no variables at all there is no data root, so the same call fails as no_data_dir rather
    // than io.
    set_only({});
    auto no_root = fresh_log_file("ombrafell-app");
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().kind(), error::Kind::no_data_dir);
}

}  // namespace
}  // namespace ombrafell_core::paths
