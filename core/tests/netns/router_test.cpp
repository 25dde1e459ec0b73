/*
 * Drives the UPnP mapping code against scripted fake routers inside a network namespace, checking
 * both the outcome each call reports and the exact SOAP requests the router received. Each
 * FakeRouter answers SSDP searches on port 1900, serves a description and control endpoint over
 * HTTP, and logs every request; tests read that log through adds, requests and script. A
 * parameterized suite covers first attempts from different router states. Single tests follow a
 * mapping through renew and close, or time the search and rule-list limits.
 * OMBRAFELL_REQUIRE_NAMESPACE comes first in every test, before any fake router opens a socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>

#include "core/own/upnp.hpp"
#include "core/tests/netns/support/fake_router.hpp"
#include "core/tests/netns/support/namespace.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_core::own::upnp {
namespace {

using ombrafell_test::FakeRouter;
using ombrafell_test::RouterRule;
using ombrafell_test::RouterScript;
namespace logging = ombrafell_stream::logging;

// This PC as the router sees it: in the namespace the route to the router leaves from loopback.
constexpr const char* this_pc = "127.0.0.1";

// Builds a 600-second rule for the given client; port and protocol stay at RouterRule's defaults,
// which the cases below expect to clash with the attempt's own UDP 47910.
RouterRule rule_for(const std::string& client, const std::string& description, bool enabled = true) {
    RouterRule r;
    r.internal_client = client;
    r.description = description;
    r.enabled = enabled;
    r.lease = 600;
    return r;
}

// Rules for another client on ports from 20000 upward, so none touches 47910; with 70 they run
// from 20000 to 20069 and only lengthen the router's list.
std::vector<RouterRule> unrelated_rules(int count) {
    std::vector<RouterRule> rules;
    for (int i = 0; i < count; ++i) {
        RouterRule r = rule_for("192.168.1.40", "game server");
        r.external_port = static_cast<std::uint16_t>(20000 + i);
        r.internal_port = r.external_port;
        rules.push_back(r);
    }
    return rules;
}

// A fresh per-run description is "Ombrafell-" (10 characters) plus 16 lowercase hex digits, 26 in
// all; "Ombrafell" alone, the shortened retry, fails the size check and so stays as written in
// adds.
bool is_new_description(const std::string& d) {
    if (d.size() != 26 || d.rfind("Ombrafell-", 0) != 0) return false;
    // Starting at index 10 checks only the characters after the prefix; npos means every one is a
    // hex digit.
    return d.find_first_not_of("0123456789abcdef", 10) == std::string::npos;
}

// "description lease" of each AddPortMapping, with a new description written as "new".
std::vector<std::string> adds(const FakeRouter& router) {
    std::vector<std::string> out;
    for (const auto& r : router.requests("AddPortMapping")) {
        const auto& d = r.args.at("NewPortMappingDescription");
        // Fresh descriptions differ each run, so they collapse to "new"; the lease is kept as the
        // router got it, for example "Ombrafell 0" for the permanent-lease retry.
        out.push_back((is_new_description(d) ? std::string("new") : d) + " " + r.args.at("NewLeaseDuration"));
        // Every add, retries included, must target UDP 47910 on this PC; args.at throws if the
        // client left an argument out.
        EXPECT_EQ(r.args.at("NewExternalPort"), "47910");
        EXPECT_EQ(r.args.at("NewInternalPort"), "47910");
        EXPECT_EQ(r.args.at("NewProtocol"), "UDP");
        EXPECT_EQ(r.args.at("NewInternalClient"), this_pc);
    }
    return out;
}

// Whether a UDP socket of this network namespace is connected to the router's port 1900 on
// 127.0.0.1, as the socket that finds the local address toward the router is.
bool route_socket_open() {
    // /proc/net/udp lists this namespace's UDP sockets, one per line; the third field is the
    // remote address in the kernel's hex address:port form.
    std::istringstream table(ombrafell_test::read_file("/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        fields >> slot >> local >> remote;
        if (remote == "0100007F:076C") return true;
    }
    return false;
}

// Reduces an Attempt to a comparable string; a Failure keeps its message so the cases can pin the
// exact wording.
std::string outcome_text(const Attempt& a) {
    if (std::holds_alternative<Mapping>(a)) return "mapped";
    if (std::holds_alternative<Existing>(a)) return "existing";
    return "failed: " + std::get<Failure>(a).message;
}

// One row of the parameterized suite: the router's starting script, the expected outcome text, and
// the expected adds() list in order.
struct AttemptCase {
    std::string name;
    RouterScript script;
    std::string outcome;
    std::vector<std::string> adds;
};

// gtest prints parameters through this, so failure output shows the case name instead of the
// struct's raw bytes.
void PrintTo(const AttemptCase& c, std::ostream* out) { *out << c.name; }

class MappingAttempt : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(MappingAttempt, OutcomeAndRequests) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    const auto& c = GetParam();
    // The router lives for the whole test body, so its log and rules can still be read after
    // attempt returns.
    FakeRouter router(c.script);
    const Attempt result = attempt();
    EXPECT_EQ(outcome_text(result), c.outcome);
    EXPECT_EQ(adds(router), c.adds);
    // Only a Mapping result is checked against the router's stored rule; owns must accept the rule
    // exactly as the router holds it.
    if (const auto* m = std::get_if<Mapping>(&result)) {
        // The router now holds the mapping's own rule.
        const auto rules = router.script().rules;
        auto held = std::find_if(rules.begin(), rules.end(), [](const RouterRule& r) { return r.external_port == 47910; });
        ASSERT_NE(held, rules.end());
        EXPECT_TRUE(m->owns(Rule{held->remote_host, held->external_port, held->protocol, held->internal_port,
                                 held->internal_client, held->enabled, held->description, held->lease}));
        EXPECT_EQ(m->local, (Endpoint{{127, 0, 0, 1}, 47910}));
    }
}

RouterScript with_rules(std::vector<RouterRule> rules) {
    RouterScript s;
    s.rules = std::move(rules);
    return s;
}

RouterScript refusing_adds(int code) {
    RouterScript s;
    s.refuse["AddPortMapping"] = code;
    return s;
}

// The last lambda turns each case's name into the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Router, MappingAttempt,
    ::testing::Values(
        AttemptCase{"AnotherDevicesRule", with_rules({rule_for("192.168.1.99", "console")}),
                    "failed: UDP 47910 already forwards to another device. Configure forwarding manually.", {}},
        AttemptCase{"RuleForARemoteHost",
                    with_rules({[] {
                        // Even with this PC as client and a description in the Ombrafell form, a
                        // set remote host makes the case expect the rule to count as another
                        // device's.
                        auto r = rule_for(this_pc, "Ombrafell-0123456789abcdef");
                        r.remote_host = "198.51.100.4";
                        return r;
                    }()}),
                    "failed: UDP 47910 already forwards to another device. Configure forwarding manually.", {}},
        AttemptCase{"HandMadeRuleForThisPc", with_rules({rule_for(this_pc, "my game")}), "existing", {}},
        AttemptCase{"DisabledRuleForThisPc", with_rules({rule_for(this_pc, "my game", false)}),
                    "failed: A disabled router rule exists for UDP 47910. Enable it or remove it.", {}},
        AttemptCase{"EarlierRunsRuleIsWrittenOver", with_rules({rule_for(this_pc, "Ombrafell-00000000deadbeef")}),
                    "mapped", {"new 600"}},
        AttemptCase{"LongDescriptionThenPermanentLeasesOnly",
                    [] {
                        // Trace: the 26-character fresh description exceeds the limit of 9 and is
                        // refused; "Ombrafell" fits, but lease 600 is refused as not permanent;
                        // the third add, with lease 0, succeeds.
                        RouterScript s;
                        s.description_limit = 9;
                        s.permanent_leases_only = true;
                        return s;
                    }(),
                    "mapped", {"new 600", "Ombrafell 600", "Ombrafell 0"}},
        AttemptCase{"SeventyUnrelatedRules", with_rules(unrelated_rules(70)), "mapped", {"new 600"}},
        AttemptCase{"RefusedAsInUse", refusing_adds(718),
                    "failed: UDP 47910 already forwards to another device. Configure forwarding manually.",
                    {"new 600"}},
        AttemptCase{"RefusedOtherwise", refusing_adds(606),
                    "failed: The router could not configure automatic forwarding.", {"new 600"}},
        AttemptCase{"RefusedAfterBothRetries",
                    [] {
                        // With a limit of 5, both the fresh and the 9-character description are
                        // refused; the case expects failure after these two adds, with no lease-0
                        // retry.
                        RouterScript s;
                        s.description_limit = 5;
                        return s;
                    }(),
                    "failed: The router could not configure automatic forwarding.", {"new 600", "Ombrafell 600"}}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return info.param.name; });

// A mapping made on a scripted router, for the renewal and removal cases.
Mapping map_on(FakeRouter& router) {
    // std::get throws if the attempt did not map; clearing the log leaves later checks seeing only
    // renewal and removal requests.
    Attempt a = attempt();
    EXPECT_EQ(outcome_text(a), "mapped");
    router.clear_requests();
    return std::get<Mapping>(std::move(a));
}

TEST(Router, PermanentLeaseIsKeptAndRenewed) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    RouterScript s;
    s.description_limit = 9;
    s.permanent_leases_only = true;
    FakeRouter router(s);
    Mapping m = map_on(router);
    // The three-add sequence seen in the suite leaves a lease of 0 and the 9-character
    // description, and renewal repeats exactly that add instead of trying 600 again.
    EXPECT_EQ(m.lease, 0u);
    EXPECT_EQ(m.description, "Ombrafell");
    EXPECT_EQ(renew(m), std::nullopt);
    EXPECT_EQ(adds(router), (std::vector<std::string>{"Ombrafell 0"}));
}

TEST(Router, CloseWithoutReadingALongListStillRemoves) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    FakeRouter router(with_rules(unrelated_rules(70)));
    Mapping m = map_on(router);
    // With 70 unrelated rules plus this mapping, listing gives up, and entry() reports the list as
    // too long.
    EXPECT_EQ(m.router.entry().error().message, "The router's rule list is too long to read.");
    router.clear_requests();
    EXPECT_TRUE(m.close().ok());
    // Close stops reading at 64 entries but still sends its delete; of the 71 rules, the 70
    // unrelated ones remain.
    EXPECT_EQ(router.requests("GetGenericPortMappingEntry").size(), 64u);
    EXPECT_EQ(router.requests("DeletePortMapping").size(), 1u);
    EXPECT_EQ(router.script().rules.size(), 70u);
}

TEST(Router, DescriptionsCutShortStillCountAsOwn) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    RouterScript s;
    s.stored_description_length = 10;
    FakeRouter router(s);
    Mapping m = map_on(router);
    // The router keeps only the first 10 characters, so the held description is just the prefix;
    // renew and close must still treat that rule as this mapping's.
    ASSERT_EQ(router.script().rules.at(0).description, "Ombrafell-");
    EXPECT_EQ(renew(m), std::nullopt);
    // Renewal re-adds with a fresh full description, shown as "new 600".
    EXPECT_EQ(adds(router), (std::vector<std::string>{"new 600"}));
    EXPECT_TRUE(m.close().ok());
    EXPECT_TRUE(router.script().rules.empty());
}

TEST(Router, RulePointedElsewhereBeforeRenewalIsLeftAlone) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    FakeRouter router;
    Mapping m = map_on(router);
    // Pointing the rule at another client after mapping makes renew report the change, and neither
    // renew nor close sends an add or a delete.
    router.update([](RouterScript& s) { s.rules.at(0).internal_client = "192.168.1.50"; });
    EXPECT_EQ(renew(m), "The router rule for UDP 47910 changed; it was left untouched.");
    EXPECT_TRUE(m.close().ok());
    EXPECT_TRUE(router.requests("AddPortMapping").empty());
    EXPECT_TRUE(router.requests("DeletePortMapping").empty());
    ASSERT_EQ(router.script().rules.size(), 1u);
    EXPECT_EQ(router.script().rules[0].internal_client, "192.168.1.50");
}

TEST(Router, RenewalRefusedAndRemovalFailures) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    FakeRouter router;
    Mapping m = map_on(router);
    // Every add now fails, so renewal returns the refusal as its message.
    router.update([](RouterScript& s) { s.refuse["AddPortMapping"] = 501; });
    EXPECT_EQ(renew(m), "The router stopped accepting automatic forwarding.");
    // The rule vanished from the router's list: nothing to remove.
    router.update([](RouterScript& s) { s.rules.clear(); });
    EXPECT_TRUE(m.close().ok());
    EXPECT_TRUE(router.requests("DeletePortMapping").empty());
    // The list cannot be read: removed all the same, and its refusal is the result.
    router.update([](RouterScript& s) {
        s.refuse["GetGenericPortMappingEntry"] = 606;
        s.refuse["DeletePortMapping"] = 606;
    });
    EXPECT_EQ(m.router.entry().error().message, "The router does not list its rules.");
    auto closed = m.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message,
              "Router cleanup failed; the temporary rule may remain until its lease expires.");
}

TEST(Router, NoRouterAnswersWithinTheSearchLimit) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    const auto start = std::chrono::steady_clock::now();
    // No FakeRouter exists here, so the SSDP search gets no answer and runs to its limit, which
    // the test bounds between 2.9 and 3.5 seconds.
    auto g = gateway();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message, "No supported router answered.");
    // RecordProperty adds the measured search time to the test's XML report.
    RecordProperty("search_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LE(took, std::chrono::milliseconds(3500));
    // attempt() passes the search failure message through unchanged, behind the "failed: " prefix.
    EXPECT_EQ(outcome_text(attempt()), "failed: No supported router answered.");
}

TEST(Router, SlowRuleListEndsAtTheScanTimeLimit) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    RouterScript s = with_rules(unrelated_rules(64));
    // Each list request takes 200 ms, so reading 64 entries would take at least 12.8 seconds; the
    // scan must stop earlier, after 6 but before 12 seconds and before the 64th request.
    s.delay["GetGenericPortMappingEntry"] = std::chrono::milliseconds(200);
    FakeRouter router(s);
    auto g = gateway();
    ASSERT_TRUE(g.ok());
    // Router takes the found gateway out of the result; only entry() is timed.
    Router r(g.take());
    const auto start = std::chrono::steady_clock::now();
    auto listed = r.entry();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message, "The router's rule list is too long to read.");
    EXPECT_LT(router.requests("GetGenericPortMappingEntry").size(), 64u);
    EXPECT_GE(took, std::chrono::seconds(6));
    EXPECT_LT(took, std::chrono::seconds(12));
}

// Any device on the network can answer the search. One whose description is on a host other
// than the one that answered is passed over unread, and the router that answers later is used.
TEST(Router, AnswerNamingAnotherHostIsPassedOver) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    RouterScript elsewhere;
    elsewhere.http_address = "127.0.0.2";
    elsewhere.external_ip = "81.2.69.99";
    FakeRouter stranger(elsewhere);
    RouterScript late;
    // The real router answers 300 ms later, so the stranger's answer is seen first and must be
    // skipped.
    late.answer_delay = std::chrono::milliseconds(300);
    FakeRouter router(late);

    const Attempt result = attempt();
    EXPECT_EQ(outcome_text(result), "mapped");
    EXPECT_EQ(adds(router), (std::vector<std::string>{"new 600"}));
    // Neither a description fetch nor any control request may reach the stranger.
    EXPECT_TRUE(stranger.description_requests().empty());
    EXPECT_TRUE(stranger.requests().empty());
}

// A device that answers from the host of its description, but whose description sends the
// control requests to another host (by an absolute control address, or by its base address),
// is passed over as well: no request of this PC reaches that other host, and the router that
// answers later is used.
TEST(Router, DescriptionNamingAnotherHostForControlIsPassedOver) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    RouterScript other;
    other.http_address = "127.0.0.2";
    FakeRouter elsewhere(other);
    // Two ways a description can send control requests to elsewhere's host: a full control URL, or
    // a URLBase that a relative control path resolves against.
    const struct {
        const char* name;
        void (*point)(RouterScript&, const FakeRouter&);
    } forms[] = {
        {"absolute control address",
         [](RouterScript& s, const FakeRouter& to) { s.control_url = to.url("/ctl/IPConn"); }},
        {"base address", [](RouterScript& s, const FakeRouter& to) { s.url_base = to.url("/"); }},
    };
    // Each form gets a fresh stranger, router and log capture; elsewhere lives across both forms
    // and must stay untouched through both.
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        RouterScript pointing;
        form.point(pointing, elsewhere);
        FakeRouter stranger(pointing);
        RouterScript late;
        late.answer_delay = std::chrono::milliseconds(300);
        FakeRouter router(late);
        logging::Capture log;

        const Attempt result = attempt();
        EXPECT_EQ(outcome_text(result), "mapped");
        EXPECT_EQ(adds(router), (std::vector<std::string>{"new 600"}));
        // The stranger's description is fetched once, because the control address is only known
        // after reading it, but no control request follows.
        EXPECT_EQ(stranger.description_requests().size(), 1u);
        EXPECT_TRUE(stranger.requests().empty());
        EXPECT_TRUE(elsewhere.requests().empty());
        const auto skipped = log.find("answer skipped: its control address is on another host");
        ASSERT_EQ(skipped.size(), 1u);
        // The log entry names both the description that was read and the foreign control address,
        // in the fields location and control.
        EXPECT_EQ(skipped[0].field("location"), stranger.url("/rootDesc.xml"));
        EXPECT_EQ(skipped[0].field("control"), elsewhere.url("/ctl/IPConn"));
    }
}

// A device whose description never comes holds the search no longer than its limit.
TEST(Router, SilentDescriptionEndsTheSearchAtItsLimit) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    RouterScript silent;
    // A one-hour description delay outlasts the test, so the search must still end within 3.5
    // seconds, having asked for the description once.
    silent.description_delay = std::chrono::hours(1);
    FakeRouter router(silent);
    const auto start = std::chrono::steady_clock::now();
    auto g = gateway();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message, "No supported router answered.");
    EXPECT_EQ(router.description_requests().size(), 1u);
    EXPECT_LE(took, std::chrono::milliseconds(3500));
}

// The socket that found the local address toward the router is open while the mapping is
// made, and closed once the attempt has ended.
TEST(Router, RouteSocketStaysOpenUntilTheAttemptEnds) {
    OMBRAFELL_REQUIRE_NAMESPACE();
    FakeRouter router;
    // The counters are atomic because observe's callback runs during the router's request handling
    // rather than in the test's own code path.
    std::atomic<int> adds_seen{0};
    std::atomic<int> adds_with_socket{0};
    router.observe([&](const std::string& action) {
        if (action != "AddPortMapping") return;
        ++adds_seen;
        // Checked when the add arrives, before its answer goes back, so the socket must still be
        // open in the middle of the attempt.
        if (route_socket_open()) ++adds_with_socket;
    });
    ASSERT_EQ(outcome_text(attempt()), "mapped");
    EXPECT_EQ(adds_seen.load(), 1);
    EXPECT_EQ(adds_with_socket.load(), 1);
    // After attempt returns, no socket of the namespace may still be connected to the router's
    // SSDP port.
    EXPECT_FALSE(route_socket_open());
}

}  // namespace
}  // namespace ombrafell_core::own::upnp
