// The host backend and the router: the mapping made for a sharing run goes with it, whether
// sharing stops or a restart fails. The real engine on its fixed port, the set-up stand-ins
// and a test router, in the launcher's private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/own/network.hpp"
#include "core/settings.hpp"
#include "core/tests/netns/support/fake_lookup.hpp"
#include "core/tests/netns/support/fake_router.hpp"
#include "core/tests/netns/support/namespace.hpp"
#include "core/tests/support/engines.hpp"
#include "core/tests/support/host_rig.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_core::own::host {
namespace {

using namespace std::chrono_literals;
using network::Forwarding;
using network::Lookup;
using ombrafell_test::eventually;

class HostRouter : public testing::Test {
protected:
    void SetUp() override {
        OMBRAFELL_REQUIRE_NAMESPACE();
        router_ = std::make_unique<ombrafell_test::FakeRouter>();
        lookup_ = std::make_unique<ombrafell_test::FakeLookup>();
        network::test_hooks::set_lookup_url(lookup_->url());
        rig_ = std::make_unique<test::HostRig>();
    }
    void TearDown() override { rig_.reset(); }

    // Shares with the router port opened, until the router holds the mapping.
    void share() {
        ASSERT_TRUE(rig_->prepare(true).ok());
        ASSERT_TRUE(eventually([] { return network::status().forwarding == Forwarding::mapped; }))
            << "forwarding " << words::word(network::status().forwarding);
        ASSERT_EQ(router_->script().rules.size(), 1u);
    }

    std::unique_ptr<ombrafell_test::FakeRouter> router_;
    std::unique_ptr<ombrafell_test::FakeLookup> lookup_;
    std::unique_ptr<test::HostRig> rig_;
};

TEST_F(HostRouter, StopReturnsOnceTheMappingIsGone) {
    ASSERT_NO_FATAL_FAILURE(share());
    ASSERT_TRUE(rig_->host.stop().ok());
    EXPECT_EQ(router_->requests("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(router_->script().rules.empty());
    EXPECT_EQ(network::status(), network::NetworkStatus{});
}

TEST_F(HostRouter, AFailedRestartTakesTheMappingWithIt) {
    ASSERT_NO_FATAL_FAILURE(share());
    // The new engine cannot read its identity: a folder stands where the key file was.
    const auto key = rig_->engine_data() / "identity.key";
    ASSERT_TRUE(std::filesystem::exists(key));
    std::filesystem::remove(key);
    std::filesystem::create_directory(key);
    settings::Settings renamed;
    renamed.display_name = "Attic";
    ASSERT_TRUE(renamed.save(rig_->app_data.path()).ok());

    const auto restarted = rig_->prepare(true);
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(router_->requests("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(router_->script().rules.empty());
    const auto s = network::status();
    EXPECT_EQ(s.lookup, Lookup::idle) << words::word(s.lookup);
    EXPECT_EQ(s.forwarding, Forwarding::off) << words::word(s.forwarding);
    const auto host = rig_->host.status();
    ASSERT_TRUE(host.ok());
    EXPECT_FALSE(host->running);
}

// Whether the child has ended and waits to be reaped (it is left for its owner to reap).
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// An engine that ends by itself (a crash, a kill) takes its router mapping with it at the
// next status poll, and nothing renews the mapping afterwards.
TEST_F(HostRouter, AnEngineThatDiesTakesTheMappingWithIt) {
    ASSERT_NO_FATAL_FAILURE(share());
    const auto engines = test::children();
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ended(engines[0]); }));

    const auto status = rig_->host.status();
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_FALSE(status->running);
    EXPECT_EQ(router_->requests("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(router_->script().rules.empty());
    EXPECT_EQ(network::status(), network::NetworkStatus{});

    // Past the renewal interval, a few passes of the worker later: nothing is added again.
    router_->clear_requests();
    network::test_hooks::advance_clock(301s);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(rig_->host.status().ok());
    EXPECT_TRUE(router_->requests("AddPortMapping").empty());
    EXPECT_TRUE(router_->requests("DeletePortMapping").empty());
}

}  // namespace
}  // namespace ombrafell_core::own::host
