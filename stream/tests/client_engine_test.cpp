// The engine's `paired` mode, run as a child process against a host in this process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream/net/peers.hpp"
#include "stream/tests/endpoint_support.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream {
namespace {

using ombrafell_test::engine_path;
using ombrafell_test::ProcessOptions;
using ombrafell_test::run_process;
using ombrafell_test::TempDir;
using namespace std::chrono_literals;

// Counts non-overlapping matches: the search resumes just past each match, so "aaaa" with "aa"
// gives 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(EnginePaired, TellsWhetherTheHostIsInHostsJson) {
    net::runtime::Runtime rt;
    auto host = net::testing::make_side(rt, true);
    const std::string where = "127.0.0.1:" + std::to_string(host->address().port());
    const std::string host_fp = host->id.fingerprint.to_string();
    struct Case {
        std::string name;
        std::vector<net::peers::Peer> hosts;
        bool paired;
    };
    // Both cases share the name-like first entry with a fingerprint of 64 'c' characters; only the
    // second adds the host's own fingerprint, so the answer depends on the fingerprint, not the
    // name.
    const std::vector<Case> cases = {
        {"another host only", {{"Den", std::string(64, 'c')}}, false},
        {"this host", {{"Den", std::string(64, 'c')}, {"Attic", host_fp}}, true},
    };
    for (const auto& c : cases) {
        // A fresh data directory per case keeps one case's hosts.json from being read by the next.
        TempDir dir;
        ombrafell_test::write_file(dir.path() + "/hosts.json", net::peers::Peers::to_text(c.hosts));
        ProcessOptions options;
        options.timeout = 120s;
        auto r = run_process(engine_path(), {"--data-dir", dir.path(), "paired", where}, options);
        EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;
        // Standard output must be exactly this one JSON line; anything else the engine prints
        // belongs on standard error.
        EXPECT_EQ(r.out, std::string(R"({"event":"pairing","paired":)") + (c.paired ? "true" : "false") + "}\n")
            << c.name;
    }
}

TEST(EnginePaired, ASilentHostGetsTwoAttemptsAndTheNoAnswerMessage) {
    // A socket that never answers stands for a host that is not sharing.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const auto local = net::testing::loopback();
    // Binding takes a real loopback port that nothing reads, so the engine's packets arrive but
    // get no reply.
    ASSERT_EQ(::bind(fd, local.data(), static_cast<socklen_t>(local.size())), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // The bound port is read back here because the address text given to the engine must name it.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));

    TempDir dir;
    ProcessOptions options;
    options.timeout = 120s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(engine_path(), {"--data-dir", dir.path(), "paired", where}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);

    // Giving up is exit status 1 with a single error event that quotes the address as typed.
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, R"({"event":"error","message":"no answer from )" + where +
                         R"(: is the host sharing, and is the address right?"})" + "\n");
    // Standard error carries one retry line per attempt, numbered 1 and 2, and no third.
    EXPECT_EQ(count(r.err, "no answer from the host yet"), 2u) << r.err;
    EXPECT_NE(r.err.find("no answer from the host yet addr=" + where + " attempt=1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no answer from the host yet addr=" + where + " attempt=2"), std::string::npos) << r.err;
    // The bound sits a second under twelve to leave slack for timer differences between the two
    // processes.
    EXPECT_GE(took, 11s) << "two waits of six seconds";
}

}  // namespace
}  // namespace ombrafell_stream
