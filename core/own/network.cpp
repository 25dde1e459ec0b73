/*
 * Keeps one process-wide record of the host's public IPv4 address and port-forwarding state,
 * updated by a single detached worker thread. The public calls (start, stop, check_public_ip,
 * retry_forwarding, prefetch) only change flags in CONTROL under CONTROL_LOCK. The worker copies
 * those flags at the start of each pass, makes its router and internet requests without the lock,
 * then writes results back only if the run's generation is unchanged. Starting a new run,
 * stopping, and a change in the PC's addresses each bump the generation, so late results of an
 * earlier run are dropped. stop hands its generation to wait_for_cleanup, which waits for the
 * worker to close the held mapping.
 */
#include "core/own/network.hpp"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/own/curl.hpp"
#include "core/own/upnp.hpp"
#include "core/text.hpp"
#include "stream/log.hpp"
#include "stream/utf8.hpp"

#ifndef OMBRAFELL_PUBLIC_IP_URL
// Used unless a test sets another address through set_lookup_url; plain HTTP is accepted only for
// that test address.
#define OMBRAFELL_PUBLIC_IP_URL "https://api.ipify.org"
#endif

namespace ombrafell_core::own::network {

// An absent address or source becomes JSON null. The enum values are written as their words from
// the word tables, e.g. Source::internet_lookup as "internet-lookup".
void to_json(nlohmann::ordered_json& out, const NetworkStatus& s) {
    using json_write::or_null;
    out = nlohmann::ordered_json::object();
    out["publicIp"] = s.public_ip ? nlohmann::ordered_json(net::ip_text(*s.public_ip)) : nullptr;
    out["source"] = s.source ? nlohmann::ordered_json(words::word(*s.source)) : nullptr;
    out["lookup"] = words::word(s.lookup);
    out["forwarding"] = words::word(s.forwarding);
    out["lookupMessage"] = or_null(s.lookup_message);
    out["forwardingMessage"] = or_null(s.forwarding_message);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "ombrafell_core::own::network";

// Messages of the public-address lookup.
constexpr std::string_view no_external_address = "The router did not report its external address.";
constexpr std::string_view no_public_router_address =
    "The router has no public IPv4. Another router or your ISP may prevent incoming connections.";
constexpr std::string_view lookup_unavailable = "Public IP lookup unavailable. LAN and VPN hosting still work.";
constexpr std::string_view lookup_unexpected = "Public IP lookup returned an unexpected response.";
constexpr std::string_view lookup_too_long = "Public IP lookup failed or exceeded its response limit.";
constexpr std::string_view lookup_no_ipv4 = "No public IPv4 was returned.";
// Put before the router's own failure text, so the user learns that hosting itself still runs.
constexpr std::string_view forwarding_prefix =
    "Hosting is running. Automatic port forwarding failed. LAN and VPN connections still work. ";

// A detected address counts as current for 600 s, and a held mapping is renewed every 300 s. A
// prefetched address is usable for 120 s, and user requests are limited to one per 30 s. The PC's
// addresses are compared every 5 s, and an idle pass sleeps 200 ms.
constexpr auto freshness = 600s;
constexpr auto renewal_interval = 300s;
constexpr auto prefetch_lifetime = 120s;
constexpr auto request_throttle = 30s;
constexpr auto fingerprint_interval = 5s;
constexpr auto pass_sleep = 200ms;
// wait_for_cleanup gives up after 20 s, polling every 50 ms. The lookup request is limited to 5000
// ms and to a 256-byte body.
constexpr auto cleanup_limit = 20s;
constexpr auto cleanup_poll = 50ms;
constexpr long lookup_limit_ms = 5000;
constexpr std::size_t body_limit = 256;

// Added to the steady clock by now(), so tests can move the worker's time forward.
// wait_for_cleanup reads the real clock and is not moved.
std::atomic<std::int64_t> clock_offset_ns{0};

// One result of a lookup made before hosting started; usable while `at` is present and recent.
struct Prefetched {
    Source source = Source::router;
    net::Ipv4 ip{};
    std::optional<Instant> at;
};

// Everything shared between callers and the worker. generation names the current run;
// cleaned_generation is the last generation the worker saw while inactive, after it dropped its
// mapping. The *_requested flags are set by callers and taken (reset) by the worker at the start
// of a pass.
struct Control {
    std::optional<std::string> lookup_message;
    std::optional<std::string> forwarding_message;
    Lookup lookup = Lookup::idle;
    Forwarding forwarding = Forwarding::off;
    std::optional<Source> source;
    std::optional<net::Ipv4> public_ip;
    std::optional<Instant> last_check_request;
    std::optional<Instant> last_retry_request;
    std::optional<Instant> detected_at;
    Prefetched prefetched;
    std::uint64_t generation = 0;
    std::uint64_t cleaned_generation = 0;
    bool active = false;
    bool direct = false;
    bool check_requested = false;
    bool retry_requested = false;
    bool prefetch_requested = false;
};

// Never destroyed: the worker thread runs until the process ends, through its exit.
std::mutex& CONTROL_LOCK = *new std::mutex();
Control& CONTROL = *new Control();

// The test hook that hears of every status change, and the status it heard last; both under
// CONTROL_LOCK.
std::function<void(const NetworkStatus&)>& status_hook = *new std::function<void(const NetworkStatus&)>();
NetworkStatus& reported_status = *new NetworkStatus();

// The fields a user sees, without the timestamps and flags. The status hook compares these, so it
// reports only real changes.
NetworkStatus status_of(const Control& c) {
    return {c.public_ip, c.source, c.lookup, c.forwarding, c.lookup_message, c.forwarding_message};
}

// CONTROL_LOCK, held by everyone who reads or changes `CONTROL`. Before it is let go, a status
// that differs from the one last reported goes to the test hook, so the hook hears the changes
// in the order they were made.
class Locked {
public:
    Locked() : lock_(CONTROL_LOCK) {}
    // The body runs before the member lock_ is destroyed, so the hook is called with CONTROL_LOCK
    // still held. When no hook is set, nothing is compared.
    ~Locked() {
        if (!status_hook) return;
        auto now_status = status_of(CONTROL);
        if (now_status == reported_status) return;
        reported_status = std::move(now_status);
        status_hook(reported_status);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

// call_once starts the worker thread at most once. If creating it throws, worker_failed stops
// later calls from trying again.
std::once_flag WORKER;
std::atomic<bool> worker_failed{false};
std::mutex& lookup_url_lock = *new std::mutex();
std::optional<std::string>& test_lookup_url = *new std::optional<std::string>();

// An absent instant counts as old, so a first request is never throttled. Example with age 30 s
// and the last request at t: at t+29 s the result is false, at t+30 s it is true.
bool older_than(const std::optional<Instant>& at, std::chrono::nanoseconds age, Instant t) {
    return !at || t - *at >= age;
}

// Clears what a new run must find out again.
void reset_results(Control& c) {
    c.lookup_message.reset();
    c.forwarding_message.reset();
    c.source.reset();
    c.public_ip.reset();
    c.detected_at.reset();
}

// Also clears the lookup message, so an earlier failure text does not stay beside a found address.
// detected_at starts the 600 s freshness.
void set_detected(Control& c, const net::Ipv4& ip, Source source) {
    c.public_ip = ip;
    c.source = source;
    c.lookup = Lookup::detected;
    c.lookup_message.reset();
    c.detected_at = now();
}

// The router's external address when it is a public IPv4 address, or why not.
std::variant<net::Ipv4, std::string> router_address() {
    // When no router can be found, the gateway's own error message is passed through. An
    // unreadable or non-IPv4 external address gets the same message as a missing one.
    auto g = upnp::gateway();
    if (!g) return std::move(g).error().message;
    const upnp::Router router(g.take());
    auto text = router.external_address();
    if (!text) return std::string(no_external_address);
    auto ip = net::parse_ip(*text);
    if (!ip) return std::string(no_external_address);
    // A private or reserved IPv4 address, or an IPv6 address, means the router itself sits behind
    // another network.
    if (const auto* v4 = std::get_if<net::Ipv4>(&*ip); v4 != nullptr && is_public_ipv4(*v4)) return *v4;
    return std::string(no_public_router_address);
}

// "<interface>:<ip>" of each address offered to guests, in their order; empty when the
// list cannot be read.
std::vector<std::string> fingerprint() {
    // A read failure and an empty list give the same result, so a switch between the two is not
    // seen as a change.
    std::vector<std::string> out;
    auto listed = net::guest_reachable_addresses();
    if (!listed) return out;
    for (const auto& a : *listed) out.push_back(a.interface + ":" + net::ip_text(a.ip));
    return out;
}

// Makes the network request before taking the lock. Its result is then dropped if hosting stopped
// or a new run began meanwhile.
void internet_check(std::uint64_t generation) {
    auto result = internet_lookup();
    Locked lock;
    auto& c = CONTROL;
    if (!c.active || c.generation != generation) return;
    if (const auto* ip = std::get_if<net::Ipv4>(&result)) {
        set_detected(c, *ip, Source::internet_lookup);
        return;
    }
    // On failure the message is always kept; whether the address still counts depends on its
    // source. Example: a router address is found at t. A failed lookup at t+300 s leaves it
    // detected; one at t+700 s marks it stale. An address from an earlier internet lookup becomes
    // stale at once.
    c.lookup_message = std::get<std::string>(result);
    if (!c.source) {
        c.lookup = Lookup::unavailable;
    } else if (*c.source == Source::router && !older_than(c.detected_at, freshness, now())) {
        c.lookup = Lookup::detected;
    } else {
        c.lookup = Lookup::stale;
    }
}

// The worker's own state: the held mapping and what it remembers between passes.
struct Worker {
    // The mapping the worker holds open on the router. Only the worker thread touches these
    // fields, so they need no lock.
    std::optional<upnp::Mapping> slot;
    std::uint64_t seen_generation = 0;
    bool direct_before = false;
    std::vector<std::string> fingerprint;
    Instant fingerprint_at = now();
    Instant renewed_at = now();

    void cleanup() {
        // The mapping is taken out of slot before closing, so even a failed close leaves nothing
        // held to close again.
        if (!slot) return;
        upnp::Mapping mapping = std::move(*slot);
        slot.reset();
        if (auto closed = mapping.close(); !closed) {
            ombrafell_stream::logging::warn(log_target, "router cleanup failed",
                                            {ombrafell_stream::logging::field("error", closed.error().message)});
            // A close failure is shown to the user through the forwarding message, even if the run
            // has ended.
            Locked lock;
            CONTROL.forwarding_message = closed.error().message;
        }
    }

    // Whether results of this run may still be written (with the lock held).
    static bool current(std::uint64_t generation, bool need_direct) {
        // need_direct is true for new mapping attempts, so their results are not written after
        // direct hosting was turned off.
        return CONTROL.active && CONTROL.generation == generation && (!need_direct || CONTROL.direct);
    }

    void start_run(std::uint64_t generation) {
        // Taken at the start, so the 5 s comparison in pass measures changes from here.
        fingerprint = network::fingerprint();
        fingerprint_at = now();
        Prefetched early;
        {
            Locked lock;
            // The prefetched result is consumed: its at is cleared whether or not it is used, so
            // it serves one run at most.
            early = CONTROL.prefetched;
            CONTROL.prefetched.at.reset();
        }
        bool used = false;
        // Example: prefetched at t and the run starts at t+90 s, so the address is used without
        // asking the router. At t+130 s the router would be asked again.
        if (early.at && now() - *early.at < prefetch_lifetime) {
            Locked lock;
            if (current(generation, false)) set_detected(CONTROL, early.ip, early.source);
            used = true;
        }
        if (!used) {
            auto found = router_address();
            Locked lock;
            if (current(generation, false)) {
                if (const auto* ip = std::get_if<net::Ipv4>(&found)) {
                    set_detected(CONTROL, *ip, Source::router);
                } else {
                    CONTROL.lookup = Lookup::unavailable;
                    CONTROL.lookup_message = std::get<std::string>(found);
                }
            }
        }
        bool detected = false;
        {
            Locked lock;
            detected = CONTROL.lookup == Lookup::detected;
        }
        // The internet lookup is made only when neither the prefetch nor the router gave an
        // address.
        if (!detected) internet_check(generation);
        // Forces forwarding_step to make a new mapping attempt on this run's first direct pass.
        direct_before = false;
    }

    void forwarding_step(std::uint64_t generation, bool retry) {
        // A new attempt is made when direct hosting has just begun, or the run has just started,
        // or the user asked for a retry. Otherwise an existing mapping is only renewed.
        if (!direct_before || retry) {
            // Any mapping held from before is closed first, so at most one is held.
            cleanup();
            {
                Locked lock;
                if (current(generation, true)) {
                    CONTROL.forwarding = Forwarding::trying;
                    CONTROL.forwarding_message.reset();
                }
            }
            upnp::Attempt result = upnp::attempt();
            if (auto* failure = std::get_if<upnp::Failure>(&result)) {
                Locked lock;
                if (current(generation, true)) {
                    CONTROL.forwarding = Forwarding::failed;
                    CONTROL.forwarding_message = std::string(forwarding_prefix) + failure->message;
                }
                // After a failure, direct_before becomes true at the end of the pass. No further
                // attempt is made until a retry or a new run.
                return;
            }
            // Any other attempt outcome is shown as existing, with no mapping held to renew or
            // close.
            const bool mapped = std::holds_alternative<upnp::Mapping>(result);
            if (mapped) slot = std::get<upnp::Mapping>(std::move(result));
            renewed_at = now();
            Locked lock;
            if (current(generation, true)) CONTROL.forwarding = mapped ? Forwarding::mapped : Forwarding::existing;
            return;
        }
        // Only a held mapping is renewed, once 300 s have passed since it was made or last
        // renewed. renewed_at moves even when the renewal fails.
        if (slot && now() - renewed_at >= renewal_interval) {
            auto message = upnp::renew(*slot);
            renewed_at = now();
            if (message) {
                {
                    Locked lock;
                    if (current(generation, false)) {
                        CONTROL.forwarding = Forwarding::failed;
                        CONTROL.forwarding_message = *message;
                    }
                }
                // After a failed renewal the mapping is dropped, and no new attempt follows until
                // the user retries.
                cleanup();
            }
        }
    }

    // Asks the router first, then the internet service. If both fail, the stored prefetch is
    // replaced by one without at, which is never used.
    void run_prefetch() {
        auto found = router_address();
        Prefetched result;
        if (const auto* ip = std::get_if<net::Ipv4>(&found)) {
            result = {Source::router, *ip, now()};
        } else {
            auto looked_up = internet_lookup();
            if (const auto* ip = std::get_if<net::Ipv4>(&looked_up)) result = {Source::internet_lookup, *ip, now()};
        }
        Locked lock;
        CONTROL.prefetched = result;
    }

    // One pass; whether the next one begins at once.
    bool pass() {
        // The flags are taken in one locked step, so a request made during this pass waits for the
        // next pass instead of being lost.
        bool check = false;
        bool retry = false;
        bool early = false;
        bool active = false;
        bool direct = false;
        std::uint64_t generation = 0;
        {
            Locked lock;
            auto& c = CONTROL;
            check = std::exchange(c.check_requested, false);
            retry = std::exchange(c.retry_requested, false);
            early = std::exchange(c.prefetch_requested, false);
            active = c.active;
            generation = c.generation;
            direct = c.direct;
        }
        // While hosting is off, any mapping is closed and cleaned_generation records the
        // generation that stop gave out, which is what wait_for_cleanup waits for. Example: a run
        // of generation 4 is stopped and stop returns 5; this pass records 5 and the waiter
        // returns.
        if (!active) {
            cleanup();
            {
                Locked lock;
                CONTROL.cleaned_generation = generation;
            }
            seen_generation = generation;
            if (early) {
                run_prefetch();
                // Returns true so the next pass starts without the 200 ms sleep.
                return true;
            }
            return false;
        }
        // A new generation, from start or from an address change, begins a new run from scratch.
        if (generation != seen_generation) {
            seen_generation = generation;
            cleanup();
            start_run(generation);
        } else if (!direct) {
            cleanup();
        }

        // A change in the offered addresses starts a new run, since the found address and mapping
        // may no longer apply.
        if (now() - fingerprint_at >= fingerprint_interval) {
            auto fresh = network::fingerprint();
            fingerprint_at = now();
            if (fresh != fingerprint) {
                ombrafell_stream::logging::info(log_target, "the PC's addresses changed; starting over");
                fingerprint = std::move(fresh);
                Locked lock;
                auto& c = CONTROL;
                // Bumped only if no caller changed the generation meanwhile. The next pass starts
                // at once, sees the new generation and runs start_run.
                if (c.generation == generation) {
                    ++c.generation;
                    reset_results(c);
                    c.lookup = Lookup::checking;
                    c.forwarding = Forwarding::off;
                }
                return true;
            }
        }
        {
            Locked lock;
            // A caller started or stopped a run during this pass; the next pass picks that up at
            // once.
            if (CONTROL.generation != generation) return true;
        }
        if (direct) forwarding_step(generation, retry);
        if (check) {
            bool still = false;
            {
                Locked lock;
                still = CONTROL.generation == generation;
            }
            if (still) internet_check(generation);
        }
        {
            Locked lock;
            auto& c = CONTROL;
            // A detected address more than 600 s old is shown as stale, whichever source found it.
            if (current(generation, false) && c.lookup == Lookup::detected && older_than(c.detected_at, freshness, now())) {
                c.lookup = Lookup::stale;
            }
        }
        // Remembers whether this pass hosted directly, so a switch to direct in a later pass
        // triggers a new attempt.
        direct_before = direct;
        return false;
    }
};

void worker() {
    Worker w;
    for (;;) {
        // The loop never ends. A pass that asks to continue skips the sleep.
        if (!w.pass()) std::this_thread::sleep_for(pass_sleep);
    }
}

Status ensure_worker() {
    if (!worker_failed) {
        try {
            std::call_once(WORKER, [] { std::thread(worker).detach(); });
        } catch (const std::system_error& e) {
            worker_failed = true;
            ombrafell_stream::logging::error(log_target, "the network worker cannot start",
                                             {ombrafell_stream::logging::field("error", e.what())});
        }
    }
    // Once creation has failed, every later call reports EAGAIN.
    if (worker_failed) return CoreError::io_errno(EAGAIN);
    return {};
}

// Returns a copy taken under the lock, as tests may change the address from another thread.
std::string lookup_url() {
    std::lock_guard lock(lookup_url_lock);
    return test_lookup_url.value_or(OMBRAFELL_PUBLIC_IP_URL);
}

}  // namespace

Instant now() { return Clock::now() + std::chrono::nanoseconds(clock_offset_ns.load()); }

bool is_public_ipv4(const net::Ipv4& a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
    if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;
    if (a[0] == 192 && a[1] == 88 && a[2] == 99) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;
    return true;
}

std::variant<net::Ipv4, std::string> internet_lookup() {
    curl::ready();
    const std::string url = lookup_url();
    // Only a test address may use plain HTTP; the built-in service must use HTTPS.
    bool test_service = false;
    {
        std::lock_guard lock(lookup_url_lock);
        test_service = test_lookup_url.has_value();
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    // Without a handle the request cannot be made at all, which is shown as the service being
    // unavailable.
    if (!handle) return std::string(lookup_unavailable);
    curl::Body body{body_limit};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The whole request is limited to 5 s. Redirects are not followed, so a redirect reply counts
    // as unexpected. NOSIGNAL keeps libcurl from using signals for its timeout on this non-main
    // thread.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, lookup_limit_ms);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, test_service ? "https,http" : "https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // The checks run in this order. No HTTP status at all, such as when no connection was made,
    // means unavailable. A non-200 status is unexpected. A 200 whose transfer failed or overran
    // the limit is too long. Only then is the body read as an address.
    if (status == 0) {
        ombrafell_stream::logging::debug(log_target, "public address lookup failed",
                                         {ombrafell_stream::logging::field("error", curl_easy_strerror(code))});
        return std::string(lookup_unavailable);
    }
    if (status != 200) return std::string(lookup_unexpected);
    if (code != CURLE_OK || body.over_limit) return std::string(lookup_too_long);
    if (!ombrafell_stream::utf8::valid(body.bytes)) return std::string(lookup_no_ipv4);
    // Surrounding whitespace, such as a trailing newline, is trimmed before parsing. A private
    // address from the service is refused like no address.
    auto ip = net::parse_ipv4(text::trim(body.bytes));
    if (!ip || !is_public_ipv4(*ip)) return std::string(lookup_no_ipv4);
    return *ip;
}

// Called both to start hosting and to update a running host. start(true, true) begins a new
// generation with forwarding trying. start(true, false) while running without direct keeps the run
// and its found address, sets trying and asks for an attempt. start(false, false) while running
// direct turns forwarding off, and the worker closes the mapping.
Status start(bool direct, bool fresh) {
    {
        Locked lock;
        auto& c = CONTROL;
        // A run that was stopped always starts anew, even without fresh.
        const bool new_run = fresh || !c.active;
        if (new_run) {
            ++c.generation;
            reset_results(c);
            c.last_check_request.reset();
            c.lookup = Lookup::checking;
            c.forwarding = Forwarding::off;
            c.check_requested = false;
        }
        c.active = true;
        if ((new_run && fresh) || direct != c.direct) {
            if (direct) {
                c.forwarding = Forwarding::trying;
                // Turning direct on asks for an attempt. For a fresh run that was already direct,
                // start_run's reset of direct_before causes the attempt instead.
                if (!c.direct) c.retry_requested = true;
            } else {
                c.forwarding = Forwarding::off;
            }
            c.direct = direct;
        }
    }
    return ensure_worker();
}

// Bumping the generation makes any worker step still in flight drop its results. The returned
// number is what the worker writes to cleaned_generation once it has closed the mapping.
std::uint64_t stop() {
    Locked lock;
    auto& c = CONTROL;
    ++c.generation;
    c.active = false;
    c.direct = false;
    c.check_requested = false;
    c.retry_requested = false;
    reset_results(c);
    c.lookup = Lookup::idle;
    c.forwarding = Forwarding::off;
    return c.generation;
}

void wait_for_cleanup(std::uint64_t generation) {
    const auto deadline = Clock::now() + cleanup_limit;
    for (;;) {
        {
            Locked lock;
            // Also returns when a new run has begun, since the worker then never records this
            // generation as cleaned.
            if (CONTROL.cleaned_generation >= generation || CONTROL.generation != generation) return;
        }
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(cleanup_poll);
    }
}

NetworkStatus status() {
    Locked lock;
    return status_of(CONTROL);
}

void check_public_ip() {
    Locked lock;
    auto& c = CONTROL;
    if (!c.active) return;
    const auto t = now();
    // Limited to one request per 30 s. Also skipped while an address from the internet service is
    // less than 600 s old; an address found by the router can still be checked against the
    // service.
    if (!older_than(c.last_check_request, request_throttle, t)) return;
    if (c.source == Source::internet_lookup && !older_than(c.detected_at, freshness, t)) return;
    c.last_check_request = t;
    c.lookup = Lookup::checking;
    c.check_requested = true;
}

void retry_forwarding() {
    Locked lock;
    auto& c = CONTROL;
    if (!c.active || !c.direct) return;
    const auto t = now();
    // This 30 s throttle is separate from the one in check_public_ip, and only a direct run can
    // retry.
    if (!older_than(c.last_retry_request, request_throttle, t)) return;
    c.last_retry_request = t;
    c.retry_requested = true;
    c.forwarding = Forwarding::trying;
}

Status prefetch() {
    {
        Locked lock;
        // A prefetch is requested only while no run is active.
        if (!CONTROL.active) CONTROL.prefetch_requested = true;
    }
    return ensure_worker();
}

namespace test_hooks {

// Moves both the worker's now() and the instants that callers store, since both read the same
// offset.
void advance_clock(std::chrono::nanoseconds by) { clock_offset_ns.fetch_add(by.count()); }

void set_lookup_url(std::string url) {
    std::lock_guard lock(lookup_url_lock);
    test_lookup_url = std::move(url);
}

void on_status_change(std::function<void(const NetworkStatus&)> hook) {
    // Takes the plain lock rather than Locked, and records the current status as already heard.
    // The hook therefore first hears the next change, not the present state.
    std::lock_guard lock(CONTROL_LOCK);
    status_hook = std::move(hook);
    reported_status = status_of(CONTROL);
}

bool has_prefetched() {
    Locked lock;
    return CONTROL.prefetched.at.has_value();
}

}  // namespace test_hooks

}  // namespace ombrafell_core::own::network
