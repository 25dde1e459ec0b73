/*
 * Plays a UPnP internet gateway for tests. A UDP socket on port 1900 answers SSDP searches with a
 * LOCATION on the router's own HTTP server, which serves a root description and answers SOAP
 * control requests according to a RouterScript. The SSDP thread and the HTTP handler share the
 * script and the request logs under one mutex, so tests can read or change them through update,
 * script and requests while a client runs. Port-mapping actions read and rewrite the script's rule
 * list, so the script is also the router's state. The destructor signals a stop pipe, joins the
 * thread and stops the HTTP server before closing descriptors.
 */
#include "core/tests/netns/support/fake_router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace ombrafell_test {

namespace {

constexpr std::string_view service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string root_description(const RouterScript& script) {
    // The URLBase element appears only when the script sets one; a test sets it to point a
    // relative control path at another host.
    const std::string base = script.url_base.empty() ? "" : "<URLBase>" + script.url_base + "</URLBase>\n";
    // Only the WANIPConnection service, nested two devices deep, takes its control URL from the
    // script, so a client must walk the device tree to reach it.
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
)" + base + R"(<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test router</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555555</UDN>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:11111111-2222-3333-4444-555555555556</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:11111111-2222-3333-4444-555555555557</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>)" + script.control_url + R"(</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
</device>
</root>
)";
}

std::string envelope(std::string_view inner) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>{}</s:Body></s:Envelope>\r\n",
        inner);
}

// Wraps output arguments as <name>value</name> inside <u:ActionResponse> in the WANIPConnection
// namespace; values are inserted without escaping.
HttpResponse soap_ok(const std::string& action, const std::vector<std::pair<std::string, std::string>>& out) {
    std::string args;
    for (const auto& [k, v] : out) args += fmt::format("<{0}>{1}</{0}>", k, v);
    return {200, "text/xml; charset=\"utf-8\"",
            envelope(fmt::format("<u:{0}Response xmlns:u=\"{1}\">{2}</u:{0}Response>", action, service_type, args))};
}

// A refusal is an HTTP 500 SOAP fault that carries the given code in UPnPError's errorCode
// element.
HttpResponse soap_fault(int code) {
    return {500, "text/xml; charset=\"utf-8\"",
            envelope(fmt::format("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                 "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                                 "<errorCode>{}</errorCode><errorDescription>refused</errorDescription>"
                                 "</UPnPError></detail></s:Fault>",
                                 code))};
}

// &amp; is replaced last, so "&amp;lt;" becomes the text "&lt;" rather than "<"; each search
// resumes after the inserted text, so a replacement is never scanned again.
std::string xml_unescape(std::string s) {
    const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// Matches a stored rule whose port and protocol equal the request's NewExternalPort and
// NewProtocol; remote host and client are not compared, and a request missing either argument
// matches nothing.
bool is_udp_47910(const RouterRule& r, const std::map<std::string, std::string>& args) {
    auto port = args.find("NewExternalPort");
    auto proto = args.find("NewProtocol");
    return port != args.end() && proto != args.end() && std::to_string(r.external_port) == port->second &&
           r.protocol == proto->second;
}

}  // namespace

FakeRouter::FakeRouter(RouterScript script) : script_(std::move(script)) {
    // The HTTP server starts first, so its URL exists before any SSDP answer can name it; it
    // listens on the script's address.
    http_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return answer(r); }, script_.http_address);
    ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("fake router: cannot bind the SSDP port");
    }
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        throw std::runtime_error("fake router: cannot join the SSDP group");
    }
    // The stop pipe only wakes the SSDP thread's poll; the thread starts last, once every
    // descriptor it uses is open.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ssdp_ = std::thread([this] { ssdp_loop(); });
}

FakeRouter::~FakeRouter() {
    (void)!::write(stop_pipe_[1], "x", 1);
    ssdp_.join();
    // Stopping the HTTP server here, before members are destroyed, keeps its handler from running
    // against a destroyed script or mutex.
    http_.reset();
    ::close(ssdp_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void FakeRouter::ssdp_loop() {
    char buffer[2048];
    for (;;) {
        pollfd fds[2] = {{ssdp_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // With no timeout, the loop waits only for a search or the stop signal, and the stop pipe
        // is checked before anything is read.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(ssdp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        std::string message(buffer, static_cast<std::size_t>(n));
        if (message.rfind("M-SEARCH", 0) != 0) continue;
        std::string target;
        // Lines are split on CRLF; an ST header, with its first two letters matched in either
        // case, sets the target with leading spaces and tabs dropped, and a later ST line replaces
        // an earlier one.
        for (std::size_t at = 0; at < message.size();) {
            std::size_t end = message.find("\r\n", at);
            if (end == std::string::npos) end = message.size();
            std::string line = message.substr(at, end - at);
            if (line.size() >= 3 && (line[0] == 'S' || line[0] == 's') && (line[1] == 'T' || line[1] == 't') &&
                line[2] == ':') {
                target = line.substr(line.find_first_not_of(" \t", 3) == std::string::npos
                                         ? line.size()
                                         : line.find_first_not_of(" \t", 3));
            }
            // end + 2 skips the CRLF; after a last line without one it passes the end and stops
            // the loop.
            at = end + 2;
        }
        if (target.empty()) continue;
        // Only searches for everything, root devices, gateways or WANIPConnection:1 are answered;
        // other targets get no reply.
        const bool ours = target == "ssdp:all" || target == "upnp:rootdevice" ||
                          target.find("InternetGatewayDevice") != std::string::npos ||
                          target.find("WANIPConnection:1") != std::string::npos;
        if (!ours) continue;
        const auto delay = script().answer_delay;
        if (delay.count() > 0) {
            // The answer delay waits on the stop pipe, so the destructor need not sit it out; a
            // stop during the delay ends the thread without answering.
            pollfd stop{stop_pipe_[0], POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(delay.count())) != 0) return;
        }
        // The answer echoes the searched target in ST and USN, points LOCATION at this router's
        // description, and goes straight back to the searching socket.
        std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\n"
            "USN: uuid:11111111-2222-3333-4444-555555555555::{0}\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.1 Test/1.0\r\n"
            "LOCATION: {1}\r\n\r\n",
            target, http_->url("/rootDesc.xml"));
        ::sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

HttpResponse FakeRouter::answer(const HttpRequest& request) {
    if (request.method == "GET") {
        // Only GET /rootDesc.xml is served; each fetch is timestamped for description_requests,
        // and the response carries the script's description delay.
        if (request.path != "/rootDesc.xml") return {404, "text/plain", "not found"};
        std::lock_guard lock(mutex_);
        description_log_.push_back(std::chrono::steady_clock::now());
        HttpResponse description{200, "text/xml", root_description(script_)};
        description.delay = script_.description_delay;
        return description;
    }
    std::string action;
    // The action is the SOAPAction header with its quotes dropped, taken after '#'; without a '#',
    // find gives npos and the +1 keeps the whole value.
    if (auto it = request.headers.find("soapaction"); it != request.headers.end()) {
        std::string value = it->second;
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        action = value.substr(value.find('#') + 1);
    }
    // The observer is copied under the lock and called outside it, so it can call the router's
    // locked methods without deadlocking.
    std::function<void(const std::string&)> watch;
    {
        std::lock_guard lock(mutex_);
        watch = watch_;
    }
    if (watch) watch(action);
    std::map<std::string, std::string> args;
    // <NewName>value</NewName> or <NewName/>.
    const std::string& body = request.body;
    // Example: <NewProtocol>UDP</NewProtocol> gives args["NewProtocol"] = "UDP"; an element name
    // ends at a space, '/' or '>'.
    for (std::size_t at = body.find("<New"); at != std::string::npos; at = body.find("<New", at + 1)) {
        std::size_t name_end = body.find_first_of(" />", at + 1);
        if (name_end == std::string::npos) break;
        std::string name = body.substr(at + 1, name_end - at - 1);
        std::size_t close = body.find('>', at);
        if (close == std::string::npos) break;
        // A '/' just before '>' marks a self-closing element, which is stored as an empty value.
        if (body[close - 1] == '/') {
            args[name] = "";
            continue;
        }
        std::size_t value_end = body.find("</" + name + ">", close);
        // With no matching close tag, the element is skipped and the scan goes on from the next
        // "<New".
        if (value_end == std::string::npos) continue;
        args[name] = xml_unescape(body.substr(close + 1, value_end - close - 1));
    }

    std::lock_guard lock(mutex_);
    // The request is logged before any refusal is chosen, so refused actions still appear in
    // requests().
    log_.push_back({action, args, std::chrono::steady_clock::now()});
    auto& s = script_;
    HttpResponse response = [&]() -> HttpResponse {
        // A scripted refusal overrides every action, including ones the router would otherwise
        // answer.
        if (auto it = s.refuse.find(action); it != s.refuse.end()) return soap_fault(it->second);
        if (action == "GetStatusInfo") {
            return soap_ok(action, {{"NewConnectionStatus", s.connected ? "Connected" : "Disconnected"},
                                    {"NewLastConnectionError", "ERROR_NONE"},
                                    {"NewUptime", "1000"}});
        }
        if (action == "GetExternalIPAddress") return soap_ok(action, {{"NewExternalIPAddress", s.external_ip}});
        if (action == "GetGenericPortMappingEntry") {
            std::size_t index = std::stoul(args["NewPortMappingIndex"]);
            // An index at or past the rule count gives fault 713, so a client walking up from
            // index 0 meets it right after the last rule.
            if (index >= s.rules.size()) return soap_fault(713);
            const auto& r = s.rules[index];
            return soap_ok(action, {{"NewRemoteHost", r.remote_host},
                                    {"NewExternalPort", std::to_string(r.external_port)},
                                    {"NewProtocol", r.protocol},
                                    {"NewInternalPort", std::to_string(r.internal_port)},
                                    {"NewInternalClient", r.internal_client},
                                    {"NewEnabled", r.enabled ? "1" : "0"},
                                    {"NewPortMappingDescription", r.description},
                                    {"NewLeaseDuration", std::to_string(r.lease)}});
        }
        if (action == "AddPortMapping") {
            RouterRule rule;
            rule.remote_host = args["NewRemoteHost"];
            rule.external_port = static_cast<std::uint16_t>(std::stoul(args["NewExternalPort"]));
            rule.protocol = args["NewProtocol"];
            rule.internal_port = static_cast<std::uint16_t>(std::stoul(args["NewInternalPort"]));
            rule.internal_client = args["NewInternalClient"];
            rule.enabled = args["NewEnabled"] != "0";
            rule.description = args["NewPortMappingDescription"];
            rule.lease = static_cast<std::uint32_t>(std::stoul(args["NewLeaseDuration"]));
            // Limits are checked in this order: a description over description_limit gives 402
            // before a non-zero lease gives 725, which is why the suite sees the short description
            // tried with 600 before 0.
            if (s.description_limit != 0 && rule.description.size() > s.description_limit) return soap_fault(402);
            if (s.permanent_leases_only && rule.lease != 0) return soap_fault(725);
            // With a stored length of 10, a 26-character fresh description is kept as
            // "Ombrafell-", while the request log keeps the full text.
            if (s.stored_description_length != 0) rule.description.resize(
                std::min(rule.description.size(), s.stored_description_length));
            auto same = std::find_if(s.rules.begin(), s.rules.end(),
                                     [&](const RouterRule& r) { return is_udp_47910(r, args); });
            // An existing rule for the same port and protocol is replaced only when the client
            // matches; another client's rule gives 718, which the suite's RefusedAsInUse case
            // expects to be reported as forwarding to another device.
            if (same != s.rules.end()) {
                if (same->internal_client != rule.internal_client) return soap_fault(718);
                *same = rule;
            } else {
                s.rules.push_back(rule);
            }
            return soap_ok(action, {});
        }
        if (action == "DeletePortMapping") {
            auto same = std::find_if(s.rules.begin(), s.rules.end(),
                                     [&](const RouterRule& r) { return is_udp_47910(r, args); });
            // Deleting a rule that is not there gives 714.
            if (same == s.rules.end()) return soap_fault(714);
            s.rules.erase(same);
            return soap_ok(action, {});
        }
        // Any other action gives 401.
        return soap_fault(401);
    }();
    // Scripted delays and hangs are attached after the answer is chosen, so they apply to faults
    // as well.
    if (auto it = s.delay.find(action); it != s.delay.end()) response.delay = it->second;
    if (s.hang.count(action) != 0) response.hang = true;
    return response;
}

// change runs under the router's mutex, so it must not call back into the router's locked methods.
void FakeRouter::update(const std::function<void(RouterScript&)>& change) {
    std::lock_guard lock(mutex_);
    change(script_);
}

// Returns a copy, so the test sees a snapshot taken under the lock.
RouterScript FakeRouter::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}

std::vector<RouterRequest> FakeRouter::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Keeps the log's order and keeps only requests for the named action.
std::vector<RouterRequest> FakeRouter::requests(const std::string& action) const {
    std::lock_guard lock(mutex_);
    std::vector<RouterRequest> out;
    for (const auto& r : log_) {
        if (r.action == action) out.push_back(r);
    }
    return out;
}

void FakeRouter::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Lists only the three mapping-related actions, in the order they were received.
std::vector<std::string> FakeRouter::mapping_actions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : log_) {
        if (r.action == "AddPortMapping" || r.action == "DeletePortMapping" ||
            r.action == "GetGenericPortMappingEntry") {
            out.push_back(r.action);
        }
    }
    return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeRouter::description_requests() const {
    std::lock_guard lock(mutex_);
    return description_log_;
}

// Replaces any earlier observer, which is then called with the action of each later SOAP request
// before that request is logged.
void FakeRouter::observe(std::function<void(const std::string& action)> watch) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

}  // namespace ombrafell_test
