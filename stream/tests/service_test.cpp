/*
 * Tests the service's request loop by writing lines into a pipe, running run_loop on its read end
 * against FakeServer, and comparing the reply lines that events::Capture collects with the
 * expected ones. FakeServer's call log shows which operations a request reached, so a refused
 * request can be checked to have called nothing. Each run gets its own pipe and writer thread, and
 * the loop's result tells whether it stopped at end of input or on quit. Cases cover field checks,
 * duplicate members, malformed, huge and non-UTF-8 lines, many lines at once and a failing
 * operation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "stream/platform/events.hpp"
#include "stream/platform/service.hpp"

namespace ombrafell_stream::service {
namespace {

// Records the operations it is asked for and answers with fixed values.
struct FakeServer : Operations {
    // Each operation appends one entry, in call order, so tests can compare whole sequences.
    std::vector<std::string> calls;
    // When set, remove_guest returns an error with context, which the loop must turn into an
    // ok:false reply that still carries the request's id.
    bool fail_remove = false;
    json::Value offer_pin(const std::string& pin) override {
        calls.push_back("pin " + pin);
        return {{"state", "waiting"}};
    }
    bool answer_guest(bool allow) override {
        calls.push_back(allow ? "answer allow" : "answer refuse");
        // Always false, so a reply of "answered":false shows the value came from here and not from
        // the request's allow.
        return false;
    }
    void clear_pin() override { calls.push_back("clear-pin"); }
    json::Value guests() override {
        calls.push_back("guests");
        return json::Value::array({{{"name", "Ann"}, {"fingerprint", "ab"}}});
    }
    Result<bool> remove_guest(const std::string& fp) override {
        calls.push_back("remove " + fp);
        if (fail_remove) return Error("disk full").context("writing guests.json");
        // Only "ab" counts as removed; the table asks for "cd" to get "removed":false.
        return fp == "ab";
    }
    json::Value status() override {
        calls.push_back("status");
        return {{"active_sessions", 0}};
    }
    void end_streams() override { calls.push_back("end-streams"); }
};

// What one loop run produced: how it ended (or its error) and every reply line captured, in order.
struct Run {
    Result<LoopEnd> end;
    std::vector<std::string> lines;
};

// The loop runs on the calling thread until it reads end of input or a quit.
Run run(const std::string& input, FakeServer& server) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The writer runs beside the loop: input longer than the pipe's buffer must not block.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            auto n = write(fds[1], input.data() + done, input.size() - done);
            // A failed or empty write stops writing, and the loop then sees end of input after
            // whatever was written.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what lets the loop see end of input after the last line.
        close(fds[1]);
    });
    // The capture spans the whole loop run, so its lines are all the replies to this input.
    events::Capture capture;
    auto end = run_loop(fds[0], server);
    close(fds[0]);
    // Joined only after the loop has returned and the read end is closed.
    writer.join();
    return {std::move(end), capture.lines()};
}

TEST(ServiceLoop, RequestsAndReplies) {
    struct Case {
        std::string line;
        std::string reply;  // "" when no reply is expected
    };
    // Blank and whitespace-only lines get no reply, and a trailing carriage return is accepted.
    // Unknown members are ignored even when duplicated, while a duplicated known field, a wrong
    // type, a missing field, a wrongly cased cmd, trailing text or a non-object is a bad command.
    // Ids span the unsigned 64-bit range: 18446744073709551615 is accepted, while one more, or a
    // negative, fractional or string id, is refused. Reply keys come out sorted, e.g. "answered"
    // before "id".
    const std::vector<Case> cases = {
        {"", ""},
        {"   \t ", ""},
        {R"({"id":1,"cmd":"status","extra":[1,2],"extra":3})", R"({"id":1,"ok":true,"status":{"active_sessions":0}})"},
        {"{\"id\":2,\"cmd\":\"pin\",\"pin\":\"123456\"}\r", R"({"id":2,"ok":true,"pin":{"state":"waiting"}})"},
        {R"({"id":3,"cmd":"answer","allow":true})", R"({"answered":false,"id":3,"ok":true})"},
        {R"({"id":4,"cmd":"clear-pin"})", R"({"id":4,"ok":true})"},
        {R"({"id":5,"cmd":"guests"})", R"({"guests":[{"fingerprint":"ab","name":"Ann"}],"id":5,"ok":true})"},
        {R"({"id":6,"cmd":"remove","fingerprint":"cd"})", R"({"id":6,"ok":true,"removed":false})"},
        {R"({"id":18446744073709551615,"cmd":"end-streams"})", R"({"id":18446744073709551615,"ok":true})"},
        {R"({"cmd":"status"})", R"({"error":"bad command: missing field `id`","ok":false})"},
        {R"({"id":-1,"cmd":"quit"})", "bad"},
        {R"({"id":1.5,"cmd":"status"})", "bad"},
        {R"({"id":"1","cmd":"status"})", "bad"},
        {R"({"id":18446744073709551616,"cmd":"status"})", "bad"},
        {R"({"id":1,"id":2,"cmd":"status"})", R"({"error":"bad command: duplicate field `id`","ok":false})"},
        {R"({"id":1,"cmd":"status","cmd":"status"})", "bad"},
        {R"({"id":1,"cmd":"pin","pin":"1","pin":"2"})", "bad"},
        {R"({"id":1,"cmd":"pin","pin":123456})", "bad"},
        {R"({"id":1,"cmd":"answer","allow":"yes"})", "bad"},
        {R"({"id":1,"cmd":"pin"})", "bad"},
        {R"({"id":1,"cmd":"Status"})", "bad"},
        {R"({"id":1,"cmd":"status"} x)", "bad"},
        {R"([1,2])", "bad"},
        {R"({"id":1,"cmd":"status","pin":1,"pin":2})", R"({"id":1,"ok":true,"status":{"active_sessions":0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakeServer server;
        // Each line gets its own line feed, so every run must end at end_of_input.
        auto r = run(c.line + "\n", server);
        ASSERT_TRUE(r.end);
        EXPECT_EQ(*r.end, LoopEnd::end_of_input);
        if (c.reply.empty()) {
            EXPECT_TRUE(r.lines.empty());
        } else if (c.reply == "bad") {
            ASSERT_EQ(r.lines.size(), 1u);
            EXPECT_THAT(r.lines[0], testing::StartsWith(R"({"error":"bad command: )"));
            EXPECT_THAT(r.lines[0], testing::EndsWith(R"(","ok":false})"));
            EXPECT_TRUE(server.calls.empty());
        } else {
            ASSERT_EQ(r.lines.size(), 1u);
            EXPECT_EQ(r.lines[0], c.reply);
        }
    }
}

// Hostile lines from a careless or broken app: short errors, no crash, and the loop goes on.
TEST(ServiceLoop, HugeOrDeepRequestsGetShortErrors) {
    // An id made of 100000 nested arrays.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<std::string> lines = {
        R"({"id":)" + deep + R"(,"cmd":"status"})",
        R"({"id":1,"cmd":")" + std::string(200000, 'q') + R"("})",
        R"({"id":")" + std::string(200000, '1') + R"(","cmd":"status"})",
        R"({"id":[)" + std::string(200000, '1') + R"(],"cmd":"status"})",
        R"({"id":1,"cmd":"status","x":")" + std::string(200000, 'v') + "\x01\"}",
    };
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    // A good request after the hostile lines shows the loop is still answering.
    input += "{\"id\":5,\"cmd\":\"clear-pin\"}\n";
    FakeServer server;
    auto r = run(input, server);
    ASSERT_TRUE(r.end);
    ASSERT_EQ(r.lines.size(), lines.size() + 1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_THAT(r.lines[i], testing::StartsWith(R"({"error":"bad command: )"));
        // Errors must not echo the offending input: each stays under 400 bytes although the lines
        // run past 200000.
        EXPECT_LT(r.lines[i].size(), 400u) << r.lines[i].substr(0, 400);
    }
    EXPECT_EQ(r.lines.back(), R"({"id":5,"ok":true})");
}

// Many requests in one read are all answered, in order.
TEST(ServiceLoop, ManyLinesInOneReadAreAnsweredInOrder) {
    std::string input;
    // Each request is followed by an empty line, so 10000 lines must yield exactly 5000 replies.
    for (int i = 0; i < 5000; ++i) input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"clear-pin\"}\n\n";
    FakeServer server;
    auto r = run(input, server);
    ASSERT_TRUE(r.end);
    ASSERT_EQ(r.lines.size(), 5000u);
    // Spot checks at 0, 999, 1998, 2997, 3996 and 4995 confirm the order.
    for (int i = 0; i < 5000; i += 999) EXPECT_EQ(r.lines[i], "{\"id\":" + std::to_string(i) + ",\"ok\":true}");
}

TEST(ServiceLoop, QuitEndsTheLoopAndLaterLinesAreNotRead) {
    FakeServer server;
    // The status after quit is never read: only quit's reply appears, and quit itself calls no
    // operation.
    auto r = run("{\"id\":1,\"cmd\":\"quit\"}\n{\"id\":2,\"cmd\":\"status\"}\n", server);
    ASSERT_TRUE(r.end);
    EXPECT_EQ(*r.end, LoopEnd::quit);
    EXPECT_EQ(r.lines, std::vector<std::string>{R"({"id":1,"ok":true})"});
    EXPECT_TRUE(server.calls.empty());
}

TEST(ServiceLoop, LastLineWithoutLineFeedCounts) {
    FakeServer server;
    // With no line feed at all, end of input still ends the final request.
    auto r = run("{\"id\":7,\"cmd\":\"guests\"}", server);
    ASSERT_TRUE(r.end);
    EXPECT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(server.calls, std::vector<std::string>{"guests"});
}

// A line that is not UTF-8, wherever the bad bytes stand, is a bad command like any other:
// nothing ends, and the next request is answered.
TEST(ServiceLoop, NonUtf8LinesAreBadCommandsAndTheLoopGoesOn) {
    const std::vector<std::string> lines = {
        "{\"id\":2,\"cmd\":\"pin\",\"pin\":\"\xff\"}",        // a byte that is never UTF-8
        "{\"id\":2,\"cmd\":\"status\",\"x\":\"\xC3\"}",       // a sequence cut short
        "{\"id\":2,\"cmd\":\"status\",\"x\":\"\xC0\x80\"}",  // an overlong form
        "{\"id\":2,\"cmd\":\"status\",\"x\":\"\xED\xA0\x80\"}",  // a surrogate
        "{\"id\":2,\"cmd\":\"status\",\"\xFE\":1}",          // in a member's name
        "{\"id\":2,\"cmd\":\"quit\"}\xFF",                   // after the object
        "\x80",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        FakeServer server;
        // A good request follows each bad line to show that the loop goes on.
        auto r = run(line + "\n{\"id\":3,\"cmd\":\"status\"}\n", server);
        ASSERT_TRUE(r.end) << r.end.error().to_string();
        EXPECT_EQ(*r.end, LoopEnd::end_of_input);
        EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"error":"bad command: the line is not valid UTF-8","ok":false})",
                                                     R"({"id":3,"ok":true,"status":{"active_sessions":0}})"}));
        EXPECT_EQ(server.calls, std::vector<std::string>{"status"});
    }
}

TEST(ServiceLoop, FailedRemoveAndOversizedLine) {
    FakeServer server;
    server.fail_remove = true;
    // Ten bytes past the limit; the next reply shows the rest of this line is dropped, not read as
    // a new request.
    std::string huge(max_line_bytes + 10, 'x');
    auto r = run(huge + "\n" + R"({"id":9,"cmd":"remove","fingerprint":"ab"})" + "\n", server);
    ASSERT_TRUE(r.end);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_THAT(r.lines[0], testing::StartsWith(R"({"error":"bad command: the line is longer than)"));
    // The error's context comes first, as "context: message", and the reply keeps the request's
    // id.
    EXPECT_EQ(r.lines[1], R"({"error":"writing guests.json: disk full","id":9,"ok":false})");
}

}  // namespace
}  // namespace ombrafell_stream::service
