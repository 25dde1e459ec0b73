/*
 * Tests the own-engine client against a scripted engine whose JSON script sets, per run, lines
 * written to stdout or stderr (raw bytes when "hex" is set), an exit status, a signal, a hang or a
 * record of its argv. The cases cover how stream options become `play` flags, the full command
 * line of each subcommand, how every kind of ending maps to a result or error text, cancellation,
 * time limits, a missing engine and a failed thread start. Most tests also check that
 * `test::children()` is empty afterwards, meaning no engine process was left running.
 */
#include "core/own/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "core/settings.hpp"
#include "core/tests/support/engines.hpp"
#include "core/tests/support/thread_failures.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_core::own::client {
namespace {

using namespace std::chrono_literals;
using backend::DisplayMode;
using backend::StreamOptions;
using backend::VideoCodec;
using Clock = std::chrono::steady_clock;
using test::Json;
using test::ScriptedEngine;
namespace logging = ombrafell_stream::logging;

const auto host = *address::HostAddress::parse("127.0.0.1");
const auto pin = *pin::Pin::parse("012345");

// Built from the same error type the client returns, so the expected text follows any change to
// its wording.
std::string host_unreachable_message() { return CoreError(error::Unreachable{"127.0.0.1"}).message(); }

// Wraps a list of steps as the engine's script under the "*" key.
Json steps(Json list) { return Json{{"*", std::move(list)}}; }
// A step that writes one line to the engine's standard output.
Json out(const std::string& line) { return Json{{"out", line}}; }

TEST(PlayArguments, FollowTheStreamOptions) {
    struct Case {
        const char* name;
        StreamOptions options;
        std::vector<std::string> args;
    };
    // Every case starts from windowed because an untouched `StreamOptions` yields `--fullscreen`,
    // as the command line in `StreamCommandLine` shows.
    const auto with = [](auto change) {
        StreamOptions o;
        o.display_mode = DisplayMode::windowed;
        change(o);
        return o;
    };
    // The bitrate cases show kbit/s going up to whole Mbit/s with a floor of 1: 2500 gives 3, 999
    // and 0 give 1, and 4294967295 gives 4294968 without overflow. Borderless also maps to
    // `--fullscreen`, and only vsync off adds a flag.
    const Case cases[] = {
        {"nothing set, windowed", with([](auto&) {}), {}},
        {"2500 kbit/s", with([](auto& o) { o.bitrate_kbps = 2500; }), {"--mbps", "3"}},
        {"1000 kbit/s", with([](auto& o) { o.bitrate_kbps = 1000; }), {"--mbps", "1"}},
        {"999 kbit/s", with([](auto& o) { o.bitrate_kbps = 999; }), {"--mbps", "1"}},
        {"0 kbit/s", with([](auto& o) { o.bitrate_kbps = 0; }), {"--mbps", "1"}},
        {"the largest bitrate", with([](auto& o) { o.bitrate_kbps = 0xFFFFFFFF; }), {"--mbps", "4294968"}},
        {"full screen", with([](auto& o) { o.display_mode = DisplayMode::fullscreen; }), {"--fullscreen"}},
        {"borderless", with([](auto& o) { o.display_mode = DisplayMode::borderless; }), {"--fullscreen"}},
        {"vsync on", with([](auto& o) { o.vsync = true; }), {}},
        {"vsync off", with([](auto& o) { o.vsync = false; }), {"--tearing"}},
        {"codec", with([](auto& o) { o.codec = VideoCodec::pyrowave; }), {"--codec", "pyrowave"}},
        {"everything, in the engine's order",
         with([](auto& o) {
             // Only the height of the resolution reaches the arguments; the width 2560 is never
             // passed.
             o.resolution = std::pair{2560u, 1440u};
             o.fps = 120;
             o.bitrate_kbps = 20000;
             o.codec = VideoCodec::hevc;
             o.unshared_controllers = {"054c:0ce6", "045e:0b13"};
             o.display_mode = DisplayMode::fullscreen;
             o.vsync = false;
             o.statistics = true;
             o.keep_black_bars = true;
         }),
         {"--height", "1440", "--fps", "120", "--mbps", "20", "--codec", "hevc", "--unshare", "054c:0ce6", "--unshare",
          "045e:0b13", "--fullscreen", "--tearing", "--statistics", "--keep-black-bars"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play_args(c.options), c.args);
    }
}

// The "record" step makes the engine log its argv for every run, so the three calls below leave
// three records in call order.
TEST(ScriptedClient, StreamCommandLine) {
    ScriptedEngine engine(steps(Json::array({{{"record", true}}})));
    settings::Settings s;
    // A name starting with "-" is still passed as its own argument after `--name`.
    s.display_name = "-Kim";
    ASSERT_TRUE(s.save(engine.app_data()).ok());
    StreamOptions o;
    o.codec = VideoCodec::av1;
    o.fps = 60;
    OwnClient client(engine.app_data());
    auto ended = client.stream(host, o, {});
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    // A run that exits 0 without a "streaming" event gives false; `CancelledStreamEndsAtOnce` gets
    // true after one.
    EXPECT_FALSE(*ended);
    ASSERT_TRUE(client.pair(host, pin, 30s, {}).ok());
    auto paired = client.is_paired(host);
    ASSERT_TRUE(paired.ok());

    const auto runs = engine.records("argv");
    ASSERT_EQ(runs.size(), 3u);
    const std::string exe = engine.folder() + "/ombrafell-stream";
    const std::string data = engine.app_data() + "/stream";
    // Each argv puts `--data-dir` before the subcommand; `play` and `pair` end with `--name`,
    // `paired` does not.
    EXPECT_EQ(runs[0]["argv"], Json::array({exe, "--data-dir", data, "play", "127.0.0.1", "--fps", "60", "--codec",
                                            "av1", "--fullscreen", "--name", "-Kim"}));
    EXPECT_EQ(runs[1]["argv"],
              Json::array({exe, "--data-dir", data, "pair", "127.0.0.1", "--pin", "012345", "--name", "-Kim"}));
    EXPECT_EQ(runs[2]["argv"], Json::array({exe, "--data-dir", data, "paired", "127.0.0.1"}));
}

TEST(ScriptedClient, HowRunsEnd) {
    struct Case {
        const char* name;
        Json script;
        std::string stream;  // the outcome of `stream`, of `is_paired` and of `pair`
        std::string paired;
        std::string pair;
    };
    const std::string unreachable = host_unreachable_message();
    // Exit 0 always makes `pair` succeed, yet only a `paired:true` event makes `is_paired` true.
    // The "no answer from" and "cannot find" errors become the unreachable error. With several
    // error events the last one wins, and `pair` prefixes "pairing failed". A signal fails every
    // call even after `paired:true`.
    const Case cases[] = {
        {"exit 0", steps(Json::array({out(R"({"event":"pairing","paired":true})")})), "false", "true", "ok"},
        {"exit 0 without an answer", steps(Json::array({out("not json")})), "false", "false", "ok"},
        {"exit 0 after an error event", steps(Json::array({out(R"({"event":"error","message":"x"})")})), "false",
         "false", "ok"},
        {"paired false", steps(Json::array({out(R"({"event":"pairing","paired":false})")})), "false", "false", "ok"},
        {"no answer from the host",
         steps(Json::array({out(R"({"event":"error","message":"no answer from 127.0.0.1:47910: timed out"})"),
                            {{"exit", 1}}})),
         unreachable, unreachable, unreachable},
        {"a name that cannot be found",
         steps(Json::array({out(R"({"event":"error","message":"cannot find host.invalid"})"), {{"exit", 1}}})),
         unreachable, unreachable, unreachable},
        {"the engine's own error",
         steps(Json::array({out(R"({"event":"error","message":"a"})"), out(R"({"event":"error","message":"wrong PIN"})"),
                            {{"exit", 1}}})),
         "ombrafell-stream failed: wrong PIN", "ombrafell-stream failed: wrong PIN", "pairing failed: wrong PIN"},
        {"exit 1 without an event", steps(Json::array({{{"exit", 1}}})),
         "ombrafell-stream failed: the streaming program ended unexpectedly (exit status 1)",
         "ombrafell-stream failed: the streaming program ended unexpectedly (exit status 1)",
         "pairing failed: the host did not accept the PIN"},
        {"a crash", steps(Json::array({out(R"({"event":"pairing","paired":true})"), {{"signal", SIGSEGV}}})),
         "ombrafell-stream failed: the streaming program ended unexpectedly (signal 11)",
         "ombrafell-stream failed: the streaming program ended unexpectedly (signal 11)",
         "pairing failed: the host did not accept the PIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine(c.script);
        OwnClient client(engine.app_data());
        const auto streamed = client.stream(host, {}, {});
        // Flattens each result to "true", "false" or the error message so one string compares both
        // outcomes.
        EXPECT_EQ(streamed ? (*streamed ? "true" : "false") : streamed.error().message(), c.stream);
        const auto paired = client.is_paired(host);
        EXPECT_EQ(paired ? (*paired ? "true" : "false") : paired.error().message(), c.paired);
        const auto paired_now = client.pair(host, pin, 30s, {});
        EXPECT_EQ(paired_now ? "ok" : paired_now.error().message(), c.pair);
        EXPECT_TRUE(test::children().empty());
    }
}

TEST(ScriptedClient, EngineLogAndOutputSurviveAnInvalidLine) {
    // Raw byte 0xFE is written to stderr and stdout as an invalid UTF-8 line before the valid
    // ones.
    ScriptedEngine engine(steps(Json::array({{{"err", "FE"}, {"hex", true}},
                                             {{"out", "FE"}, {"hex", true}},
                                             {{"err", "after"}},
                                             out(R"({"event":"pairing","paired":true})")})));
    logging::Capture log;
    OwnClient client(engine.app_data());
    const auto paired = client.is_paired(host);
    ASSERT_TRUE(paired.ok()) << paired.error().message();
    EXPECT_TRUE(*paired) << "the event after the invalid line counts";
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.target == "ombrafell_stream" && r.level == logging::Level::info) lines.push_back(r.message);
    }
    // The invalid stderr line is logged as U+FFFD (bytes EF BF BD); the invalid stdout line is
    // skipped without ending the reading.
    EXPECT_EQ(lines, (std::vector<std::string>{"\xEF\xBF\xBD", "after"}));
}

TEST(ScriptedClient, CancelledStreamEndsAtOnce) {
    // After announcing streaming the engine hangs, so only the cancel token can end the run.
    ScriptedEngine engine(steps(Json::array({out(R"({"event":"streaming"})"), {{"hang", true}}})));
    OwnClient client(engine.app_data());
    std::vector<double> latencies;
    for (int i = 0; i < 10; ++i) {
        backend::CancelToken cancel;
        Clock::time_point cancelled;
        std::thread canceller([&] {
            // The delay grows by 17 ms each round (120 to 273 ms) so cancellation lands at
            // different moments of the run.
            std::this_thread::sleep_for(std::chrono::milliseconds(120 + 17 * i));
            cancelled = Clock::now();
            cancel.cancel();
        });
        const auto ended = client.stream(host, {}, cancel);
        const auto returned = Clock::now();
        canceller.join();
        ASSERT_TRUE(ended.ok()) << ended.error().message();
        // A cancelled stream that had started counts as success with true, not as an error.
        EXPECT_TRUE(*ended);
        latencies.push_back(std::chrono::duration<double, std::milli>(returned - cancelled).count());
        EXPECT_TRUE(test::children().empty()) << "the engine is reaped";
    }
    std::sort(latencies.begin(), latencies.end());
    // After sorting ten samples, index 5 is the upper median.
    std::printf("cancel to return: median %.1f ms, max %.1f ms\n", latencies[latencies.size() / 2], latencies.back());
    EXPECT_LT(latencies[latencies.size() / 2], 500.0);
}

TEST(ScriptedClient, LimitsAndTokens) {
    ScriptedEngine engine(steps(Json::array({{{"hang", true}}})));
    // The 400 ms limit given to the client applies to `is_paired`; `pair` takes its own limit
    // below.
    OwnClient client(engine.app_data(), 400ms);
    const auto start = Clock::now();
    const auto paired = client.is_paired(host);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message(), "the streaming program did not finish within 400ms");
    // The run lasts at least the full limit, so the engine is not cut short early.
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_TRUE(test::children().empty());

    const auto timed_out = client.pair(host, pin, 300ms, {});
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "the streaming program did not finish within 300ms");

    // The token is tested before the limit.
    backend::CancelToken cancel;
    cancel.cancel();
    // With a token already cancelled and a 0 ms limit, the result is `cancelled`, not a timeout;
    // no engine is left over.
    const auto cancelled = client.pair(host, pin, 0ms, cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind(), error::Kind::cancelled);
    EXPECT_TRUE(test::children().empty());
}

TEST(ScriptedClient, PrepareNeedsTheEngine) {
    // An empty script; `prepare` only needs the engine program to be present.
    ScriptedEngine engine(steps(Json::array()));
    EXPECT_TRUE(OwnClient(engine.app_data()).prepare().ok());
    ombrafell_test::TempDir empty;
    // Pointing the program folder at an empty directory removes the engine for the calls below.
    child::set_program_folder_for_tests(empty.path());
    const auto missing = OwnClient(engine.app_data()).prepare();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), error::Kind::failed);
    const auto stream = OwnClient(engine.app_data()).stream(host, {}, {});
    ASSERT_FALSE(stream.ok());
    // `stream` fails with the same error as `prepare`.
    EXPECT_EQ(stream.error().message(), missing.error().message());
    // Not a pairing failure: the engine never ran.
    const auto paired = OwnClient(engine.app_data()).pair(host, pin, 30s, {});
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().kind(), error::Kind::failed);
    EXPECT_EQ(paired.error().message(), missing.error().message());
}

// The system cannot start a thread for one of the engine's pipes: the run ends with `Io`,
// the engine is gone, and a reader already started has ended (left running, it would take
// the app down).
TEST(ScriptedClient, NoThreadForAPipe) {
    // The engine hangs after its event, so the run can only end through the failure handling,
    // which must also stop the engine.
    ScriptedEngine engine(steps(Json::array({out(R"({"event":"pairing","paired":true})"), {{"hang", true}}})));
    OwnClient client(engine.app_data());
    for (const int failing : {1, 2}) {  // the output's reader, then the log's
        SCOPED_TRACE(failing);
        // Thread start number `failing` is made to fail for this run only; passing 0 right after
        // restores normal thread starts.
        test::fail_thread_start(failing);
        const auto paired = client.is_paired(host);
        test::fail_thread_start(0);
        ASSERT_FALSE(paired.ok());
        // The run reports `io` even though the engine had already printed `paired:true`.
        EXPECT_EQ(paired.error().kind(), error::Kind::io) << paired.error().message();
        EXPECT_TRUE(test::children().empty());
    }
}

}  // namespace
}  // namespace ombrafell_core::own::client
