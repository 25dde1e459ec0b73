/*
 * Exercises the Server that runs the ombrafell-stream engine as a child process and exchanges one
 * JSON line per request and per reply with it. Most tests use a ScriptedEngine, whose script tells
 * the child what to print, when to exit or hang, and how to answer each command. This lets
 * start-up, request ids, timeouts, late replies, log forwarding and shutdown be checked with short
 * Limits. A few tests run the real engine at full limits. After each test no child may remain,
 * which the tests check with test::children() being empty.
 */
#include "core/own/process.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/own/client.hpp"
#include "core/tests/support/engines.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_core::own::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedEngine;
namespace logging = ombrafell_stream::logging;

// A script row that prints a ready event; Server::start takes the port from it.
const Json ready = {{"out", R"({"event":"ready","port":47910,"fingerprint":"ab"})"}};

// Places rows under the serve key, the script the scripted engine follows when it is run to serve.
Json serve_script(Json before_and_serve) { return Json{{"serve", std::move(before_and_serve)}}; }

// Short limits for the scripted engine's rows; the full ones are run once each below.
constexpr Limits quick{3s, 1s, 1s};

// Collects the other field of each "stream event" log record. Through these records the server
// logs engine output it does not consume itself, such as lines before ready and late replies. A
// record without the field yields an empty string.
std::vector<std::string> stream_events(const logging::Capture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.find("stream event")) out.push_back(r.field("other").value_or(""));
    return out;
}

// events() splits output on newlines, accepts a CR before the newline and skips lines that are not
// JSON, so four of the five lines here become values. The last error event decides the error. Here
// the final one has a numeric message, so no error results. The second check shows that a later
// non-error event does not clear an earlier error.
TEST(EngineEvents, LastErrorEventDecides) {
    const auto found = events("{\"event\":\"a\"}\r\nnot json\n{\"event\":\"error\",\"message\":\"a\"}\n"
                              "{\"event\":\"error\",\"message\":7}\n[1]");
    EXPECT_EQ(found.values.size(), 4u);
    EXPECT_EQ(found.error, std::nullopt);
    EXPECT_EQ(events("{\"event\":\"error\",\"message\":\"x\"}\n{\"event\":\"done\"}").error, "x");
    EXPECT_TRUE(events("").values.empty());
}

// With an empty program folder, exe() fails with a message naming the expected path and asking for
// a reinstall.
TEST(EngineProgram, MissingEngineIsReported) {
    ombrafell_test::TempDir folder;
    child::set_program_folder_for_tests(folder.path());
    const auto found = exe();
    // The override is reset before asserting, because a failing ASSERT returns from the test and
    // would leave later tests pointed at the empty folder.
    child::set_program_folder_for_tests(std::nullopt);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(),
              "ombrafell-stream failed: " + folder.path() + "/ombrafell-stream is missing; reinstall Ombrafell");
}

// Start waits through any output that comes before ready. JSON lines are logged as stream events
// in compact form, so "[1, 2]" becomes "[1,2]", and non-JSON lines are dropped. The port comes
// from the ready event: a missing or non-numeric port gives 0, and one beyond 16 bits keeps only
// its low 16 bits, so 70000 − 65536 = 4464.
TEST(ScriptedServer, Starts) {
    struct Case {
        const char* name;
        Json script;
        std::uint16_t port;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"other values and lines before ready",
         Json::array({{{"out", "not json"}}, {{"out", R"({"event":"hello"})"}}, {{"out", "[1, 2]"}}, ready,
                      {{"serve", Json::object()}}}),
         47910,
         {R"({"event":"hello"})", "[1,2]"}},
        {"ready without a port",
         Json::array({{{"out", R"({"event":"ready","fingerprint":"ab"})"}}, {{"serve", Json::object()}}}), 0, {}},
        {"a port that is not a number",
         Json::array({{{"out", R"({"event":"ready","port":"1"})"}}, {{"serve", Json::object()}}}), 0, {}},
        {"a port beyond 16 bits",
         Json::array({{{"out", R"({"event":"ready","port":70000})"}}, {{"serve", Json::object()}}}), 4464, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine(serve_script(c.script));
        logging::Capture log;
        auto server = Server::start(engine.app_data(), {"--port", "0"}, quick);
        ASSERT_TRUE(server.ok()) << server.error().message();
        EXPECT_EQ(server->port(), c.port);
        EXPECT_EQ(stream_events(log), c.logged);
        EXPECT_TRUE(server->alive());
        // stop consumes the server, so it is called on an rvalue; once it returns, no child may
        // remain.
        std::move(*server).stop();
        EXPECT_TRUE(test::children().empty());
    }
}

// Each way the engine can fail before ready yields one message prefixed with the program name. An
// error event whose message is not text falls back to "failed to start". That row then hangs, so
// the empty child list shows the engine was ended and reaped rather than awaited.
TEST(ScriptedServer, FailsToStart) {
    struct Case {
        const char* name;
        Json script;
        std::string message;
    };
    const Case cases[] = {
        {"exit before ready", Json::array({{{"out", "{}"}}, {{"exit", 0}}}),
         "ombrafell-stream failed: the streaming program stopped"},
        {"error event", Json::array({{{"out", R"({"event":"error","message":"port 47910 is taken"})"}}, {{"exit", 1}}}),
         "ombrafell-stream failed: port 47910 is taken"},
        {"error event without a text", Json::array({{{"out", R"({"event":"error","message":5})"}}, {{"hang", true}}}),
         "ombrafell-stream failed: failed to start"},
        {"killed before ready", Json::array({{{"signal", SIGSEGV}}}),
         "ombrafell-stream failed: the streaming program stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine(serve_script(c.script));
        auto server = Server::start(engine.app_data(), {}, quick);
        ASSERT_FALSE(server.ok());
        EXPECT_EQ(server.error().message(), c.message);
        EXPECT_TRUE(test::children().empty()) << "the engine is reaped";
    }
}

// At full length: the start limit.
TEST(ScriptedServer, SilentEngineTimesOutAfterTwentySeconds) {
    // The default start limit is 20s, so the measured time must fall between 20s and 25s; the hang
    // row keeps the engine silent throughout.
    ScriptedEngine engine(serve_script(Json::array({{{"hang", true}}})));
    const auto start = Clock::now();
    auto server = Server::start(engine.app_data(), {});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().kind(), error::Kind::timeout);
    EXPECT_EQ(server.error().message(), "the streaming program did not finish within 20s");
    EXPECT_GE(took, 20s);
    EXPECT_LT(took, 25s);
    EXPECT_TRUE(test::children().empty()) << "the engine is terminated and reaped";
}

// Each serve entry lists the rows used, in turn, for successive requests with that cmd. The record
// row makes the engine note its argv, open descriptors and every line it reads, so these can be
// checked after stop.
TEST(ScriptedServer, Requests) {
    const Json waiting = {{"reply", {{"pin", {{"state", "waiting"}}}}}};
    ScriptedEngine engine(serve_script(Json::array(
        {{{"record", true}}, ready,
         {{"serve",
           {{"pin", Json::array({waiting,
                                 {{"before", Json::array({{{"out", "FF80"}, {"hex", true}}, {{"out", "x"}, {"times", 10000}}})},
                                  {"reply", {{"pin", {{"state", "asking"}, {"guest", "Kim"}}}}}}})},
            {"answer", Json::array({{{"reply", {{"ok", false}}}}, {{"reply", {{"ok", false}, {"error", "no guest"}}}}})},
            {"guests", Json::array({{{"no_id", true}}})},
            {"status", Json::array({{{"delay_ms", 3000}}, Json::object()})}}}}})));
    logging::Capture log;
    // A 5s start limit, a 2s reply limit and 1s to end. The 2s reply limit is what the guests and
    // status timeouts below report.
    auto server = Server::start(engine.app_data(), {"--port", "0"}, Limits{5s, 2s, 1s});
    ASSERT_TRUE(server.ok()) << server.error().message();

    auto first = server->request({{"cmd", "pin"}, {"pin", "012345"}});
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The server numbers requests from 1 and adds the id to each line it sends.
    EXPECT_EQ((*first)["id"], 1);
    EXPECT_EQ((*first)["pin"]["state"], "waiting");

    // An invalid UTF-8 line and one longer than the read buffer before the reply.
    auto second = server->request({{"cmd", "pin"}, {"pin", "012345"}});
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ((*second)["pin"]["guest"], "Kim");

    // A reply with ok false becomes an error. Without an error text the message is "command
    // failed"; otherwise the engine's text is used.
    auto refused = server->request({{"cmd", "answer"}, {"allow", true}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "ombrafell-stream failed: command failed");
    refused = server->request({{"cmd", "answer"}, {"allow", true}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "ombrafell-stream failed: no guest");

    // A reply without an id matches no request.
    auto unmatched = server->request({{"cmd", "guests"}});
    ASSERT_FALSE(unmatched.ok());
    EXPECT_EQ(unmatched.error().message(), "the streaming program did not finish within 2s");

    // A reply that comes after its request timed out is dropped by the next request.
    auto late = server->request({{"cmd", "status"}});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), error::Kind::timeout);
    log.clear();
    // The first status reply is delayed 3s, past the 2s limit, so reply 6 arrives while request 7
    // is waiting; it is logged as a stream event and dropped. The caller's id 99 is overwritten
    // with 7, so a caller cannot choose its own id.
    auto next = server->request({{"cmd", "status"}, {"id", 99}});
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ((*next)["id"], 7);
    EXPECT_EQ(stream_events(log), (std::vector<std::string>{R"({"id":6,"ok":true})"}));

    // stop sends a quit command, which takes the next id, 8, as the recorded lines show.
    std::move(*server).stop();
    EXPECT_TRUE(test::children().empty());

    std::vector<std::string> lines;
    for (const auto& r : engine.records("line")) lines.push_back(r["line"]);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"cmd":"pin","pin":"012345","id":1})", R"({"cmd":"pin","pin":"012345","id":2})",
                         R"({"cmd":"answer","allow":true,"id":3})", R"({"cmd":"answer","allow":true,"id":4})",
                         R"({"cmd":"guests","id":5})", R"({"cmd":"status","id":6})", R"({"cmd":"status","id":7})",
                         R"({"cmd":"quit","id":8})"}))
        << "ids in order, the caller's id replaced in place, quit taking the next one";
    // The serving engine had only descriptors 0, 1 and 2 open, so none of the test process's other
    // descriptors reached it.
    EXPECT_EQ(engine.records("argv")[0]["fds"], Json::array({0, 1, 2}));
}

// The held pin reply comes back only after a later one. Request 1 times out at 500ms and request 2
// still gets its own reply. The stale reply 1 is logged and dropped during request 3.
TEST(ScriptedServer, ReplyThatComesAfterALaterOneIsDroppedByTheNextRequest) {
    ScriptedEngine engine(serve_script(Json::array({ready, {{"serve", {{"pin", Json::array({{{"hold", true}}})}}}}})));
    logging::Capture log;
    auto server = Server::start(engine.app_data(), {}, Limits{5s, 500ms, 1s});
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto held = server->request({{"cmd", "pin"}, {"pin", "123456"}});
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message(), "the streaming program did not finish within 500ms");
    server = Server(std::move(*server));  // a moved server keeps its engine and its count
    auto second = server->request({{"cmd", "status"}});
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ((*second)["id"], 2);
    log.clear();
    auto third = server->request({{"cmd", "guests"}});
    ASSERT_TRUE(third.ok()) << third.error().message();
    EXPECT_EQ((*third)["id"], 3);
    EXPECT_EQ(stream_events(log), (std::vector<std::string>{R"({"id":1,"ok":true})"}));
    std::move(*server).stop();
    EXPECT_TRUE(test::children().empty());
}

// Lines the engine writes to its error stream reach the app log under target ombrafell_stream, at
// info level and with no fields, both before and after ready. The first row is raw bytes given in
// hex and must arrive as the first expected string. The 9000-byte line must arrive as one message,
// not split.
TEST(ScriptedServer, EngineLogLinesReachTheAppLogAfterAnInvalidOne) {
    ScriptedEngine engine(serve_script(Json::array(
        {{{"err", "C0"}, {"hex", true}}, {{"err", "engine log"}}, {{"err", "y"}, {"times", 9000}}, ready,
         {{"err", "after ready"}}, {{"serve", Json::object()}}})));
    logging::Capture log;
    auto server = Server::start(engine.app_data(), {}, quick);
    ASSERT_TRUE(server.ok()) << server.error().message();
    const std::vector<std::string> expected{"\xEF\xBF\xBD", "engine log", std::string(9000, 'y'), "after ready"};
    std::vector<logging::Record> lines;
    // Forwarding runs alongside the test, so the log is polled until enough records arrive; the
    // exact count is then asserted to catch extra lines.
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        lines.clear();
        for (const auto& r : log.records()) {
            if (r.target == "ombrafell_stream") lines.push_back(r);
        }
        return lines.size() >= expected.size();
    }));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message, expected[i]);
        EXPECT_EQ(lines[i].level, logging::Level::info);
        EXPECT_TRUE(lines[i].fields.empty());
    }
}

// The engine answers the pin request and then exits with status 3. The next request may fail on
// the closed pipe (an io error) or on noticing that the process stopped, depending on timing, so
// either outcome is accepted.
TEST(ScriptedServer, EngineThatEndsByItself) {
    ScriptedEngine engine(serve_script(Json::array({ready, {{"serve", {{"pin", Json::array({{{"exit", 3}}})}}}}})));
    auto server = Server::start(engine.app_data(), {}, quick);
    ASSERT_TRUE(server.ok()) << server.error().message();
    EXPECT_TRUE(server->request({{"cmd", "pin"}, {"pin", "123456"}}).ok());
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !server->alive(); }));
    auto after = server->request({{"cmd", "status"}});
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().kind() == error::Kind::io ||
                after.error().message() == "ombrafell-stream failed: the streaming program stopped")
        << after.error().message();
    std::move(*server).stop();
    EXPECT_TRUE(test::children().empty());
}

// Leaving scope without calling stop must still terminate and reap the engine, so the server's
// destructor does that work.
TEST(ScriptedServer, DroppedServerTerminatesItsEngine) {
    ScriptedEngine engine(serve_script(Json::array({ready, {{"serve", Json::object()}}})));
    {
        auto server = Server::start(engine.app_data(), {}, quick);
        ASSERT_TRUE(server.ok()) << server.error().message();
        EXPECT_EQ(test::children().size(), 1u);
    }
    EXPECT_TRUE(test::children().empty());
}

// An engine that has stopped reading its input: a request fails at its limit instead of
// blocking on the full pipe (with the host's lock held), and `stop` still ends the engine.
TEST(ScriptedServer, EngineThatStopsReadingItsInput) {
    // The hang runs before the pin reply, so the engine takes no further lines from its input.
    const Json stops_reading = {{"before", Json::array({{{"hang", true}}})}};
    ScriptedEngine engine(serve_script(Json::array({ready, {{"serve", {{"pin", Json::array({stops_reading})}}}}})));
    auto server = Server::start(engine.app_data(), {}, quick);
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto taken = server->request({{"cmd", "pin"}, {"pin", "123456"}});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), "the streaming program did not finish within 1s");

    // Far more than the pipe holds.
    const auto start = Clock::now();
    auto stuck = server->request({{"cmd", "status"}, {"padding", std::string(1 << 20, 'x')}});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().message(), "the streaming program did not finish within 1s");
    // A bound well under the 3s start limit: the write gives up at the 1s reply limit instead of
    // blocking.
    EXPECT_LT(took, 3s);

    // stop waits out the quit reply (1s) and then the engine's end (1s) before it ends the engine
    // itself; 5s leaves room.
    const auto stopping = Clock::now();
    std::move(*server).stop();
    EXPECT_LT(Clock::now() - stopping, 5s) << "the quit's limit and the end's, with room";
    EXPECT_TRUE(test::children().empty());
}

// A request that runs out of time before the engine has begun to take it never reaches the
// engine: its caller has been told that it failed, so an "answer" must not allow a guest later.
// One the engine had begun to take still goes out whole, and its late reply is dropped.
TEST(ScriptedServer, TimedOutRequestTheEngineHadNotBegunIsDropped) {
    // The engine waits for the go-on file before taking anything after the pin line. This gives
    // the three requests three fates: sent whole, partly taken, and not yet begun.
    ombrafell_test::TempDir dir;
    const std::string go_on = dir.path() + "/go-on";
    const Json stops_reading = {{"before", Json::array({{{"wait_file", go_on}}})}};
    ScriptedEngine engine(serve_script(Json::array({ready, {{"serve", {{"pin", Json::array({stops_reading})}}}}})));
    logging::Capture log;
    // A 3s reply limit, reported by each of the three timeouts.
    auto server = Server::start(engine.app_data(), {}, Limits{5s, 3s, 1s});
    ASSERT_TRUE(server.ok()) << server.error().message();

    const nlohmann::ordered_json pin = {{"cmd", "pin"}, {"pin", "123456"}};
    // Far more than the pipe holds: the engine takes only its beginning.
    const nlohmann::ordered_json begun = {{"cmd", "status"}, {"padding", std::string(1 << 20, 'x')}};
    const nlohmann::ordered_json not_begun = {{"cmd", "answer"}, {"allow", true}};
    // Each request takes an id, 1 to 3, even the one never sent, so the next request is numbered
    // 4.
    for (const auto& request : {pin, begun, not_begun}) {
        auto timed_out = server->request(request);
        ASSERT_FALSE(timed_out.ok()) << request.dump().substr(0, 40);
        EXPECT_EQ(timed_out.error().message(), "the streaming program did not finish within 3s");
    }

    ombrafell_test::write_file(go_on, "");  // the engine reads again
    log.clear();
    auto next = server->request({{"cmd", "status"}});
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ((*next)["id"], 4);
    // Late replies 1 and 2 are logged and dropped. There is none for 3, because the engine never
    // saw that request.
    EXPECT_EQ(stream_events(log), (std::vector<std::string>{R"({"id":1,"ok":true})", R"({"id":2,"ok":true})"}));
    std::move(*server).stop();
    EXPECT_TRUE(test::children().empty());

    // Rebuilds a request line as the server sent it, with the id inserted after the caller's
    // members.
    auto with_id = [](nlohmann::ordered_json request, int id) {
        request["id"] = id;
        return request.dump();
    };
    // The lines the engine read, the long one told by whether it came whole.
    const std::string whole = with_id(begun, 2);
    std::vector<std::string> lines;
    for (const auto& r : engine.records("line")) {
        const std::string line = r["line"];
        // Short lines are kept as they are; the 1 MiB status is replaced by a label saying whether
        // it arrived complete.
        lines.push_back(line.size() < 100 ? line : line == whole ? "the long status, whole" : "the long status, cut");
    }
    // The answer request, id 3, is absent because it never reached the engine.
    EXPECT_EQ(lines, (std::vector<std::string>{with_id(pin, 1), "the long status, whole", R"({"cmd":"status","id":4})",
                                               R"({"cmd":"quit","id":5})"}));
}

// At full length: the reply limit and the end limit of `stop`.
TEST(ScriptedServer, EngineThatIgnoresQuitIsTerminatedAfterFifteenAndThreeSeconds) {
    // The default limits give 15s for the quit reply and 3s for the end, so stop takes about 18s
    // in all; the 21s bound leaves room.
    ScriptedEngine engine(serve_script(Json::array({ready, {{"serve", {{"quit", Json::array({{{"never", true}}})}}}}})));
    auto server = Server::start(engine.app_data(), {});
    ASSERT_TRUE(server.ok()) << server.error().message();
    const auto start = Clock::now();
    std::move(*server).stop();
    const auto took = Clock::now() - start;
    std::printf("stop of an engine that ignores quit: %.3f s\n", std::chrono::duration<double>(took).count());
    EXPECT_GE(took, 18s);
    EXPECT_LT(took, 21s);
    EXPECT_TRUE(test::children().empty());
}

TEST(ScriptedServer, OneShotRunWhileServingHoldsOnlyTheStandardDescriptors) {
    // Two scripts: serve for the long-running server, and paired for a one-shot run that reads its
    // input and prints a pairing event.
    ScriptedEngine engine(Json{{"serve", Json::array({{{"record", true}}, ready, {{"serve", Json::object()}}})},
                               {"paired", Json::array({{{"record", true}}, {{"read_stdin", true}},
                                                       {{"out", R"({"event":"pairing","paired":true})"}}})}});
    auto server = Server::start(engine.app_data(), {}, quick);
    ASSERT_TRUE(server.ok()) << server.error().message();
    // is_paired starts a second, one-shot engine while the first still serves. Both recorded runs
    // must show only descriptors 0 to 2, so the serving engine's pipes do not leak into the
    // one-shot run.
    client::OwnClient client(engine.app_data());
    auto paired = client.is_paired(*address::HostAddress::parse("127.0.0.1"));
    ASSERT_TRUE(paired.ok()) << paired.error().message();
    EXPECT_TRUE(*paired);
    const auto runs = engine.records("argv");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["fds"], Json::array({0, 1, 2}));
    EXPECT_EQ(runs[1]["fds"], Json::array({0, 1, 2}));
    EXPECT_EQ(engine.records("stdin").at(0)["stdin"], "") << "a one-shot run gets empty input";
    std::move(*server).stop();
}

// --- the real engine -------------------------------------------------------------------

std::string sha256_hex(const std::string& bytes) {
    // The hex form of the SHA-256: 32 digest bytes become 64 lowercase characters, each padded to
    // two digits so leading zeros are kept.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs the real engine three times against one app folder and checks the fingerprint each round
// against the SHA-256 of the identity file in that folder. Only the first round sends requests. It
// checks that ids run 1 to 5 and that each reply has a member named for its command.
TEST(EngineServer, StartsAnswersAndStops) {
    test::RealEngine real;
    ombrafell_test::TempDir app;
    std::vector<double> stops;
    for (int round = 0; round < 3; ++round) {
        auto server = Server::start(app.path(), {"--port", "0", "--name", "-Host-"});
        ASSERT_TRUE(server.ok()) << server.error().message();
        EXPECT_NE(server->port(), 0);
        EXPECT_EQ(server->fingerprint(), sha256_hex(ombrafell_test::read_file(app.path() + "/stream/identity.der")));

        if (round == 0) {
            const std::string stranger(64, 'a');
            const std::vector<std::pair<nlohmann::ordered_json, std::string>> requests = {
                {{{"cmd", "pin"}, {"pin", "123456"}}, "pin"},
                {{{"cmd", "answer"}, {"allow", false}}, "answered"},
                {{{"cmd", "guests"}}, "guests"},
                {{{"cmd", "remove"}, {"fingerprint", stranger}}, "removed"},
                {{{"cmd", "status"}}, "status"},
            };
            std::vector<Json> replies;
            for (const auto& [request, member] : requests) {
                SCOPED_TRACE(member);
                auto reply = server->request(request);
                ASSERT_TRUE(reply.ok()) << reply.error().message();
                // Ids start at 1 for each server, so the nth reply carries id n.
                EXPECT_EQ((*reply)["id"], replies.size() + 1);
                EXPECT_TRUE(reply->contains(member)) << reply->dump();
                replies.push_back(*reply);
            }
            EXPECT_EQ(replies[0]["pin"]["state"], "waiting");
            EXPECT_EQ(replies[2]["guests"], Json::array());
            EXPECT_EQ(replies[3]["removed"], false);
            EXPECT_EQ(replies[4]["status"]["active_sessions"], 0);
        }

        const auto start = Clock::now();
        std::move(*server).stop();
        stops.push_back(seconds(Clock::now() - start));
        EXPECT_TRUE(test::children().empty()) << "the engine is reaped";
    }
    // With three timings sorted, index 1 is the median and index 2 the maximum.
    std::sort(stops.begin(), stops.end());
    std::printf("stop of the real engine: median %.3f s, max %.3f s\n", stops[1], stops[2]);
    EXPECT_LT(stops[1], 15.0) << "generous: the engine runs under sanitizers on a loaded machine";
}

// A helper program holds a server and is killed: nothing else holds the engine's input, so
// the engine sees it end and exits normally.
TEST(EngineServer, EngineEndsWhenTheAppIsKilled) {
    // As a subreaper, this process becomes the engine's parent once the holder dies, so waitpid
    // below can collect the engine and read its exit status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ombrafell_test::TempDir app;
    // Only these variables are passed to the holder, each only if it is set.
    std::map<std::string, std::string> env;
    for (const char* name : {"HOME", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    env["OMBRAFELL_MEDIA"] = "synthetic";  // no screen to capture here
    const auto holder = ombrafell_test::spawn_with_pipes(
        OMBRAFELL_SERVER_HOLDER_EXE, {std::filesystem::path(OMBRAFELL_STREAM_EXE).parent_path().string(), app.path()},
        env);
    ::close(holder.in);
    // Waits up to 60 seconds for the holder to write its ready line.
    pollfd ready{holder.out, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    char line[16] = {};
    ASSERT_GT(::read(holder.out, line, sizeof line - 1), 0);
    EXPECT_EQ(std::string(line), "ready\n");

    // The holder's single child is the engine its server started.
    const auto engines = test::children(holder.pid);
    ASSERT_EQ(engines.size(), 1u);
    const pid_t engine = engines[0];
    ASSERT_GT(engine, 0);

    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    const auto killed = Clock::now();
    int status = 0;
    // The holder is reaped first, and its pipe ends are closed so that this process keeps none of
    // them open.
    ASSERT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
    ::close(holder.out);
    ::close(holder.err);
    pid_t ended = 0;
    // Polls without blocking until the engine, now a child of this process, has ended; it must
    // have exited normally with status 0.
    EXPECT_TRUE(ombrafell_test::eventually([&] { return (ended = ::waitpid(engine, &status, WNOHANG)) == engine; }));
    std::printf("the engine ended %.3f s after its app was killed\n", seconds(Clock::now() - killed));
    ASSERT_EQ(ended, engine);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ombrafell_core::own::process
