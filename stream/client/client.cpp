#include "stream/client/client.hpp"

#include <charconv>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>

#include "stream/log.hpp"
#include "stream/net/control.hpp"
#include "stream/net/framing.hpp"
#include "stream/net/pairing.hpp"
#include "stream/net/tls.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::client {
namespace {

using net::endpoint::Connection;
using net::socket::address_text;

constexpr const char* target = "ombrafell_stream::client";

// TLS alert 120 (no_application_protocol) in QUIC's CRYPTO_ERROR range: the host speaks
// another protocol version.
constexpr int other_version_code = 0x100 + 120;

// How long a closing client waits for its connections to finish their goodbyes.
constexpr auto goodbye_limit = std::chrono::seconds(1);

// A decimal port, 0 to 65535; a leading "+" is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
    if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return ip;
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<Address> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1), false);
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::error_code ec;
        auto v6 = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
        return Address(v6, *port);
    }
    std::error_code ec;
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return Address(v4, *port);
}

Error not_found(std::string_view text) { return Error("cannot find " + std::string(text) + " on the network"); }

// Whether a connection error says the host closed the handshake for another protocol version.
bool other_version(const Error& error) {
    const auto& cause = error.cause();
    return cause && cause->category() == net::endpoint::transport_error_category() &&
           cause->value() == other_version_code;
}

// Runs a coroutine on the run-time and waits for its result.
template <class T>
T block_on(net::runtime::Runtime& runtime, asio::awaitable<T> work) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(
        runtime.executor(),
        [](asio::awaitable<T> work, std::promise<T> done) -> asio::awaitable<void> {
            try {
                done.set_value(co_await std::move(work));
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        }(std::move(work), std::move(done)),
        asio::detached);
    return result.get();
}

}  // namespace

// ---- Host addresses

Result<std::vector<Address>> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rv != 0) return Error(::gai_strerror(rv));
    std::vector<Address> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Address address;
        if (a->ai_addrlen > address.capacity()) continue;
        std::memcpy(address.data(), a->ai_addr, a->ai_addrlen);
        address.resize(a->ai_addrlen);
        out.push_back(address);
    }
    ::freeaddrinfo(list);
    return out;
}

Result<Address> resolve(std::string_view text) { return resolve_with(text, system_lookup); }

Result<Address> resolve_with(std::string_view text, const Lookup& lookup) {
    if (auto address = parse_socket_address(text)) return *address;
    if (auto ip = parse_ip(text)) return Address(*ip, default_port);

    // A name, with a port of its own or the default one.
    std::string_view host = text;
    std::uint16_t port = default_port;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (auto own = parse_port(text.substr(colon + 1), true)) {
            host = text.substr(0, colon);
            port = *own;
        }
    }
    // An empty name or one with a NUL byte names nothing.
    if (host.empty() || host.find('\0') != std::string_view::npos) return not_found(text);
    auto found = lookup(std::string(host), port);
    if (!found || found->empty()) return not_found(text);
    return found->front();
}

// ---- Pairing

asio::awaitable<PairTalk> pair_talk(Connection connection, std::string device_name, std::string pin) {
    using net::control::Reply;
    auto unexpected = [] { return Error(std::string(unexpected_answer_message)); };

    auto stream = co_await connection.open_bi();
    if (!stream) co_return PairTalk{false, std::move(stream).error()};
    net::control::Hello hello{net::control::Hello::Pair{std::move(device_name)}};
    if (auto sent = co_await net::control::send(*stream, std::move(hello)); !sent) {
        co_return PairTalk{false, std::move(sent).error()};
    }

    auto first = co_await net::control::receive<Reply>(*stream);
    if (!first) co_return PairTalk{false, std::move(first).error()};
    std::string host;
    if (auto* ready = std::get_if<Reply::PairReady>(&first->value)) {
        host = ready->host;
    } else if (auto* rejected = std::get_if<Reply::Rejected>(&first->value)) {
        co_return PairTalk{false, Error(rejected->reason)};
    } else {
        co_return PairTalk{false, unexpected()};
    }

    if (auto proved = co_await net::pairing::pair(connection, *stream, *stream, std::move(pin), true); !proved) {
        co_return PairTalk{true, std::move(proved).error()};
    }

    // The host's user decides now; the host applies its own limit to that wait.
    auto answer = co_await net::control::receive<Reply>(*stream);
    if (!answer) co_return PairTalk{true, std::move(answer).error()};
    if (std::holds_alternative<Reply::PairAllowed>(answer->value)) co_return PairTalk{true, std::move(host)};
    if (auto* rejected = std::get_if<Reply::Rejected>(&answer->value)) co_return PairTalk{true, Error(rejected->reason)};
    co_return PairTalk{true, unexpected()};
}

// ---- The client

Result<std::unique_ptr<Client>> Client::create(const std::filesystem::path& data_folder, MediaHandler media) {
    auto identity = OMB_TRY(net::identity::Identity::load_or_create(data_folder));
    auto peers = OMB_TRY(net::peers::Peers::load(data_folder / "hosts.json"));
    std::unique_ptr<Client> client(new Client(std::move(identity), std::move(peers)));
    client->opener_slot_ = std::make_shared<OpenerSlot>();

    auto on_datagram = [slot = client->opener_slot_, media = std::move(media)](
                           std::span<const std::uint8_t> datagram, const Address& from) {
        std::shared_lock guard(slot->mutex);
        // Only the host sends media: anything else costs no more than this look.
        if (!slot->opener || from != slot->host) return;
        auto opened = slot->opener->open(datagram);
        if (!opened || !media) return;
        media(static_cast<std::uint8_t>(opened->kind), std::move(opened->payload));
    };
    // One socket for hosts of both families; a system without IPv6 gets an IPv4 one.
    auto socket = net::socket::SharedSocket::bind(Address(asio::ip::udp::v6(), 0), on_datagram);
    if (!socket) {
        logging::debug(target, "no IPv6 socket, using IPv4 only",
                       {logging::field("error", socket.error().to_string())});
        socket = net::socket::SharedSocket::bind(Address(asio::ip::udp::v4(), 0), on_datagram);
    }
    if (!socket) return std::move(socket).error();
    client->socket_ = socket.take();

    try {
        client->runtime_ = std::make_unique<net::runtime::Runtime>(2);
    } catch (const std::system_error& e) {
        return Error::from_code(e.code()).context("starting the network threads");
    }
    auto endpoint = net::endpoint::endpoint(client->runtime_->executor(), client->socket_, client->identity_, false);
    if (!endpoint) return std::move(endpoint).error();
    client->endpoint_.emplace(endpoint.take());
    return client;
}

Client::~Client() {
    // Nothing is heard from here on, so a closing connection has nothing to wait for once its
    // close has gone out.
    if (socket_) socket_->close();
    if (endpoint_) {
        endpoint_->close(0, "");
        const auto start = std::chrono::steady_clock::now();
        while (endpoint_->stats().open_connections > 0 && std::chrono::steady_clock::now() - start < goodbye_limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        endpoint_.reset();
    }
    runtime_.reset();
    socket_.reset();
}

asio::awaitable<Result<Connection>> Client::connect(Address address) {
    using namespace asio::experimental::awaitable_operators;
    for (int attempt = 1; attempt <= connect_attempts; ++attempt) {
        asio::steady_timer timer(co_await asio::this_coro::executor, connect_wait);
        auto outcome = co_await (endpoint_->connect(address) ||
                                 timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            logging::info(target, "no answer from the host yet",
                          {logging::field("addr", address_text(address)), logging::field("attempt", attempt)});
            continue;
        }
        auto connected = std::get<0>(std::move(outcome));
        if (connected) co_return std::move(connected);
        if (other_version(connected.error())) co_return Error(std::string(different_version_message));
        co_return std::move(connected).error().context("connecting to the host");
    }
    co_return Error("no answer from " + address_text(address) + ": is the host sharing, and is the address right?");
}

Result<std::string> Client::pair(const Address& address, std::string_view device_name, std::string_view pin) {
    return pair_using(address, device_name, pin, pair_talk);
}

Result<std::string> Client::pair_using(const Address& address, std::string_view device_name, std::string_view pin,
                                       PairConversation talk) {
    return block_on(*runtime_, pair_async(address, std::string(device_name), std::string(pin), std::move(talk)));
}

asio::awaitable<Result<std::string>> Client::pair_async(Address address, std::string device_name, std::string pin,
                                                        PairConversation talk) {
    auto connection = co_await connect(address);
    if (!connection) co_return std::move(connection).error();
    PairTalk said = co_await talk(*connection, std::move(device_name), std::move(pin));
    // Before the PIN exchange a failure just lets the connection go (code 0, no reason).
    if (!said.host && !said.reached_pin_exchange) co_return std::move(said.host).error();

    auto fingerprint = net::tls::peer_fingerprint(*connection);
    if (!fingerprint) co_return std::move(fingerprint).error();
    connection->close(0, "paired");
    co_await connection->async_wait_closed(asio::use_awaitable);
    if (!said.host) co_return std::move(said.host).error();

    // The host's name is kept and shown without the control characters it may carry.
    std::string host = utf8::without_controls(*said.host);
    {
        auto guard = lock(peers_mutex_);
        if (auto stored = peers_.add(host, *fingerprint); !stored) co_return std::move(stored).error();
    }
    co_return host;
}

Result<bool> Client::is_paired(const Address& address) { return block_on(*runtime_, is_paired_async(address)); }

asio::awaitable<Result<bool>> Client::is_paired_async(Address address) {
    auto connection = co_await connect(address);
    if (!connection) co_return std::move(connection).error();
    auto fingerprint = net::tls::peer_fingerprint(*connection);
    if (!fingerprint) co_return std::move(fingerprint).error();
    connection->close(0, "checked");
    co_await connection->async_wait_closed(asio::use_awaitable);
    auto guard = lock(peers_mutex_);
    co_return peers_.find(*fingerprint).has_value();
}

// ---- Streams

Status Client::hear_only_host() {
    Address host;
    {
        std::shared_lock guard(opener_slot_->mutex);
        if (!opener_slot_->opener) return Error("no stream is running");
        host = opener_slot_->host;
    }
    return socket_->hear_only(host);
}

Result<std::shared_ptr<Stream>> Client::stream(const Address& address, std::string_view device_name,
                                               const net::control::StreamSettings& settings) {
    return block_on(*runtime_, stream_async(address, std::string(device_name), settings));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Client::stream_async(Address address, std::string device_name,
                                                                      net::control::StreamSettings settings) {
    using net::control::Reply;
    // Every failure below lets the connection go: code 0, no reason.
    auto connection = co_await connect(address);
    if (!connection) co_return std::move(connection).error();

    // Nothing goes to a host this device has not paired with.
    auto fingerprint = net::tls::peer_fingerprint(*connection);
    if (!fingerprint) co_return std::move(fingerprint).error();
    {
        auto guard = lock(peers_mutex_);
        if (!peers_.find(*fingerprint)) co_return Error(std::string(not_paired_message));
    }

    // The host's media reaches the media handler from the request on: the host sends as soon as
    // it has answered (the key frame a joining guest starts on), and a datagram that came while
    // the answer was still being read would be dropped. A stream that does not start puts back
    // what the slot held before (the opener of a stream this client already runs).
    auto keys = net::crypto::MediaKeys::export_keys(*connection);
    if (!keys) co_return std::move(keys).error();
    struct Installed {
        std::shared_ptr<OpenerSlot> slot;
        std::uint64_t number = 0;
        bool kept = false;
        // What the slot held before this request.
        std::unique_ptr<net::crypto::Opener> opener;
        Address host;
        std::uint64_t installation = 0;
        ~Installed() {
            if (kept) return;
            std::unique_lock guard(slot->mutex);
            if (slot->installation != number) return;  // a later request installed its own
            slot->opener = std::move(opener);
            slot->host = host;
            slot->installation = installation;
        }
    } installed{opener_slot_};
    {
        std::unique_lock guard(opener_slot_->mutex);
        installed.opener = std::exchange(opener_slot_->opener, std::make_unique<net::crypto::Opener>(keys->to_guest));
        installed.host = std::exchange(opener_slot_->host,
                                       // The socket reports IPv4 peers under their plain addresses.
                                       net::socket::unmapped(connection->remote_address()));
        installed.installation = opener_slot_->installation;
        installed.number = ++opener_slot_->installation;
    }

    auto control = co_await connection->open_bi();
    if (!control) co_return std::move(control).error();
    net::control::Hello hello{net::control::Hello::Stream{std::move(device_name), std::move(settings)}};
    if (auto sent = co_await net::control::send(*control, std::move(hello)); !sent) co_return std::move(sent).error();

    // The host may start its encoder before it answers: no limit of our own here.
    auto reply = co_await net::control::receive<Reply>(*control);
    if (!reply) co_return std::move(reply).error();
    if (auto* rejected = std::get_if<Reply::Rejected>(&reply->value)) co_return Error(rejected->reason);
    auto* accepted = std::get_if<Reply::Accepted>(&reply->value);
    if (accepted == nullptr) co_return Error(std::string(unexpected_answer_message));

    Stream::Parts parts{accepted->info, address, *connection,  std::move(*control),
                        keys->to_host,  socket_, opener_slot_, installed.number};
    installed.kept = true;
    co_return Stream::start(runtime_->context(), std::move(parts));
}

}  // namespace ombrafell_stream::client
