// The network worker is one per process: every test here runs in a process of its own
// (as ctest runs them), inside the launcher's private network namespace.
#include <gtest/gtest.h>

#include <chrono>

#include "core/own/network.hpp"
#include "core/tests/netns/support/fake_lookup.hpp"
#include "core/tests/netns/support/fake_router.hpp"
#include "core/tests/netns/support/namespace.hpp"
#include "core/tests/netns/support/status_log.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_core::own::network {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::eventually;
using ombrafell_test::FakeLookup;
using ombrafell_test::FakeRouter;
using ombrafell_test::HttpResponse;
using ombrafell_test::RouterRule;
using ombrafell_test::RouterScript;
using ombrafell_test::show;
using ombrafell_test::StatusLog;
using Strings = std::vector<std::string>;

// Expected as public_ip whenever the status names the router as its source.
constexpr net::Ipv4 router_ip = {81, 2, 69, 160};  // the fake router's external address
constexpr net::Ipv4 lookup_ip = {81, 2, 69, 161};  // the fake service's answer
// Every forwarding failure during hosting carries this text first, followed by the specific
// reason.
constexpr const char* prefix =
    "Hosting is running. Automatic port forwarding failed. LAN and VPN connections still work. ";

}  // namespace

// Defined in the namespace the enums are used from, outside the unnamed one, so gtest's printer
// can find these overloads. A failed Lookup or Forwarding comparison then prints the word for the
// value instead of a number.
void PrintTo(Lookup v, std::ostream* out) { *out << words::word(v); }
void PrintTo(Forwarding v, std::ostream* out) { *out << words::word(v); }

namespace {

// Polls status() until pred holds and returns false if the limit, 30 s by default, runs out first.
template <class Pred>
bool status_becomes(Pred pred, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return pred(status()); }, limit);
}

// The lookup has left checking, whatever it ended in: detected, unavailable or stale.
bool settled(const NetworkStatus& s) { return s.lookup != Lookup::checking; }

class NetworkWorker : public testing::Test {
protected:
    // A test is skipped outside a private namespace, and router_ then stays null. Both fakes exist
    // before any start, and the worker's lookup URL is pointed at the fake service.
    void SetUp() override {
        if (!ombrafell_test::in_private_namespace()) GTEST_SKIP() << "no private network namespace: test not run";
        router_ = std::make_unique<FakeRouter>();
        lookup_ = std::make_unique<FakeLookup>();
        test_hooks::set_lookup_url(lookup_->url());
    }
    // Only when router_ is set, so skipped tests and tests that reset the router on purpose do not
    // stop or wait here.
    void TearDown() override {
        // Stops the run so the worker leaves the router alone while the fakes go away.
        if (router_) wait_for_cleanup(stop());
    }
    FakeRouter& router() { return *router_; }
    FakeLookup& lookup() { return *lookup_; }

    // Every status the worker goes through during the test.
    StatusLog log_;
    // Held by pointer so a test can remove the router or replace it with one built from its own
    // script.
    std::unique_ptr<FakeRouter> router_;
    std::unique_ptr<FakeLookup> lookup_;
};

TEST_F(NetworkWorker, HostingWithoutPortOpeningNeverTouchesTheRulesOfTheRouter) {
    // Port opening is off for this run: the router is asked only for its external address. The
    // lookup service is never asked and no mapping is added or removed.
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(log_.wait_for(settled));
    auto s = status();
    EXPECT_EQ(s.lookup, Lookup::detected) << show(s);
    EXPECT_EQ(s.public_ip, router_ip);
    EXPECT_EQ(s.source, Source::router);
    EXPECT_EQ(s.forwarding, Forwarding::off);
    // Further passes of the worker would add any late change to the log, so waiting here makes the
    // state and action checks meaningful.
    std::this_thread::sleep_for(1s);  // a few more passes
    EXPECT_EQ(log_.states(), (Strings{"checking/off", "detected/off"}));
    EXPECT_TRUE(router().mapping_actions().empty());
    EXPECT_EQ(lookup().requests(), 0);
}

TEST_F(NetworkWorker, SwitchingPortOpeningOnKeepsTheRunAndItsAddress) {
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(status_becomes(settled));
    ASSERT_EQ(status().lookup, Lookup::detected);

    // Index before the switch; only what the worker logs afterwards is compared.
    const auto switched = log_.size();
    ASSERT_TRUE(start(true, false).ok());
    ASSERT_TRUE(log_.wait_for([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }, switched));
    EXPECT_EQ(log_.states(switched), (Strings{"detected/trying", "detected/mapped"}));
    // The address found before the switch stays in every new status, so switching does not start
    // the lookup again.
    for (const auto& s : log_.statuses(switched)) EXPECT_EQ(s.public_ip, router_ip) << show(s);
    EXPECT_EQ(router().requests("AddPortMapping").size(), 1u);

    // Asking again with port opening already on changes nothing.
    const auto mapped = log_.size();
    // A repeat of the same setting adds no status and no second AddPortMapping.
    ASSERT_TRUE(start(true, false).ok());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(log_.size(), mapped) << show(status());
    EXPECT_EQ(router().requests("AddPortMapping").size(), 1u);
}

TEST_F(NetworkWorker, RetryIsThrottledAndNeedsPortOpening) {
    ASSERT_TRUE(start(false, true).ok());
    retry_forwarding();  // not `direct`: nothing at all
    EXPECT_EQ(status().forwarding, Forwarding::off);

    router().update([](RouterScript& s) { s.rules.push_back(RouterRule{"", 47910, "UDP", 47910, "192.168.1.99"}); });
    ASSERT_TRUE(start(true, false).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.forwarding == Forwarding::failed; }));
    EXPECT_EQ(status().forwarding_message,
              std::string(prefix) + "UDP 47910 already forwards to another device. Configure forwarding manually.");

    auto retried = log_.size();
    retry_forwarding();
    ASSERT_TRUE(log_.wait_for([](const NetworkStatus& s) { return s.forwarding == Forwarding::failed; }, retried));
    EXPECT_EQ(log_.forwarding(retried), (Strings{"trying", "failed"}));
    // GetGenericPortMappingEntry requests count the mapping attempts that actually reached the
    // router.
    const auto attempts = router().requests("GetGenericPortMappingEntry").size();
    // 29 s after the last attempt, the retry is refused, the status stays failed and no request is
    // made.
    test_hooks::advance_clock(29s);
    retry_forwarding();  // within 30 s of the last one
    EXPECT_EQ(status().forwarding, Forwarding::failed);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(router().requests("GetGenericPortMappingEntry").size(), attempts);

    router().update([](RouterScript& s) { s.rules.clear(); });
    // With 1 s more, 30 s have passed since the last attempt, so the retry runs. With the
    // conflicting rule gone it maps, and the failure message is cleared.
    test_hooks::advance_clock(1s);
    retried = log_.size();
    retry_forwarding();
    ASSERT_TRUE(log_.wait_for([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }, retried));
    EXPECT_EQ(log_.forwarding(retried), (Strings{"trying", "mapped"}));
    EXPECT_EQ(status().forwarding_message, std::nullopt);
}

TEST_F(NetworkWorker, CheckIsThrottledAndAFreshLookupResultBlocksIt) {
    // The service answers 500 from the start, but the router still gives the address, so the
    // source is the router.
    lookup().set({500, "text/plain", "busy"});
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(status_becomes(settled));
    ASSERT_EQ(status().source, Source::router);

    // After a router result a check runs; its failure keeps the fresh router address.
    const auto checked = log_.size();
    // A check after a router result asks the service. Its failure keeps the lookup detected and
    // the router address, and only adds the failure message.
    check_public_ip();
    ASSERT_TRUE(log_.wait_for(settled, checked));
    EXPECT_EQ(log_.lookups(checked), (Strings{"checking", "detected"}));
    auto s = status();
    EXPECT_EQ(s.lookup, Lookup::detected) << show(s);
    EXPECT_EQ(s.lookup_message, "Public IP lookup returned an unexpected response.");
    EXPECT_EQ(lookup().requests(), 1);

    // At 10 s after the request, the check is refused and no second request is made.
    test_hooks::advance_clock(10s);
    check_public_ip();  // within 30 s of the last request
    EXPECT_EQ(status().lookup, Lookup::detected);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(lookup().requests(), 1);

    lookup().set({200, "text/plain", "81.2.69.161"});
    // At 31 s after the first request, the check runs. The service's answer replaces the router
    // address, the source becomes internet_lookup and the message is cleared.
    test_hooks::advance_clock(21s);
    check_public_ip();
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.source == Source::internet_lookup; }));
    s = status();
    EXPECT_EQ(s.public_ip, lookup_ip);
    EXPECT_EQ(s.lookup, Lookup::detected);
    EXPECT_EQ(s.lookup_message, std::nullopt);

    // A lookup result less than 600 s old blocks checks, past the 30 s throttle too.
    test_hooks::advance_clock(40s);
    check_public_ip();
    EXPECT_EQ(status().lookup, Lookup::detected);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(lookup().requests(), 2);

    // 600 s after it was found the address turns stale without any request, and a failed
    // check keeps it stale.
    test_hooks::advance_clock(560s);
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.lookup == Lookup::stale; }));
    EXPECT_EQ(lookup().requests(), 2);
    lookup().set({500, "text/plain", "busy"});
    check_public_ip();
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.lookup != Lookup::checking; }));
    s = status();
    EXPECT_EQ(s.lookup, Lookup::stale) << show(s);
    EXPECT_EQ(s.public_ip, lookup_ip);
    EXPECT_EQ(s.lookup_message, "Public IP lookup returned an unexpected response.");
}

TEST_F(NetworkWorker, CarrierGradeNatFallsBackToTheLookup) {
    router().update([](RouterScript& s) { s.external_ip = "100.72.1.5"; });
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.lookup == Lookup::detected; })) << show(status());
    auto s = status();
    EXPECT_EQ(s.lookup, Lookup::detected) << show(s);
    EXPECT_EQ(s.source, Source::internet_lookup);
    EXPECT_EQ(s.public_ip, lookup_ip);

    // A new run after a full stop. This time the service answers a private address, so the lookup
    // ends unavailable, with neither address nor source.
    wait_for_cleanup(stop());
    lookup().set({200, "text/plain", "10.0.0.1"});
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.lookup_message == "No public IPv4 was returned."; }))
        << show(status());
    s = status();
    EXPECT_EQ(s.lookup, Lookup::unavailable) << show(s);
    EXPECT_EQ(s.lookup_message, "No public IPv4 was returned.");
    EXPECT_EQ(s.public_ip, std::nullopt);
    EXPECT_EQ(s.source, std::nullopt);
}

TEST_F(NetworkWorker, PrefetchedAddressIsUsedFor120Seconds) {
    // The prefetch runs before any start. has_prefetched is polled until the early result is
    // stored.
    ASSERT_TRUE(prefetch().ok());
    ASSERT_TRUE(eventually([] { return test_hooks::has_prefetched(); }));

    // 119 s later the early result is used at once; the router is not asked again.
    router().update([](RouterScript& s) { s.external_ip = "81.2.69.170"; });
    router().clear_requests();
    test_hooks::advance_clock(119s);
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(status_becomes(settled));
    auto s = status();
    EXPECT_EQ(s.lookup, Lookup::detected) << show(s);
    EXPECT_EQ(s.public_ip, router_ip);
    EXPECT_EQ(s.source, Source::router);
    EXPECT_TRUE(router().requests().empty());

    // 121 s later it is dropped and the router is asked.
    wait_for_cleanup(stop());
    ASSERT_TRUE(prefetch().ok());
    ASSERT_TRUE(eventually([] { return test_hooks::has_prefetched(); }));
    router().update([](RouterScript& s) { s.external_ip = "81.2.69.171"; });
    // At 121 s the prefetched result is too old. It is dropped, the router is asked again and its
    // new address .171 is used.
    test_hooks::advance_clock(121s);
    ASSERT_TRUE(start(false, true).ok());
    ASSERT_TRUE(status_becomes(settled));
    s = status();
    EXPECT_EQ(s.public_ip, (net::Ipv4{81, 2, 69, 171})) << show(s);
    EXPECT_FALSE(test_hooks::has_prefetched());
}

TEST_F(NetworkWorker, AddressChangeStartsTheRunOver) {
    ASSERT_TRUE(start(true, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }));
    router().clear_requests();

    const auto changed = log_.size();
    // Adding an address to lo changes the local address list. The clock is then moved 5 s before
    // waiting for the run to map again.
    ASSERT_TRUE(ombrafell_test::ip_command({"addr", "add", "10.9.9.9/8", "dev", "lo"}));
    test_hooks::advance_clock(5s);
    ASSERT_TRUE(log_.wait_for([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }, changed));
    // The run starts over from nothing known, then finds the address and maps the port again.
    EXPECT_EQ(log_.states(changed), (Strings{"checking/off", "detected/off", "detected/trying", "detected/mapped"}));
    // The restarted run's first status carries no address, so nothing from the old run is kept.
    EXPECT_EQ(log_.statuses(changed).at(0).public_ip, std::nullopt);
    auto actions = router().mapping_actions();
    // The old mapping must be deleted first, and an AddPortMapping must come after that deletion.
    auto removal = std::find(actions.begin(), actions.end(), "DeletePortMapping");
    ASSERT_NE(removal, actions.end());
    EXPECT_NE(std::find(removal, actions.end(), "AddPortMapping"), actions.end());
    EXPECT_EQ(status().public_ip, router_ip);
}

TEST_F(NetworkWorker, RenewalEveryFiveMinutesAndItsRefusal) {
    ASSERT_TRUE(start(true, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }));
    EXPECT_EQ(router().requests("AddPortMapping").size(), 1u);
    // 300 s after the first mapping, a renewal sends a second AddPortMapping and the state stays
    // mapped.
    test_hooks::advance_clock(300s);
    ASSERT_TRUE(eventually([&] { return router().requests("AddPortMapping").size() == 2; }));
    EXPECT_EQ(status().forwarding, Forwarding::mapped);

    router().update([](RouterScript& s) { s.refuse["AddPortMapping"] = 501; });
    // The worker takes the renewal instant after the router answers: the clock moves on
    // until the next renewal is due, whenever that instant was taken.
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) {
        // Each poll of the predicate moves the clock 10 s, so the next renewal comes due no matter
        // when the worker took its renewal instant.
        test_hooks::advance_clock(10s);
        return s.forwarding == Forwarding::failed;
    }));
    EXPECT_EQ(status().forwarding_message, "The router stopped accepting automatic forwarding.");
    // Still this app's own rule: removed.
    ASSERT_TRUE(eventually([&] { return router().script().rules.empty(); }));
}

TEST_F(NetworkWorker, StopWaitsForTheRemoval) {
    ASSERT_TRUE(start(true, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }));
    // stop() resets the status to its default at once and returns a generation. wait_for_cleanup
    // on that generation returns once the removal is done.
    const auto generation = stop();
    EXPECT_EQ(status(), NetworkStatus{});
    wait_for_cleanup(generation);
    EXPECT_EQ(router().requests("DeletePortMapping").size(), 1u);
    EXPECT_TRUE(router().script().rules.empty());
    // After a successful removal no message is left behind.
    EXPECT_EQ(status().forwarding_message, std::nullopt);
}

TEST_F(NetworkWorker, StopGivesUpWaitingOnAHangingRouterAfter20Seconds) {
    ASSERT_TRUE(start(true, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }));
    // Both the lookup of existing entries and the removal hang, so the cleanup can only end by
    // giving up.
    router().update([](RouterScript& s) {
        s.hang.insert("GetGenericPortMappingEntry");
        s.hang.insert("DeletePortMapping");
    });
    const auto begin = std::chrono::steady_clock::now();
    wait_for_cleanup(stop());
    const auto took = std::chrono::steady_clock::now() - begin;
    // The wait must last at least the 20 s limit and end well before 26 s.
    EXPECT_GE(took, 20s);
    EXPECT_LT(took, 26s);
    // No DeletePortMapping request is recorded while the earlier request hangs.
    EXPECT_TRUE(router().requests("DeletePortMapping").empty());
    router_.reset();  // the hanging answer ends with the router
}

TEST_F(NetworkWorker, FailedRemovalIsReportedAfterStop) {
    ASSERT_TRUE(start(true, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) { return s.forwarding == Forwarding::mapped; }));
    // The router refuses the removal with 501.
    router().update([](RouterScript& s) { s.refuse["DeletePortMapping"] = 501; });
    wait_for_cleanup(stop());
    // The status is back to idle/off like after any stop, but it keeps the cleanup failure
    // message, unlike the successful stop above.
    auto s = status();
    EXPECT_EQ(s.lookup, Lookup::idle);
    EXPECT_EQ(s.forwarding, Forwarding::off);
    EXPECT_EQ(s.forwarding_message,
              "Router cleanup failed; the temporary rule may remain until its lease expires.");
}

TEST_F(NetworkWorker, NoRouterLeavesTheLookupToTheService) {
    // With no router at all, the address comes from the service and the forwarding attempt fails
    // with the no-router reason.
    router_.reset();
    ASSERT_TRUE(start(true, true).ok());
    ASSERT_TRUE(status_becomes([](const NetworkStatus& s) {
        return s.lookup != Lookup::checking && s.forwarding == Forwarding::failed;
    }));
    auto s = status();
    EXPECT_EQ(s.lookup, Lookup::detected) << show(s);
    EXPECT_EQ(s.source, Source::internet_lookup);
    EXPECT_EQ(s.forwarding_message, std::string(prefix) + "No supported router answered.");
}

// A router whose description never comes holds the worker no longer than the search's limit,
// for the address and for the mapping attempt alike; stopping afterwards returns at once.
TEST_F(NetworkWorker, SilentRouterHoldsTheWorkerOnlyForTheSearchLimit) {
    // The replacement router delays its description by an hour, longer than any test waits.
    RouterScript silent;
    silent.description_delay = std::chrono::hours(1);
    router_.reset();
    router_ = std::make_unique<FakeRouter>(silent);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(true, true).ok());
    // wait_for returns the log index of the first matching status, or nothing. That index is used
    // into times() and statuses().
    const auto looked_up = log_.wait_for([](const NetworkStatus& s) { return s.lookup == Lookup::detected; });
    ASSERT_TRUE(looked_up);
    // The router's search first ends unavailable, then the service's answer makes it detected.
    EXPECT_EQ(log_.lookups(), (Strings{"checking", "unavailable", "detected"}));
    const auto failed =
        log_.wait_for([](const NetworkStatus& s) { return s.forwarding == Forwarding::failed; }, *looked_up);
    ASSERT_TRUE(failed);
    const auto times = log_.times();
    // The address: the router's search, then the lookup service.
    EXPECT_LE(times[*looked_up] - started, 3500ms);
    EXPECT_EQ(log_.statuses()[*looked_up].source, Source::internet_lookup) << show(log_.statuses()[*looked_up]);
    // The mapping attempt: its own search, begun once the address was known.
    EXPECT_LE(times[*failed] - times[*looked_up], 3500ms);
    EXPECT_EQ(log_.statuses()[*failed].forwarding_message, std::string(prefix) + "No supported router answered.");
    // One description request per search: one for the address and one for the mapping.
    EXPECT_EQ(router().description_requests().size(), 2u);

    const auto stopping = std::chrono::steady_clock::now();
    wait_for_cleanup(stop());
    // Nothing was mapped, so there is nothing to remove and stopping returns within 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
}

}  // namespace
}  // namespace ombrafell_core::own::network
