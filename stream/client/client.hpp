// The guest's network stack: one UDP socket shared by QUIC and media, its own asynchronous
// run-time, a QUIC endpoint that only connects out, this device's identity and the hosts it
// has paired with ("hosts.json"). On top of it: turning the user's host text into an
// address, connecting with a bounded retry, pairing with a PIN and checking a pairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "stream/client/stream.hpp"
#include "stream/error.hpp"
#include "stream/net/control.hpp"
#include "stream/net/crypto.hpp"
#include "stream/net/endpoint.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/peers.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"

namespace ombrafell_stream::client {

using net::socket::Address;

// The port a host listens on unless the user says otherwise.
inline constexpr std::uint16_t default_port = 47910;

// One connection attempt waits this long for the handshake; a silent host gets two.
inline constexpr std::chrono::seconds connect_wait{6};
inline constexpr int connect_attempts = 2;

// Texts meant for the user.
inline constexpr std::string_view different_version_message =
    "the host runs a different version of Ombrafell; update both devices to the same version";
inline constexpr std::string_view unexpected_answer_message = "unexpected answer from the host";
inline constexpr std::string_view not_paired_message =
    "this device is not paired with that host; pair it with a PIN first";

// Receives each authenticated media datagram: its kind (1 to 5) and its payload. Runs on the
// socket's receive thread.
using MediaHandler = std::function<void(std::uint8_t kind, std::vector<std::uint8_t> payload)>;

// Takes the mutex, waiting if needed, and returns its guard. A holder that ended abnormally
// leaves nothing behind: the mutex is granted and its data used as it stands.
[[nodiscard]] inline std::unique_lock<std::mutex> lock(std::mutex& mutex) { return std::unique_lock(mutex); }

// ---- Host addresses

// A name look-up: the addresses of `host` with `port`, in the resolver's order.
using Lookup = std::function<Result<std::vector<Address>>(const std::string& host, std::uint16_t port)>;

// The system resolver.
Result<std::vector<Address>> system_lookup(const std::string& host, std::uint16_t port);

// The host text the user typed as a socket address:
//   - an IPv4 address with a port, or a bracketed IPv6 address with a port, as it is;
//   - a bare IPv4 or IPv6 address with the default port;
//   - a name whose part after the last colon is a port (0 to 65535, a leading "+" allowed)
//     is looked up as it is, any other text with the default port appended.
// The first address of the look-up is the result. A failed or empty look-up is
// "cannot find {text} on the network", quoting the text as typed.
Result<Address> resolve(std::string_view text);
Result<Address> resolve_with(std::string_view text, const Lookup& lookup);

// ---- Pairing

// What the guest and the host said on the control stream of a pairing connection.
struct PairTalk {
    // Whether the talk reached the PIN exchange. From then on the connection ends with the
    // close reason "paired" whatever the outcome; before it, a failed talk just lets the
    // connection go.
    bool reached_pin_exchange = false;
    // The host's display name when the host allowed the pairing, else why not.
    Result<std::string> host = Error(std::string(unexpected_answer_message));
};

// The talk itself: Hello "pair" with the device name, the host's "pair-ready", the PIN
// exchange and the host's final answer. Runs on the client's run-time.
using PairConversation =
    std::function<asio::awaitable<PairTalk>(net::endpoint::Connection connection, std::string device_name,
                                            std::string pin)>;

// The talk of this build.
asio::awaitable<PairTalk> pair_talk(net::endpoint::Connection connection, std::string device_name, std::string pin);

// ---- The client

// Where the media key of a stream is kept, with the host's address. Empty until a stream is
// requested: a media datagram that arrives before is dropped, and so is one from any address
// but the host's.
struct OpenerSlot {
    std::shared_mutex mutex;
    std::unique_ptr<net::crypto::Opener> opener;
    Address host;
    // The number of the opener installed, one more at each installation (and back to what it
    // was when a request that starts no stream puts the previous opener back), so that a stream
    // that ends removes only its own.
    std::uint64_t installation = 0;
};

class Client {
public:
    // In this order: loads or creates the identity in the data folder, loads "hosts.json",
    // binds the socket (both IP families on one port), starts the run-time with two workers
    // and makes the QUIC endpoint. The first failure is the result; nothing stays running.
    // A null media handler discards every datagram.
    static Result<std::unique_ptr<Client>> create(const std::filesystem::path& data_folder, MediaHandler media);

    // Stops the socket's receive thread (within its read timeout), closes the endpoint and
    // releases the run-time.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens a QUIC connection: up to two attempts of six seconds each. Runs on the client's
    // run-time.
    asio::awaitable<Result<net::endpoint::Connection>> connect(Address address);

    // The public operations below block the calling thread while they run on the client's
    // run-time; never call them from one of its workers.

    // Connects, runs the pairing talk and, when the host allowed it, stores the host in
    // "hosts.json" and returns its display name.
    Result<std::string> pair(const Address& address, std::string_view device_name, std::string_view pin);
    // The same with a given talk.
    Result<std::string> pair_using(const Address& address, std::string_view device_name, std::string_view pin,
                                   PairConversation talk);

    // Connects, reads the host's certificate fingerprint, closes with the reason "checked"
    // and answers whether "hosts.json" (as loaded) lists that fingerprint.
    Result<bool> is_paired(const Address& address);

    // Asks a paired host for a stream. Connects, checks the host's certificate against
    // "hosts.json" before anything is sent, says Hello "stream" with the device name and
    // settings and, once the host accepts, installs the stream's media key and starts the
    // stream's tasks. A refusal is the host's reason as it gave it.
    Result<std::shared_ptr<Stream>> stream(const Address& address, std::string_view device_name,
                                           const net::control::StreamSettings& settings);

    // For a guest that streams from one host for the rest of its life: from now on the
    // client's socket hears only the host of the stream that runs now, so the system drops
    // everyone else's datagrams before they fill the socket's buffer (see
    // SharedSocket::hear_only). The client reaches no other host afterwards. Fails when no
    // stream runs.
    Status hear_only_host();

    net::runtime::Runtime& runtime() { return *runtime_; }
    const std::shared_ptr<net::socket::SharedSocket>& socket() const { return socket_; }
    net::endpoint::Endpoint& endpoint() { return *endpoint_; }
    const net::identity::Identity& identity() const { return identity_; }
    const std::shared_ptr<OpenerSlot>& opener_slot() const { return opener_slot_; }
    // The paired hosts; take `peers_mutex()` with `client::lock` around every use.
    net::peers::Peers& peers() { return peers_; }
    std::mutex& peers_mutex() { return peers_mutex_; }

private:
    Client(net::identity::Identity identity, net::peers::Peers peers)
        : identity_(std::move(identity)), peers_(std::move(peers)) {}

    asio::awaitable<Result<std::string>> pair_async(Address address, std::string device_name, std::string pin,
                                                    PairConversation talk);
    asio::awaitable<Result<bool>> is_paired_async(Address address);
    asio::awaitable<Result<std::shared_ptr<Stream>>> stream_async(Address address, std::string device_name,
                                                                  net::control::StreamSettings settings);

    net::identity::Identity identity_;
    std::mutex peers_mutex_;
    net::peers::Peers peers_;
    std::shared_ptr<OpenerSlot> opener_slot_;
    std::shared_ptr<net::socket::SharedSocket> socket_;
    std::unique_ptr<net::runtime::Runtime> runtime_;
    std::optional<net::endpoint::Endpoint> endpoint_;
};

}  // namespace ombrafell_stream::client
