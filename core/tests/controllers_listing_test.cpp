#include <gtest/gtest.h>

#include <chrono>

#include "core/controllers.hpp"
#include "core/own/controllers.hpp"
#include "core/tests/support/engines.hpp"

namespace ombrafell_core::controllers {
namespace {

using test::Json;
using test::ScriptedEngine;

Json listing(Json steps) { return Json{{"controllers", std::move(steps)}}; }
// One step that writes `line` to the child's standard output.
Json out(const std::string& line) { return Json{{"out", line}}; }

TEST(ScriptedControllers, Listing) {
    struct Case {
        const char* name;
        Json script;
        std::string outcome;  // the list as JSON, or the error's message
    };
    // Read together, the cases show the rules. Lines that are not JSON and other events are
    // skipped. The first `controllers` event is taken and the later empty one is ignored. A
    // missing or non-string name becomes "Controller", a non-string key becomes null, and even a
    // bare 3 gives an entry. A non-array listing gives an empty list. An exit code after a listing
    // does not turn it into an error. An `error` event after a listing does.
    const Case cases[] = {
        {"an empty list", listing(Json::array({out(R"({"event":"controllers","controllers":[]})")})), "[]"},
        {"elements with missing or odd members",
         listing(Json::array(
             {out("not json"), out(R"({"event":"other"})"),
              out(R"({"event":"controllers","controllers":[{"name":"Pad","key":"045e:028e"},{"key":"054c:0ce6"},)"
                  R"({"name":5,"key":7},3]})"),
              out(R"({"event":"controllers","controllers":[]})")})),
         R"([{"name":"Pad","key":"045e:028e"},{"name":"Controller","key":"054c:0ce6"},)"
         R"({"name":"Controller","key":null},{"name":"Controller","key":null}])"},
        {"a listing that is not a list", listing(Json::array({out(R"({"event":"controllers","controllers":{}})")})),
         "[]"},
        {"much on standard error, then a failure",
         listing(Json::array({{{"err", "x"}, {"times", 1 << 20}}, out(R"({"event":"controllers","controllers":[]})"),
                              {{"exit", 3}}})),
         "[]"},
        {"no event", listing(Json::array({out(R"({"event":"ready"})")})),
         "could not list controllers: no answer from the streaming program"},
        {"an error event",
         listing(Json::array({out(R"({"event":"controllers","controllers":[]})"),
                              out(R"({"event":"error","message":"SDL did not start"})"), {{"exit", 1}}})),
         "could not list controllers: SDL did not start"},
    };
    // SCOPED_TRACE puts the case's name on every failure inside this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine(c.script);
        const auto listed = connected();
        if (listed) {
            // Dumping through the list's JSON conversion gives compact text to compare with
            // `outcome`.
            EXPECT_EQ(Json(*listed).dump(), c.outcome);
        } else {
            EXPECT_EQ(listed.error().kind(), error::Kind::controllers);
            EXPECT_EQ(listed.error().message(), c.outcome);
        }
        // No child process is left behind, whatever the case's outcome.
        EXPECT_TRUE(test::children().empty());
    }
}

TEST(ScriptedControllers, RunsWithoutTheDataFolder) {
    // The script only records the run and reads its input, printing no event, so the listing
    // fails.
    ScriptedEngine engine(listing(Json::array({{{"record", true}}, {{"read_stdin", true}}})));
    EXPECT_FALSE(own::controllers::controllers().ok());
    // Exactly one run recorded: the listing starts the program once and does not retry.
    const auto runs = engine.records("argv");
    ASSERT_EQ(runs.size(), 1u);
    // The arguments are only the program path and `controllers`, with no `--data-dir` option.
    EXPECT_EQ(runs[0]["argv"], Json::array({engine.folder() + "/ombrafell-stream", "controllers"}));
    // The child has only the three standard descriptors open.
    EXPECT_EQ(runs[0]["fds"], Json::array({0, 1, 2}));
    // The listing writes nothing to the child's standard input.
    EXPECT_EQ(engine.records("stdin").at(0)["stdin"], "");
}

// A hung engine does not hold the settings screen: the listing ends it at the limit.
TEST(ScriptedControllers, HungEngineIsEndedAtTheLimit) {
    // A complete listing followed by a hang still counts as a timeout: the listing waits for the
    // program to end, not just for the event.
    ScriptedEngine engine(listing(Json::array({out(R"({"event":"controllers","controllers":[]})"), {{"hang", true}}})));
    // The overload with an explicit limit, here 300 ms instead of the default.
    const auto listed = own::controllers::controllers(std::chrono::milliseconds(300));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), error::Kind::timeout);
    // The limit appears in the message as given, 300ms.
    EXPECT_EQ(listed.error().message(), "the streaming program did not finish within 300ms");
    EXPECT_TRUE(test::children().empty());
}

// At full length: the limit of the engine's short runs.
TEST(ScriptedControllers, HungEngineIsEndedAfterTwentySeconds) {
    ScriptedEngine engine(listing(Json::array({{{"hang", true}}})));
    const auto start = std::chrono::steady_clock::now();
    const auto listed = connected();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), "the streaming program did not finish within 20s");
    // The run takes at least the 20 s limit and less than 25 s, so the child is ended promptly
    // once the limit passes.
    EXPECT_GE(took, std::chrono::seconds(20));
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_TRUE(test::children().empty());
}

// This machine has no gamepads.
TEST(EngineControllers, NoPadsHere) {
    // Runs the real streaming program, so this test depends on the machine having no gamepads.
    test::RealEngine real;
    const auto listed = connected();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace ombrafell_core::controllers
