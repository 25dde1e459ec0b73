// A host and a guest in two processes: the test forks a host child and plays the guest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/wait.h>

#include <asio/detached.hpp>

#include "stream/tests/endpoint_support.hpp"

namespace ombrafell_stream::net::testing {
namespace {

using endpoint::Connection;
namespace fs = std::filesystem;

// The guest makes 32 connections one after another and then 8 at once. The host handles exactly
// total = 40 connections before it reports.
constexpr int sequential = 32;
constexpr int concurrent = 8;
constexpr int total = sequential + concurrent;
// What the host tells the guest on each connection: whether the guest's fingerprint was the
// expected one, the host's view of that fingerprint, and the host's media keys.
constexpr std::size_t record_size = 1 + 32 + 32 + 32;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host child. Its exit status counts what went wrong (0: all well).
int run_host(const fs::path& host_folder, const fs::path& guest_folder, int ready_fd) {
    auto id = identity::Identity::load_or_create(host_folder);
    if (!id) return 90;
    // The parent created the guest identity before the fork, so its identity.der already exists
    // here.
    const auto expected_guest = identity::Fingerprint::of(read_file(guest_folder / "identity.der"));
    runtime::Runtime rt;
    auto socket = socket::SharedSocket::bind(loopback(), [](std::span<const std::uint8_t>, const Address&) {});
    if (!socket) return 91;
    auto ep = endpoint::endpoint(rt.executor(), *socket, *id, true);
    if (!ep) return 92;
    // The port is written only after the endpoint exists, so the parent never connects before the
    // host can accept.
    const std::uint16_t port = (*socket)->local_addr().take().port();
    if (::write(ready_fd, &port, sizeof port) != sizeof port) return 93;
    ::close(ready_fd);

    // State shared by all handler coroutines through a shared_ptr. live_ids holds the ids of
    // connections being handled, `finished` counts handlers that have ended, and all_done is
    // fulfilled when that count reaches total.
    struct Shared {
        std::mutex mutex;
        std::set<endpoint::SessionId> live_ids;
        std::atomic<int> failures{0};
        std::atomic<int> finished{0};
        std::promise<void> all_done;
    };
    auto shared = std::make_shared<Shared>();
    // The coroutine takes everything as parameters, with no captures, so its state lives in the
    // coroutine frame. Captures would die with the lambda object.
    auto handle = [](Connection c, identity::Fingerprint expected, std::shared_ptr<Shared> sh) -> asio::awaitable<void> {
        {
            std::lock_guard lock(sh->mutex);
            // Two live connections sharing a SessionId count as a failure.
            if (!sh->live_ids.insert(c.id()).second) sh->failures++;
        }
        auto fp = tls::peer_fingerprint(c);
        auto keys = tls::export_media_keys(c);
        auto stream = co_await c.accept_bi();
        std::array<std::uint8_t, 1> hello{};
        if (!fp || !keys || !stream || !(co_await stream->read_exact(hello))) {
            sh->failures++;
        } else {
            c.admit();  // the guest's first byte: the host takes it in, as a server does on a Hello
            // g++ 12 wrongly warns that libstdc++'s vector copies past its storage when it grows
            // (-Warray-bounds, or -Wstringop-overread once that is off; optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
            std::vector<std::uint8_t> record;
            // The record is 1 + 32 + 32 + 32 = 97 bytes, equal to record_size: a match flag, the
            // fingerprint the host saw, then to_guest and to_host.
            record.push_back(*fp == expected ? 1 : 0);
            record.insert(record.end(), fp->bytes().begin(), fp->bytes().end());
            record.insert(record.end(), keys->to_guest.begin(), keys->to_guest.end());
            record.insert(record.end(), keys->to_host.begin(), keys->to_host.end());
#pragma GCC diagnostic pop
            if (!(co_await stream->write_all(record))) sh->failures++;
            stream->finish();
            auto info = co_await c.async_wait_closed(asio::use_awaitable);
            if (info.reason != "done" || !info.by_peer) sh->failures++;
        }
        {
            std::lock_guard lock(sh->mutex);
            sh->live_ids.erase(c.id());
        }
        if (++sh->finished == total) sh->all_done.set_value();
    };
    asio::co_spawn(
        rt.executor(),
        [](endpoint::Endpoint& ep, identity::Fingerprint expected, std::shared_ptr<Shared> sh,
           decltype(handle) handle) -> asio::awaitable<void> {
            for (int i = 0; i < total; ++i) {
                auto c = co_await ep.accept();
                if (!c) {
                    sh->failures++;
                    co_return;
                }
                asio::co_spawn(co_await asio::this_coro::executor, handle(c.take(), expected, sh), asio::detached);
            }
        }(*ep, expected_guest, shared, handle),
        asio::detached);

    auto done = shared->all_done.get_future();
    // 180 s covers all 40 rounds. A timeout is reported as 94.
    if (done.wait_for(180s) != std::future_status::ready) return 94;
    const int failures = shared->failures.load();
    ep->close(0, "the host stopped sharing");
    std::this_thread::sleep_for(300ms);
    // The failure count is capped at 80, so it fits an exit status and never collides with the
    // setup codes 90 to 94.
    return std::min(failures, 80);
}

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> record;
    crypto::MediaKeys keys;
    identity::Fingerprint host;
};

// One guest connection runs in this order: connect, read the host's fingerprint and the keys, open
// a stream, send one byte, read the 97-byte record, then close with "done". Any failure returns ok
// = false with the error text.
asio::awaitable<Outcome> guest_round(endpoint::Endpoint& ep, Address host) {
    Outcome out;
    auto c = co_await ep.connect(host);
    if (!c) {
        out.error = c.error().to_string();
        co_return out;
    }
    auto fp = tls::peer_fingerprint(*c);
    auto keys = tls::export_media_keys(*c);
    auto s = co_await c->open_bi();
    if (!fp || !keys || !s) {
        out.error = "no fingerprint, keys or stream";
        co_return out;
    }
    const std::array<std::uint8_t, 1> hello{0x68};
    co_await s->write_all(hello);
    out.record.resize(record_size);
    auto r = co_await s->read_exact(out.record);
    if (!r) {
        out.error = r.error().to_string();
        co_return out;
    }
    out.keys = *keys;
    out.host = *fp;
    out.ok = true;
    c->close(0, "done");
    co_return out;
}

TEST(EndpointProcesses, TwoProcessesConnectInTurnAndAtOnce) {
    // Including the process id in the folder name keeps concurrent runs of the test from sharing
    // identity files.
    const fs::path base = fs::temp_directory_path() / ("ombrafell-endpoint-" + std::to_string(::getpid()));
    const fs::path host_folder = base / "host";
    const fs::path guest_folder = base / "guest";
    // The guest identity must exist before the fork, because the child reads guest/identity.der.
    auto guest_id = identity::Identity::load_or_create(guest_folder);
    ASSERT_TRUE(guest_id.ok()) << guest_id.error().to_string();

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::_exit(run_host(host_folder, guest_folder, pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
    std::uint16_t port = 0;
    {
        pollfd p{pipe_fds[0], POLLIN, 0};
        // The child has 60 s to write its port. Without it the test fails before anything
        // connects.
        ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the host did not start";
        ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        ::close(pipe_fds[0]);
    }
    const auto host_fp = identity::Fingerprint::of(read_file(host_folder / "identity.der"));

    std::vector<Outcome> outcomes;
    {
        // The run-time and the guest side are scoped to this block. The guest side is declared
        // last, so it is destroyed first and closes its endpoint; then the run-time ends, before
        // the host is reaped.
        runtime::Runtime rt;
        auto guest = make_side(rt, false, {}, *guest_id);
        const Address host = loopback(port);
        for (int i = 0; i < sequential; ++i) {
            outcomes.push_back(wait(spawn(rt, guest_round(**guest, host))));
        }
        std::vector<std::future<Outcome>> together;
        // All eight rounds are spawned before any is waited on, so they run at the same time.
        for (int i = 0; i < concurrent; ++i) together.push_back(spawn(rt, guest_round(**guest, host)));
        for (auto& f : together) outcomes.push_back(wait(std::move(f)));
    }

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A zero exit status means the host counted no failures and finished all 40 handlers in time.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "problems counted by the host";

    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(total));
    std::set<std::string> distinct;
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.host, host_fp) << "the guest sees the host's identity.der";
        EXPECT_EQ(o.record[0], 1) << "the host saw the guest's fingerprint";
        // Bytes [1, 33) hold the fingerprint the host saw, [33, 65) hold to_guest and [65, 97)
        // hold to_host, each compared with what the guest itself has.
        EXPECT_TRUE(std::equal(o.record.begin() + 1, o.record.begin() + 33, guest_id->fingerprint.bytes().begin()));
        EXPECT_TRUE(std::equal(o.record.begin() + 33, o.record.begin() + 65, o.keys.to_guest.begin()));
        EXPECT_TRUE(std::equal(o.record.begin() + 65, o.record.end(), o.keys.to_host.begin()));
        distinct.insert(std::string(o.keys.to_guest.begin(), o.keys.to_guest.end()));
        distinct.insert(std::string(o.keys.to_host.begin(), o.keys.to_host.end()));
    }
    // 40 connections × 2 keys = 80 distinct strings. Any key repeated across connections, or
    // shared by both directions, lowers the count.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(2 * total)) << "keys differ for every connection";
    std::error_code ec;
    // The error_code overload reports a failed removal in `ec` instead of throwing.
    fs::remove_all(base, ec);
}

}  // namespace
}  // namespace ombrafell_stream::net::testing
