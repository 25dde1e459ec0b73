/*
 * Finds a UPnP internet gateway by SSDP multicast search and uses it to forward the app's fixed
 * UDP `port` to this PC. `search_gateway` sends the searches, reads answers, fetches each answer's
 * root description with libcurl and takes the first gateway whose description and control address
 * are both on the host that answered. `Router` turns the port-mapping calls into outcomes: add,
 * remove, external address, and a bounded scan of the router's entries for the rule on `port`.
 * `attempt` runs the gateway search, the local route lookup, the scan and the add in that order,
 * and gives a `Mapping`. `renew` and `Mapping::close` later re-add or remove that rule, but only
 * while the router's rule still matches this PC.
 */
#include "core/own/upnp.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/own/curl.hpp"
#include "core/own/upnp_client.hpp"
#include "core/paths.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::own::upnp {

namespace {

constexpr std::string_view log_target = "ombrafell_core::own::upnp";
// One deadline for the whole search: the waits for answers and every description fetch share it.
constexpr auto search_limit = std::chrono::seconds(3);
// Far more than any gateway's root description.
constexpr std::size_t description_limit = 1 << 20;

namespace logging = ombrafell_stream::logging;
using Clock = std::chrono::steady_clock;

// What the search asks for: gateways, their connection services, and root devices.
constexpr std::string_view search_types[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};

// The LOCATION of an SSDP answer ("HTTP/1.1 200 OK" with headers), when it is an http address.
std::optional<std::string> answer_location(std::string_view answer) {
    // The status line must begin with exactly these 12 characters, so a 404 or an HTTP/2 line is
    // rejected before any header is read.
    if (answer.substr(0, 12) != "HTTP/1.1 200" && answer.substr(0, 12) != "HTTP/1.0 200") return std::nullopt;
    for (std::size_t at = answer.find("\r\n"); at != std::string_view::npos && at + 2 < answer.size();) {
        const std::size_t begin = at + 2;
        std::size_t end = answer.find("\r\n", begin);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(begin, end - begin);
        // The last line may lack its CRLF; setting `at` to npos makes this line the final pass.
        at = end == answer.size() ? std::string_view::npos : end;
        const auto colon = line.find(':');
        // Lines without a colon, such as the blank line that ends the headers, are not headers.
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
        if (name != "LOCATION") continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Only the first LOCATION header counts; if it is not plain http the answer is dropped
        // rather than searched further.
        if (value.substr(0, 7) != "http://") return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// The host part of an "http://host:port/path" address.
std::optional<std::string> url_host(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (!url.empty() && url.front() == '[') return std::nullopt;  // an IPv6 gateway is not expected
    url = url.substr(0, url.find(':'));
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

// Whether the URL's host is the IPv4 address `sender`, written as such.
bool on_host(std::string_view url, const net::Ipv4& sender) {
    const auto host = url_host(url);
    // A host written as a name never parses as an IPv4 address, so such a URL fails the check.
    return host && net::parse_ipv4(*host) == sender;
}

// The root description at `location`, fetched by the deadline; nothing when it does not come
// whole by then.
std::optional<std::string> fetch_description(const std::string& location, Clock::time_point deadline) {
    curl::ready();
    // Milliseconds truncate, so a fetch is refused once less than 1 ms of the shared deadline is
    // left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return std::nullopt;
    curl::Body body{description_limit};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, location.c_str());
    // The timeout covers the whole transfer, so one slow device cannot push the search past its
    // deadline.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so the body always comes from the host that `on_host` checked.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // a device on this network, never through a proxy
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A transfer error, any status other than 200, or a body flagged over `description_limit` all
    // count as no description.
    if (code != CURLE_OK || status != 200 || body.over_limit) {
        logging::debug(log_target, "no root description",
                       {logging::field("location", location), logging::field("error", curl_easy_strerror(code)),
                        logging::field("status", status)});
        return std::nullopt;
    }
    return std::move(body.bytes);
}

// Sends the SSDP searches and takes answers until the first device that is a gateway, or
// until the time limit, which bounds the fetches of the answers' descriptions too. Ends at
// the first gateway rather than at the limit, as a caller waits on it. An answer counts only
// when its description, and the control address the description names, are on the host that
// sent it: any other answer could send this PC's requests anywhere.
std::optional<client::Found> search_gateway() {
    const auto deadline = Clock::now() + search_limit;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const paths::OwnedFd socket(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Binding to port 0 gives the socket a system-chosen port, and the unicast answers come back
    // to it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    // A multicast TTL of 2 keeps the searches within two hops of this PC.
    const unsigned char ttl = 2;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    group.sin_addr.s_addr = htonl(0xEFFFFFFA);  // 239.255.255.250
    bool sent = false;
    // One search goes out per type. It is enough that one datagram was sent whole; the search
    // gives up only if none was.
    for (auto type : search_types) {
        const std::string search = fmt::format(
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n",
            type);
        if (::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
            static_cast<ssize_t>(search.size())) {
            sent = true;
        }
    }
    if (!sent) return std::nullopt;
    // A device that answers several search types with the same LOCATION is fetched only once.
    std::set<std::string> tried;
    char buffer[2048];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // One millisecond is added because `left` was truncated, so `poll` waits until the
        // deadline and not just short of it.
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // Answers longer than the buffer are cut at 2048 bytes. Receive errors and non-IPv4
        // senders are skipped, and the loop goes on until the deadline.
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0 || from.sin_family != AF_INET) continue;
        auto location = answer_location(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!location || !tried.insert(*location).second) continue;
        net::Ipv4 sender{};
        std::memcpy(sender.data(), &from.sin_addr, 4);
        if (!on_host(*location, sender)) {
            logging::debug(log_target, "answer skipped: its description is on another host",
                           {logging::field("location", *location), logging::field("from", net::ip_text(sender))});
            continue;
        }
        const auto description = fetch_description(*location, deadline);
        if (!description) continue;
        // The description is read relative to its own location, so a relative control address in
        // it still resolves to that host.
        auto found = client::gateway_in(*location, *description);
        if (!found) continue;
        // The description names where the requests go (its control address, or its base
        // address): that too must be the host that answered.
        if (!on_host(found->control_url, sender)) {
            logging::debug(log_target, "answer skipped: its control address is on another host",
                           {logging::field("location", *location), logging::field("control", found->control_url),
                            logging::field("from", net::ip_text(sender))});
            continue;
        }
        return found;
    }
}

const std::string& port_text() {
    // Built once, on first use, from the fixed `port`.
    static const std::string text = std::to_string(port);
    return text;
}

client::Found found(const Gateway& g) { return {g.control_url, g.service_type}; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads a decimal number. An error, an empty text, or a value above 32 bits gives 0: "600" gives
// 600 and "abc" gives 0.
std::uint32_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || value > 0xFFFFFFFFul) return 0;
    return static_cast<std::uint32_t>(value);
}

Rule rule_of(const client::RawEntry& e) {
    Rule r;
    r.remote_host = e.remote_host;
    // Port values are clamped, not wrapped: "70000" becomes 65535.
    r.external_port = static_cast<std::uint16_t>(std::min<std::uint32_t>(number(e.external_port), 0xFFFF));
    r.protocol = e.protocol;
    r.internal_port = static_cast<std::uint16_t>(std::min<std::uint32_t>(number(e.internal_port), 0xFFFF));
    r.internal_client = e.internal_client;
    // The enabled flag is true for "1" or "true" in any case; anything else, "yes" included, is
    // false.
    r.enabled = std::strcmp(e.enabled, "1") == 0 || equals_ignoring_case(e.enabled, "true");
    r.description = e.description;
    r.lease = number(e.lease);
    return r;
}

// The local IPv4 address that traffic toward the gateway leaves from, with the connected
// socket that tells it (it sends nothing); the caller keeps the socket while it uses the address.
struct Route {
    paths::OwnedFd socket;
    net::Ipv4 ip{};
};

std::optional<Route> local_address_toward(const Gateway& g) {
    auto host = url_host(g.control_url);
    if (!host) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* target = nullptr;
    // The host is resolved, so the control address may name a host as well as an IPv4 address.
    if (getaddrinfo(host->c_str(), "1900", &hints, &target) != 0 || target == nullptr) return std::nullopt;
    std::optional<Route> out;
    paths::OwnedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() >= 0) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Connecting a UDP socket sends nothing. It only makes the system choose a route, and
        // `getsockname` then gives the local address on that route.
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(socket.get(), target->ai_addr, target->ai_addrlen) == 0 &&
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET) {
            net::Ipv4 ip{};
            std::memcpy(ip.data(), &local.sin_addr, 4);
            out = Route{std::move(socket), ip};
        }
    }
    // `target` is freed on every path after a successful lookup; the socket goes with `out` or is
    // closed here.
    freeaddrinfo(target);
    return out;
}

std::uint64_t random_u64() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        // `getrandom` may fill fewer bytes than asked for, so the loop keeps going until all 8
        // bytes are set, retrying on EINTR.
        ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // On any other error, the value is made from two `random_device` draws placed in the
            // high and low halves.
            std::random_device device;
            return (static_cast<std::uint64_t>(device()) << 32) | device();
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

}  // namespace

AddOutcome add_outcome(int code) {
    // The router's refusals, by UPnP error code; anything else, and any failure on the way,
    // is a plain failure.
    static constexpr std::pair<int, AddOutcome> refusals[] = {
        {0, AddOutcome::added},
        {718, AddOutcome::in_use},                 // ConflictInMappingEntry
        {725, AddOutcome::permanent_leases_only},  // OnlyPermanentLeasesSupported
        {402, AddOutcome::description_too_long},   // Invalid Args
    };
    // A linear lookup in the table: 718 gives `in_use`, and an unlisted code such as 501 gives
    // `failed`.
    for (const auto& [known, outcome] : refusals) {
        if (known == code) return outcome;
    }
    return AddOutcome::failed;
}

Outcome<Gateway> gateway() {
    auto g = search_gateway();
    if (!g) return Failure{std::string(no_router)};
    return Gateway{std::move(g->control_url), std::move(g->service_type)};
}

AddOutcome Router::add(const Endpoint& local, std::uint32_t lease, std::string_view description) const {
    // The lease goes to the router as decimal text, for example 600 as "600".
    const int code = client::add_port_mapping(found(gateway_), port_text(), net::ip_text(local.ip),
                                              std::string(description), std::to_string(lease));
    if (code != 0) {
        ombrafell_stream::logging::debug(log_target, "the router refused the mapping",
                                         {ombrafell_stream::logging::field("code", code)});
    }
    return add_outcome(code);
}

Router::Scan Router::scan() const {
    const auto start = std::chrono::steady_clock::now();
    const auto g = found(gateway_);
    // Entries are asked for by index from 0 until the first UDP rule on `port`. The time limit is
    // checked before each request, so a slow last request can run past it.
    for (unsigned index = 0; index < scan_max_entries; ++index) {
        if (std::chrono::steady_clock::now() - start > scan_time_limit) return {ScanEnd::too_long, std::nullopt};
        client::RawEntry raw;
        const int code = client::generic_entry(g, index, raw);
        // The router's invalid-index answer marks the end of the list; any other nonzero code is
        // an error.
        if (code == client::invalid_array_index) return {ScanEnd::end_of_list, std::nullopt};
        if (code != 0) return {ScanEnd::error_answer, std::nullopt};
        Rule rule = rule_of(raw);
        if (rule.external_port == port && equals_ignoring_case(rule.protocol, "UDP")) {
            return {ScanEnd::found, std::move(rule)};
        }
    }
    return {ScanEnd::too_long, std::nullopt};
}

Outcome<std::optional<Rule>> Router::entry() const {
    auto s = scan();
    switch (s.end) {
    case ScanEnd::found: return std::optional<Rule>(std::move(s.rule));
    case ScanEnd::end_of_list: return std::optional<Rule>();
    case ScanEnd::error_answer: return Failure{std::string(rules_unlisted)};
    // Both a time-out and the entry cap lead here and give `rules_too_long`.
    case ScanEnd::too_long: break;
    }
    return Failure{std::string(rules_too_long)};
}

Outcome<void> Router::remove() const {
    if (client::delete_port_mapping(found(gateway_), port_text()) != 0) return Failure{std::string(cleanup_failed)};
    return {};
}

std::optional<std::string> Router::external_address() const {
    std::string text;
    if (client::external_address(found(gateway_), text) != 0) return std::nullopt;
    return text;
}

bool Mapping::owns(const Rule& rule) const {
    // A rule belongs to this mapping only when it has no remote-host restriction and points to
    // this PC's address and local port.
    if (!rule.remote_host.empty() || rule.internal_port != local.port) return false;
    auto client = net::parse_ip(rule.internal_client);
    if (!client || *client != net::IpAddress{local.ip}) return false;
    // An empty stored description, or one that is a prefix of ours (for instance ours cut short),
    // still counts as ours.
    return rule.description.empty() || std::string_view(description).starts_with(rule.description);
}

Outcome<void> Mapping::close() const {
    auto listed = router.entry();
    // When the rules cannot be listed, the removal is tried anyway. When the rule on the port
    // belongs to someone else, it is left alone.
    if (!listed) return router.remove();
    if (!listed->has_value()) return {};
    if (owns(**listed)) return router.remove();
    return {};
}

// The product name, a dash, and the random number as 16 zero-padded lowercase hex digits.
std::string new_description() { return fmt::format("{}-{:016x}", product, random_u64()); }

Attempt attempt() {
    auto g = gateway();
    if (!g) return std::move(g).error();
    Router router(g.take());
    // The route's socket stays open until the attempt ends.
    const auto route = local_address_toward(router.gateway());
    if (!route) return Failure{std::string(no_route)};
    const Endpoint local{route->ip, port};

    // A scan that fails or runs too long is not fatal: the add below then meets any conflict
    // itself.
    auto scanned = router.scan();
    if (scanned.end == Router::ScanEnd::found) {
        const Rule& rule = *scanned.rule;
        auto client = net::parse_ip(rule.internal_client);
        const bool for_this_pc = rule.remote_host.empty() && rule.internal_port == port && client &&
                                 *client == net::IpAddress{local.ip};
        if (!for_this_pc) return Failure{std::string(other_device)};
        // A rule for this PC made by something else is used as it stands when enabled, and never
        // overwritten.
        if (!std::string_view(rule.description).starts_with(product)) {
            if (rule.enabled) return Existing{};
            return Failure{std::string(disabled_rule)};
        }
        // A rule an earlier run of this app left behind is written over.
    }

    // A lease of 600 seconds is tried first. When the description is too long, the bare product
    // name is used instead; when only permanent leases are allowed, the lease is set to 0. Both
    // retries can happen one after the other.
    std::string description = new_description();
    std::uint32_t lease = 600;
    auto outcome = router.add(local, lease, description);
    if (outcome == AddOutcome::description_too_long) {
        description = std::string(product);
        outcome = router.add(local, lease, description);
    }
    if (outcome == AddOutcome::permanent_leases_only) {
        lease = 0;
        outcome = router.add(local, lease, description);
    }
    // The mapping is built before the switch so that the failure branch can close it.
    Mapping mapping{router, description, local, lease};
    switch (outcome) {
    case AddOutcome::added:
        ombrafell_stream::logging::info(log_target, "router forwards the port",
                                        {ombrafell_stream::logging::field("description", description),
                                         ombrafell_stream::logging::field("lease", lease)});
        return mapping;
    // `in_use` means the router holds a conflicting rule, which is reported as another device
    // owning the port.
    case AddOutcome::in_use: return Failure{std::string(other_device)};
    default:
        (void)mapping.close();  // should the router have made a rule all the same
        return Failure{std::string(refused)};
    }
}

std::optional<std::string> renew(const Mapping& mapping) {
    auto scanned = mapping.router.scan();
    // If the rule on the port no longer matches this mapping, nothing is added. If the scan fails
    // or finds no rule, the same description and lease are added again.
    if (scanned.end == Router::ScanEnd::found && !mapping.owns(*scanned.rule)) return std::string(rule_changed);
    if (mapping.router.add(mapping.local, mapping.lease, mapping.description) != AddOutcome::added) {
        return std::string(renewal_refused);
    }
    return std::nullopt;
}

}  // namespace ombrafell_core::own::upnp
