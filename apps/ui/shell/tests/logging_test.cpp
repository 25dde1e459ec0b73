/*
 * Tests the shell's logging: log_ui, which turns a page's level and message into a record with
 * target "ui", and the per-run log file written by a separate probe program. probe runs that
 * program with a marker, an optional way of ending and optional page text, setting LOCALAPPDATA to
 * a temporary folder when data is true. The file tests then read the logs folder under that root
 * to check rotation, the line format, escaping, the lack of a file when there is no data folder,
 * and the panic line written on fatal ends.
 */
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/ui/shell/logging.hpp"
#include "apps/ui/shell/tests/support/regex.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/process.hpp"

namespace {

namespace log = ombrafell_stream::logging;
namespace fs = std::filesystem;

TEST(LogUi, KeepsFourThousandCharactersAndPicksTheLevel) {
    std::string e4000;
    // The two-byte sequence is repeated 4000 times, giving 8000 bytes but 4000 characters; the
    // cases show that the limit counts characters, not bytes.
    for (int i = 0; i < 4000; ++i) e4000 += "\xC3\xA9";
    struct Case {
        std::string level;
        std::string message;
        log::Level logged;
        std::string kept;
    };
    // Only "error" in lower case gives the error level; "Error", empty and "info" all fall back to
    // warn. 5000 'a' keeps 4000, and e4000 plus "x" drops only the "x".
    const Case cases[] = {
        {"error", std::string(5000, 'a'), log::Level::error, std::string(4000, 'a')},
        {"warn", e4000, log::Level::warn, e4000},
        {"warn", e4000 + "x", log::Level::warn, e4000},
        {"Error", "boom", log::Level::warn, "boom"},
        {"", "", log::Level::warn, ""},
        {"info", "short", log::Level::warn, "short"},
    };
    for (const auto& c : cases) {
        // A new capture each time, so every case sees only its own single record.
        log::Capture capture;
        ombrafell_app::logging::log_ui(c.level, c.message);
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.logged) << c.level;
        EXPECT_EQ(records[0].target, "ui");
        EXPECT_EQ(records[0].message, c.kept);
        // Records from log_ui carry no fields, only the level, target and message.
        EXPECT_TRUE(records[0].fields.empty());
    }
}

class LogFile : public ::testing::Test {
protected:
    ombrafell_test::ProcessResult probe(const std::string& marker, const std::string& end = "", bool data = true,
                                        std::optional<std::string> page_text = std::nullopt) {
        std::map<std::string, std::string> env;
        // Without LOCALAPPDATA the probe has no data root, which NoDataFolderMeansNoLog relies on.
        if (data) env["LOCALAPPDATA"] = dir_.path();
        // An empty end lets the probe finish normally; "throw" and "assert" make it end fatally.
        std::vector<std::string> args{marker, end};
        if (page_text) args.push_back(*page_text);
        return ombrafell_test::run_process(OMBRAFELL_APP_LOG_PROBE, args, {.env = env});
    }
    // The log folder the probe writes under the data root.
    fs::path logs() const { return fs::path(dir_.path()) / "Ombrafell" / "logs"; }

    ombrafell_test::TempDir dir_;
};

TEST_F(LogFile, EachRunHasItsOwnFileAndKeepsThePrevious) {
    auto first = probe("first-run");
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.err, "");  // lines go to the file only
    // The second run moves the first run's file to ombrafell-app.previous.log and starts a new
    // ombrafell-app.log.
    auto second = probe("second-run");
    EXPECT_EQ(second.exit_status, 0) << second.err;

    const std::string previous = ombrafell_test::read_file((logs() / "ombrafell-app.previous.log").string());
    const std::string current = ombrafell_test::read_file((logs() / "ombrafell-app.log").string());
    EXPECT_NE(previous.find("marker=first-run"), std::string::npos) << previous;
    EXPECT_EQ(current.find("first-run"), std::string::npos);
    EXPECT_NE(current.find("marker=second-run"), std::string::npos) << current;
    // Time stamp, level, target, message and fields; debug kept, library chatter below warn dropped.
    EXPECT_TRUE(std::regex_search(current, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z  INFO ombrafell_app: probe marker=second-run$)",
                                                      std::regex::multiline)))
        << current;
    // Debug lines from the app are kept, while the probe's library chatter below warn is left out.
    EXPECT_NE(current.find("DEBUG ombrafell_app: probe detail"), std::string::npos);
    EXPECT_EQ(current.find("library chatter"), std::string::npos);
    // The probe also forwards a page error through log_ui, which shows up with target "ui".
    EXPECT_NE(current.find("ERROR ui: x is undefined"), std::string::npos);
}

TEST_F(LogFile, EveryEventStaysOnOneLineWhateverThePageWrites) {
    // An error's message and its stack, as the page forwards them, with a line made to look
    // like one of the app's own, and a backslash before an n that must not read as a newline.
    const std::string page_text =
        "TypeError: x is undefined\n    at f (index.js:1)\r\n2026-01-01T00:00:00.000000Z  INFO ombrafell_app: "
        "forged\x01\x1b[2J\tend C:\\new";
    // The fourth argument is passed on as the page's message.
    auto run = probe("escapes", "", true, page_text);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string current = ombrafell_test::read_file((logs() / "ombrafell-app.log").string());
    std::istringstream lines(current);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +[A-Z]+ )")))
            << "a line that is no event of its own: " << line;
        // Every control character has been escaped, so no byte below 0x20 is left, tab included.
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    }
    // Four lines prove that the page's newlines did not split its message into extra lines.
    EXPECT_EQ(count, 4) << current;  // the probe's marker and detail, and two page errors
    EXPECT_NE(current.find("ERROR ui: TypeError: x is undefined\\n    at f (index.js:1)\\r\\n2026-01-01T00:00:00.000000Z "
                           " INFO ombrafell_app: forged\\u0001\\u001b[2J\\tend C:\\\\new\n"),
              std::string::npos)
        << current;
}

TEST_F(LogFile, NoDataFolderMeansNoLog) {
    // With no data root the probe writes nothing to stderr or stdout and makes no folder.
    auto run = probe("nowhere", "", false);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "Ombrafell"));
}

TEST_F(LogFile, FatalErrorsEndWithAPanicLineAndTheUsualReport) {
    const std::pair<std::string, std::string> cases[] = {
        {"throw", "uncaught exception: the probe gave up"},
        {"assert", R"(assertion failed: end != \"assert\" at )"},
    };
    for (const auto& [end, info] : cases) {
        auto run = probe("fatal", end);
        // -1 is what run_process reports for an end by signal; both ways of failing abort.
        EXPECT_EQ(run.exit_status, -1) << end;  // ended by SIGABRT
        EXPECT_NE(run.err.find("terminate called"), std::string::npos) << run.err;
        const std::string current = ombrafell_test::read_file((logs() / "ombrafell-app.log").string());
        // The log must still get the panic line, with the uncaught exception or failed assertion
        // in its info field, before the process dies.
        const auto panic = current.find("ERROR ombrafell_app::logging: panic info=");
        ASSERT_NE(panic, std::string::npos) << current;
        EXPECT_NE(current.find(info, panic), std::string::npos) << current;
    }
}

}  // namespace
