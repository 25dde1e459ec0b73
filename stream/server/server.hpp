// The host side of `serve`: this device's identity and paired guests, the one UDP socket
// that carries QUIC and the media datagrams, the QUIC endpoint on a small run-time, and the
// state every guest session shares (PIN gate, running stream, per-guest records, fan-out).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/fec.hpp"
#include "stream/net/control.hpp"
#include "stream/net/endpoint.hpp"
#include "stream/net/peers.hpp"
#include "stream/pair_gate.hpp"
#include "stream/rate.hpp"
#include "stream/resolution.hpp"
#include "stream/server/fanout.hpp"
#include "stream/server/input_handler.hpp"
#include "stream/server/media.hpp"
#include "stream/server/status.hpp"
#include "stream/tuning.hpp"

namespace ombrafell_stream::server {

// The refusal a device that asks to stream without being paired gets.
inline constexpr std::string_view not_paired_reason = "This device is not paired with the host. Pair it with a PIN first.";
// The refusal a guest gets when the host user did not allow it.
inline constexpr std::string_view not_allowed_reason = "The host did not allow this device. Ask them for a new PIN.";
// The refusal a guest gets when the host user allowed it but the host could not store it.
inline constexpr std::string_view not_stored_reason =
    "The host allowed this device but could not save the pairing; the host's log says why. Pair again with a new "
    "PIN once that is mended.";
// The reason every connection is closed with when the host ends its streams or stops.
inline constexpr std::string_view stopped_sharing_reason = "the host stopped sharing";

// The parity settings of a tuning's [parity] table.
fec::ParitySettings parity_settings(const tuning::ParityTuning& parity);

// The one shared stream, present while it runs.
struct Running {
    net::control::StreamInfo info;  // as sent to the guest that started it
    tuning::Tuning tuning;          // loaded for this stream
    std::function<void()> stop;     // the media handle's stop
    std::uint32_t ceiling_kbps = 0;
    // Guests that started or joined it and have not left yet.
    std::uint64_t members = 0;
    // Tells this stream apart from the ones before and after it.
    std::uint64_t serial = 0;
};

// The server's shared state, held by the server, its accept loop and every connection
// task. Each field that changes sits behind its own lock; no operation holds two of them
// except the stream start, which holds the running-stream lock while it takes others.
struct Inner {
    Inner(std::string name, std::filesystem::path data_folder, MediaStarter starter,
          std::shared_ptr<InputHandler> input, std::shared_ptr<Fanout> fanout, std::vector<codec::Codec> encodable,
          net::peers::Peers peers, std::optional<std::uint16_t> max_fps, fec::ParityControl parity);

    const std::string name;
    const std::filesystem::path data_folder;
    const MediaStarter starter;
    const std::shared_ptr<InputHandler> input;
    const std::shared_ptr<Fanout> fanout;
    const std::optional<std::uint16_t> max_fps;
    // The run-time's pool for blocking work (stream starts and stops); set before the first
    // connection is accepted.
    asio::any_io_executor blocking;

    std::shared_mutex encodable_mutex;
    std::vector<codec::Codec> encodable;  // the host's preference order

    std::mutex peers_mutex;
    net::peers::Peers peers;  // guests.json

    std::mutex gate_mutex;
    pair_gate::PairGate gate;

    std::timed_mutex running_mutex;
    std::optional<Running> running;
    std::uint64_t last_serial = 0;  // the serial of the latest stream, under the same lock
    // Stops asked for while a start held the running stream; a start that sees the count
    // change while its pipeline started undoes that pipeline.
    std::atomic<std::uint64_t> stop_requests{0};
    // Pipelines taken out of the slot whose stop has not returned yet; a start waits for
    // them before it clears the fan-out's `stopped`.
    std::mutex stopping_mutex;
    std::condition_variable stopping_done;
    std::uint32_t stopping = 0;

    std::mutex rates_mutex;
    std::map<SessionId, rate::RateControl> rates;

    std::mutex resolution_mutex;
    std::optional<resolution::ResolutionControl> resolution;

    std::mutex sessions_mutex;
    std::map<SessionId, SessionStatus> sessions;

    std::mutex streaming_mutex;
    std::uint64_t streaming = 0;

    std::mutex connections_mutex;
    std::vector<net::endpoint::Connection> connections;  // every streaming guest's

    std::mutex parity_mutex;
    fec::ParityControl parity;

    // Every connection whose task still runs, so that the server's end can see their
    // closes go out before the run-time stops.
    std::mutex tasks_mutex;
    std::map<SessionId, net::endpoint::Connection> tasks;
};

// Runs one guest connection to its end. An error ends the task and is logged.
using ConnectionHandler =
    std::function<asio::awaitable<ombrafell_stream::Status>(std::shared_ptr<Inner>, net::endpoint::Connection)>;

// How long a new connection may take to open its control stream and send its first frame.
inline constexpr std::chrono::seconds hello_limit{10};
// How long the PIN proof may take, the "pair-ready" reply included.
inline constexpr std::chrono::seconds proof_limit{15};
// How long the host user has to answer a guest that proved the PIN.
inline constexpr std::chrono::seconds answer_limit{120};
// How long the host waits for the guest to close after the last word.
inline constexpr std::chrono::seconds goodbye_limit{5};

// Everything the host does for one guest connection: identifies the guest by its
// certificate, reads its `Hello`, and runs the pairing path or, for a paired guest, starts or
// joins the stream and runs the guest's session until it leaves. Refusals delivered to the
// guest end with success. A connection whose `Hello` the host takes in (a pairing the PIN
// gate lets begin, or a paired guest's stream) is admitted on the endpoint; until then it
// counts against its address's share of the connections that have not said who they are.
asio::awaitable<ombrafell_stream::Status> handle(std::shared_ptr<Inner> inner, net::endpoint::Connection connection);

// Tells the guest why it is refused ("rejected" {reason}), finishes the sending half and
// waits up to `goodbye_limit` for the guest to close. Fails only when the reply cannot be sent.
asio::awaitable<ombrafell_stream::Status> reject(net::endpoint::Connection connection, net::endpoint::Stream send,
                                                 std::string reason);

// The name a pairing guest is known by: without control characters, its first 40
// characters, then without surrounding white space; "guest" when nothing is left.
std::string guest_name(std::string_view name);

// Waits for the host user's verdict on the guest that proved the PIN, looking every 100 ms
// until `limit` has passed. A guest that closes the connection, or a limit that runs out,
// counts as refused.
asio::awaitable<bool> host_answer(Inner& inner, net::endpoint::Connection connection,
                                  std::chrono::steady_clock::duration limit = answer_limit);

// Stops the running stream, if any: takes it out of its slot, sets the fan-out's `stopped`,
// and waits for the pipeline to end outside the lock (defined with the stream start).
void stop_media(Inner& inner);

class Server {
public:
    // Loads or creates the identity and loads guests.json from the data folder, makes the
    // fan-out, binds the shared socket to 0.0.0.0:port with the fan-out's datagram handler,
    // builds the run-time (2 workers), opens the QUIC endpoint and starts accepting guests,
    // each connection in its own task running `handler`. The first failing step's error is
    // returned as it is.
    static Result<Server> start(std::string name, const std::filesystem::path& data_folder,
                                std::vector<codec::Codec> encodable, MediaStarter starter,
                                std::shared_ptr<InputHandler> input, std::optional<std::uint16_t> max_fps,
                                std::uint16_t port, ConnectionHandler handler = handle);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) = delete;
    Server(const Server&) = delete;
    // Ends every stream, closes the endpoint with `stopped_sharing_reason`, closes the
    // socket, then lets the run-time go (which ends the accept loop and the tasks).
    ~Server();

    // This device's certificate fingerprint, 64 lower-case hex digits.
    const std::string& fingerprint() const;
    // The port the socket is bound to; 0 when it cannot be read.
    std::uint16_t port() const;

    std::vector<net::peers::Peer> guests() const;
    Status status() const;
    pair_gate::PinState offer_pin(const std::string& pin);
    void clear_pin();
    bool answer_guest(bool allow);
    Result<bool> remove_guest(const std::string& fingerprint);
    void end_streams();

    const std::shared_ptr<Inner>& inner() const;

private:
    struct Parts;
    explicit Server(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace ombrafell_stream::server
