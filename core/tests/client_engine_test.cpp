// The client backend against the real engine and a real `serve` on the engine's fixed port,
// each test in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/own/client.hpp"
#include "core/own/process.hpp"
#include "core/tests/support/engines.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::own::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto host = *address::HostAddress::parse("127.0.0.1");

TEST(EngineClient, PairsWithAHost) {
    // Outside a private network namespace the test returns at once and counts as passed, so it
    // never binds the fixed port on a shared network.
    if (!test::in_private_network()) return;
    test::RealEngine real;
    ombrafell_test::TempDir host_app, guest_app, stranger_app;
    auto server = process::Server::start(host_app.path(), {"--port", "47910", "--name", "Host"});
    ASSERT_TRUE(server.ok()) << server.error().message();
    // The port check shows the server bound exactly the requested 47910 rather than some other
    // port.
    ASSERT_EQ(server->port(), 47910);

    OwnClient guest(guest_app.path());
    auto paired = guest.is_paired(host);
    ASSERT_TRUE(paired.ok()) << paired.error().message();
    // A fresh app folder holds no pairing, so the first answer must be false.
    EXPECT_FALSE(*paired);

    // Each call re-offers the PIN and returns the reply's "pin" object; on a failed request it
    // returns an empty Json, whose "state" then never equals "asking".
    const auto offer = [&](const std::string& digits) {
        auto reply = server->request({{"cmd", "pin"}, {"pin", digits}});
        EXPECT_TRUE(reply.ok()) << reply.error().message();
        return reply ? (*reply)["pin"] : process::Json();
    };
    // The PIN is offered before the guest starts pairing, so the host is already waiting for it.
    offer("246810");
    // The capture starts before the pairing so that the host engine's log lines, forwarded into
    // the app's log, are recorded.
    ombrafell_stream::logging::Capture log;
    auto pairing = std::async(std::launch::async, [&] {
        return guest.pair(host, *pin::Pin::parse("246810"), 60s, {});
    });
    bool answered = false;
    // Polls every 100 ms, re-offering the PIN each time; the first poll that sees "asking" allows
    // the guest, and `answered` keeps it to one answer.
    while (pairing.wait_for(100ms) != std::future_status::ready) {
        if (!answered && offer("246810")["state"] == "asking") {
            ASSERT_TRUE(server->request({{"cmd", "answer"}, {"allow", true}}).ok());
            answered = true;
        }
    }
    const auto result = pairing.get();
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(answered);
    bool host_logged = false;
    for (const auto& r : log.records()) {
        if (r.target == "ombrafell_stream" && r.level == ombrafell_stream::logging::Level::info &&
            r.message.find("guest paired") != std::string::npos) {
            host_logged = true;
        }
    }
    EXPECT_TRUE(host_logged) << "the host engine's log reaches the app's log";
    paired = guest.is_paired(host);
    ASSERT_TRUE(paired.ok()) << paired.error().message();
    EXPECT_TRUE(*paired);

    // Another device with a wrong PIN gets the engine's refusal.
    offer("135790");
    // A second app folder acts as a second device; its PIN 000000 differs from the offered 135790.
    const auto refused = OwnClient(stranger_app.path()).pair(host, *pin::Pin::parse("000000"), 60s, {});
    ASSERT_FALSE(refused.ok());
    const auto* pairing_error = refused.error().get<error::Pairing>();
    ASSERT_NE(pairing_error, nullptr) << refused.error().message();
    EXPECT_FALSE(pairing_error->detail.empty());
    std::printf("wrong PIN: %s\n", refused.error().message().c_str());

    // With no display to open its window on, `play` fails and its own error comes back.
    std::optional<std::string> display;
    // DISPLAY is saved and restored right after the call so only this `stream` runs without it.
    if (const char* d = std::getenv("DISPLAY")) display = d;
    ::unsetenv("DISPLAY");
    const auto streamed = guest.stream(host, {}, {});
    if (display) ::setenv("DISPLAY", display->c_str(), 1);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().kind(), error::Kind::failed);
    EXPECT_NE(streamed.error().message().find("cannot open the X display"), std::string::npos)
        << streamed.error().message();

    std::move(*server).stop();
    // After `stop` no child process may remain.
    EXPECT_TRUE(test::children().empty());
}

TEST(EngineClient, NothingListening) {
    if (!test::in_private_network()) return;
    test::RealEngine real;
    ombrafell_test::TempDir guest_app;
    // The engine gives up after about 13 s; a loaded machine may add seconds to its start.
    OwnClient guest(guest_app.path(), 60s);

    auto start = Clock::now();
    const auto paired = guest.is_paired(host);
    // The elapsed time shows the engine retried for seconds rather than failing at once.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_FALSE(paired.ok());
    const auto* unreachable = paired.error().get<error::Unreachable>();
    ASSERT_NE(unreachable, nullptr) << paired.error().message();
    EXPECT_EQ(unreachable->host, "127.0.0.1");
    std::printf("unreachable after %.2f s\n", took);
    EXPECT_GT(took, 5.0);

    start = Clock::now();
    // The 2 s limit ends the run long before the engine's own retries would; under 5 s and no
    // children left shows it was killed promptly.
    const auto timed_out = guest.pair(host, *pin::Pin::parse("123456"), 2s, {});
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "the streaming program did not finish within 2s");
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(test::children().empty()) << "the engine is gone";
}

}  // namespace
}  // namespace ombrafell_core::own::client
