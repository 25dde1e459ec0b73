// `serve` run as a child process: the "ready" line, the stdin service and its ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "stream/json.hpp"
#include "stream/net/identity.hpp"
#include "stream/platform/service.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::engine_path;
using ombrafell_test::InteractiveProcess;
using ombrafell_test::ProcessOptions;
using ombrafell_test::read_file;
using ombrafell_test::run_process;
using ombrafell_test::TempDir;

// Generous: the engine runs under sanitizers on a loaded machine.
constexpr auto patience = 30s;

// The synthetic pipeline: these tests need no screen (the real one is tested under Xvfb).
std::map<std::string, std::string> environment(const TempDir& dir) {
    // HOME points into the temp directory, and the synthetic media setting lets serve stream
    // without an X server or capture device.
    return {{"HOME", dir.path()}, {"OMBRAFELL_MEDIA", "synthetic"}};
}

// The data folder is dir/data, where check_ready reads identity.der. Port "0" lets the system
// choose.
std::vector<std::string> serve_args(const TempDir& dir, const std::string& port = "0") {
    return {"--data-dir", dir.path() + "/data", "serve", "--port", port, "--name", "Host"};
}

// A UDP socket bound to 0.0.0.0 on a port the system picks, kept for the test's life.
struct TakenPort {
    int fd = -1;
    std::uint16_t port = 0;
    // Binding port 0 lets the kernel pick a free port, and getsockname reads that choice back. The
    // socket stays bound until destruction, so the engine's bind to the same port fails while this
    // object lives.
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closing the socket frees the port when the test ends.
    ~TakenPort() { ::close(fd); }
};

// Probes by binding and closing at once. True means no socket held the port at that moment.
bool udp_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Checks the "ready" line against the data folder's identity; returns the port.
std::uint16_t check_ready(const std::string& line, const TempDir& dir) {
    auto ready = json::parse(line);
    EXPECT_TRUE(ready.ok()) << line;
    if (!ready) return 0;
    const auto& v = *ready;
    // Exactly three keys: event, fingerprint and port.
    EXPECT_EQ(v.size(), 3u) << line;
    EXPECT_EQ(v.value("event", ""), "ready");
    const std::string fingerprint = v.value("fingerprint", "");
    // The fingerprint is 64 lowercase hex characters and must equal the fingerprint of the
    // identity.der the engine wrote into the data folder.
    EXPECT_EQ(fingerprint.size(), 64u) << line;
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    const auto der = read_file(dir.path() + "/data/identity.der");
    EXPECT_EQ(fingerprint, net::identity::Fingerprint::of(der).to_string());
    EXPECT_TRUE(v.contains("port") && v["port"].is_number_unsigned()) << line;
    // Returns 0 when the port is missing, and the callers treat 0 as a failure.
    return v.value("port", std::uint16_t{0});
}

TEST(Serve, ReadyLineThenEveryStdinCaseInOrder) {
    TempDir dir;
    InteractiveProcess engine(engine_path(), serve_args(dir), environment(dir));
    auto ready = engine.read_line(patience);
    ASSERT_TRUE(ready) << engine.err();
    const auto port = check_ready(*ready, dir);
    ASSERT_NE(port, 0);
    // While the engine runs the port must be taken. After quit, the end of the test expects it
    // free again.
    EXPECT_FALSE(udp_port_free(port)) << "the reported port is bound by the engine";

    // Exact replies here list their keys in alphabetical order, and an idle server reports no
    // sessions, live values or stream.
    const std::string status_reply =
        R"({"id":1,"ok":true,"status":{"active_sessions":0,"live":null,"sessions":[],"stream":null}})";
    struct Exchange {
        std::string what;
        std::string line;   // written as it is
        std::string reply;  // exact; "bad command" checks the form only
    };
    // All exchanges run in order on one engine, and each expects exactly one reply line. A reply
    // to a blank line would be read as the next exchange's answer, so the first exchange also
    // proves blank lines get none.
    const std::vector<Exchange> exchanges = {
        {"blank lines get no reply; CRLF; a repeated unknown key is ignored",
         "\n   \n\t\r\n" R"({"id":1,"cmd":"status","extra":1,"extra":[2]})" "\r\n", status_reply},
        {"missing id", R"({"cmd":"status"})" "\n", "bad command"},
        {"negative id on quit does not stop the service", R"({"id":-1,"cmd":"quit"})" "\n", "bad command"},
        {"fractional id", R"({"id":1.5,"cmd":"status"})" "\n", "bad command"},
        {"repeated id", R"({"id":2,"cmd":"status","id":3})" "\n", "bad command"},
        {"repeated cmd", R"({"id":2,"cmd":"status","cmd":"quit"})" "\n", "bad command"},
        {"repeated own key", R"({"id":2,"cmd":"pin","pin":"1","pin":"2"})" "\n", "bad command"},
        {"unknown command", R"({"id":3,"cmd":"reboot"})" "\n", "bad command"},
        {"pin as a number", R"({"id":4,"cmd":"pin","pin":1234})" "\n", "bad command"},
        {"answer without allow", R"({"id":4,"cmd":"answer"})" "\n", "bad command"},
        {"text after the object", R"({"id":4,"cmd":"status"} x)" "\n", "bad command"},
        {"not JSON", "status please\n", "bad command"},
        {"answer with nobody waiting", R"({"id":5,"cmd":"answer","allow":true})" "\n",
         R"({"answered":false,"id":5,"ok":true})"},
        {"remove an unknown guest",
         R"({"id":6,"cmd":"remove","fingerprint":"0000000000000000000000000000000000000000000000000000000000000000"})"
         "\n",
         R"({"id":6,"ok":true,"removed":false})"},
        {"guests", R"({"id":7,"cmd":"guests"})" "\n", R"({"guests":[],"id":7,"ok":true})"},
        {"pin", R"({"cmd":"pin","pin":"123456","id":8})" "\n", R"({"id":8,"ok":true,"pin":{"state":"waiting"}})"},
        {"clear-pin", R"({"id":9,"cmd":"clear-pin"})" "\n", R"({"id":9,"ok":true})"},
        {"end-streams with nothing running", R"({"id":10,"cmd":"end-streams"})" "\n", R"({"id":10,"ok":true})"},
        {"largest id", R"({"id":18446744073709551615,"cmd":"clear-pin"})" "\n",
         R"({"id":18446744073709551615,"ok":true})"},
    };
    for (const auto& e : exchanges) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(engine.write(e.line));
        auto reply = engine.read_line(patience);
        ASSERT_TRUE(reply) << engine.err();
        // A rejected line is answered with exactly two keys, ok set to false and an error starting
        // "bad command: ", and no id.
        if (e.reply == "bad command") {
            auto v = json::parse(*reply);
            ASSERT_TRUE(v.ok()) << *reply;
            EXPECT_EQ(v->size(), 2u) << *reply;
            EXPECT_EQ(v->value("ok", true), false) << *reply;
            EXPECT_THAT(v->value("error", ""), ::testing::StartsWith("bad command: ")) << *reply;
        } else {
            EXPECT_EQ(*reply, e.reply);
        }
    }

    // "quit" is answered, then nothing more is read: the line after it gets no reply.
    const auto started = std::chrono::steady_clock::now();
    // Both lines go in one write, and only the quit is answered.
    ASSERT_TRUE(engine.write(R"({"id":11,"cmd":"quit"})" "\n" R"({"id":12,"cmd":"status"})" "\n"));
    EXPECT_EQ(engine.read_line(patience), R"({"id":11,"ok":true})");
    // read_rest reads until stdout closes, so nothing may follow the quit reply.
    EXPECT_EQ(engine.read_rest(patience), "");
    EXPECT_EQ(engine.wait(patience), 0) << engine.err();
    // The host stops within a second; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(udp_port_free(port));
}

TEST(Serve, EndOfInputEndsWithStatusZero) {
    TempDir dir;
    ProcessOptions options;
    options.env = environment(dir);
    // The last line has no line feed and still counts.
    options.stdin_text = "\n" R"({"id":1,"cmd":"guests"})";
    // run_process runs the engine to its end, so the exit status shows how end of input was
    // handled.
    auto r = run_process(engine_path(), serve_args(dir), options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> out;
    std::string rest = r.out;
    // Splits stdout at each line feed. An empty remainder afterwards means every line written
    // ended with one.
    for (auto at = rest.find('\n'); at != std::string::npos; at = rest.find('\n')) {
        out.push_back(rest.substr(0, at));
        rest.erase(0, at + 1);
    }
    EXPECT_EQ(rest, "");
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_NE(check_ready(out[0], dir), 0);
    EXPECT_EQ(out[1], R"({"guests":[],"id":1,"ok":true})");
}

TEST(Serve, LineThatIsNotUtf8IsABadCommandAndServingGoesOn) {
    TempDir dir;
    InteractiveProcess engine(engine_path(), serve_args(dir), environment(dir));
    auto ready = engine.read_line(patience);
    ASSERT_TRUE(ready) << engine.err();
    check_ready(*ready, dir);
    ASSERT_TRUE(engine.write(R"({"id":1,"cmd":"clear-pin"})" "\n"));
    EXPECT_EQ(engine.read_line(patience), R"({"id":1,"ok":true})");
    // The \xff byte inside the pin string makes the line invalid UTF-8. The next line, sent in the
    // same write, must still get its normal reply.
    ASSERT_TRUE(engine.write("{\"id\":2,\"cmd\":\"pin\",\"pin\":\"\xff\"}\n" R"({"id":3,"cmd":"guests"})" "\n"));
    // This error reply has no id, like the other rejected lines.
    EXPECT_EQ(engine.read_line(patience), R"({"error":"bad command: the line is not valid UTF-8","ok":false})");
    EXPECT_EQ(engine.read_line(patience), R"({"guests":[],"id":3,"ok":true})");
    ASSERT_TRUE(engine.write(R"({"id":4,"cmd":"quit"})" "\n"));
    EXPECT_EQ(engine.read_line(patience), R"({"id":4,"ok":true})");
    EXPECT_EQ(engine.wait(patience), 0) << engine.err();
}

// A line of the longest length taken, made of the values that cost the reader most per byte,
// is answered and serving goes on. How fast such a line is read is measured by the JSON
// benchmark (BM_LongestServiceLine).
TEST(Serve, LongestLineIsAnsweredPromptly) {
    TempDir dir;
    InteractiveProcess engine(engine_path(), serve_args(dir), environment(dir));
    auto ready = engine.read_line(patience);
    ASSERT_TRUE(ready) << engine.err();
    check_ready(*ready, dir);

    // A valid guests command carrying an extra array "x" of empty objects, filled as close to
    // max_line_bytes as the pieces allow.
    std::string line = R"({"id":1,"cmd":"guests","x":[{})";
    while (line.size() + 3 + 2 <= service::max_line_bytes) line += ",{}";
    line += "]}";
    ASSERT_LE(line.size(), service::max_line_bytes);
    ASSERT_TRUE(engine.write(line + "\n"));
    EXPECT_EQ(engine.read_line(patience), R"({"guests":[],"id":1,"ok":true})") << engine.err();
    ASSERT_TRUE(engine.write(R"({"id":2,"cmd":"quit"})" "\n"));
    EXPECT_EQ(engine.read_line(patience), R"({"id":2,"ok":true})");
    EXPECT_EQ(engine.wait(patience), 0) << engine.err();
}

TEST(Serve, PortInUseFailsBeforeReady) {
    TempDir dir;
    TakenPort taken;
    ProcessOptions options;
    options.env = environment(dir);
    // Only a quit line is on stdin, so the run ends whatever happens with the port.
    options.stdin_text = R"({"id":1,"cmd":"quit"})" "\n";
    // The engine is told to serve on the port TakenPort is holding.
    auto r = run_process(engine_path(), serve_args(dir, std::to_string(taken.port)), options);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    ASSERT_THAT(r.out, ::testing::EndsWith("\n"));
    // The trailing line feed is stripped, and the rest must parse as one JSON value: the error
    // event.
    auto v = json::parse(r.out.substr(0, r.out.size() - 1));
    ASSERT_TRUE(v.ok()) << r.out;
    EXPECT_EQ(v->value("event", ""), "error");
    EXPECT_THAT(v->value("message", ""),
                ::testing::StartsWith("binding UDP 0.0.0.0:" + std::to_string(taken.port) + ": "));
}

}  // namespace
}  // namespace ombrafell_stream
