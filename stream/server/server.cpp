/*
 * Builds and tears down the host server. Server::start loads the identity and paired guests and
 * makes the fan-out. It binds the one socket, whose datagram handler feeds the fan-out, then
 * builds the run-time and QUIC endpoint and creates the shared Inner. Finally it spawns an accept
 * loop that runs each connection's handler as its own coroutine on its own strand. TaskEntry keeps
 * every running connection in Inner's task table, so Parts' destructor can wait within one shared
 * deadline for closes to go out, for the receive thread to drop its handler, and for tasks and the
 * accept loop to finish. The run-time is released last. Most remaining Server methods forward to
 * Inner under the matching lock.
 */
#include "stream/server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "stream/log.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"
#include "stream/net/tls.hpp"
#include "stream/server/rates.hpp"

namespace ombrafell_stream::server {

namespace {

constexpr const char* target = "ombrafell_stream::server";

using net::endpoint::Connection;
using net::endpoint::Endpoint;

// How long the server's end waits, all steps together, for connections to be closed, the
// receive thread to let go of its handler and the tasks to finish, before it lets the
// run-time go regardless.
constexpr auto shutdown_patience = std::chrono::milliseconds(700);
// Threads for the stream's starts and stops, which wait on the media pipeline.
constexpr unsigned blocking_threads = 4;

// Keeps a connection in the task table while its task runs.
class TaskEntry {
public:
    // Keyed by connection id; a repeated id replaces the stored connection.
    TaskEntry(std::shared_ptr<Inner> inner, const Connection& connection)
        : inner_(std::move(inner)), id_(connection.id()) {
        auto guard = lock(inner_->tasks_mutex);
        inner_->tasks.insert_or_assign(id_, connection);
    }
    // Runs when the coroutine frame goes, whether the handler returned or the frame was destroyed
    // with the run-time.
    ~TaskEntry() {
        auto guard = lock(inner_->tasks_mutex);
        inner_->tasks.erase(id_);
    }
    TaskEntry(const TaskEntry&) = delete;
    TaskEntry& operator=(const TaskEntry&) = delete;

private:
    std::shared_ptr<Inner> inner_;
    SessionId id_;
};

asio::awaitable<void> connection_task(std::shared_ptr<Inner> inner, Connection connection,
                                      ConnectionHandler handler) {
    // Made before the handler runs, so the connection is visible to the shutdown wait for the
    // whole task.
    TaskEntry entry(inner, connection);
    auto result = co_await handler(inner, connection);
    // A failed handler is only logged; the task ends either way.
    if (!result) {
        logging::info(target, "guest connection ended", {logging::field("error", result.error().to_string())});
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Inner> inner, std::shared_ptr<Endpoint> endpoint,
                                  ConnectionHandler handler, std::shared_ptr<std::atomic<bool>> done) {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto incoming = co_await endpoint->accept();
        // The first failed accept ends the loop for good.
        if (!incoming) break;
        auto connection = incoming.take();
        // Each connection runs on its own strand: values from other threads reach its task
        // by being posted there.
        asio::co_spawn(asio::make_strand(executor), connection_task(inner, std::move(connection), handler),
                       asio::detached);
    }
    // This release store pairs with the acquire load in the Parts destructor, which waits for this
    // flag together with an empty task table.
    done->store(true, std::memory_order_release);
}

// The connections that are still open, from the task table and the streaming list.
std::vector<Connection> open_connections(Inner& inner) {
    // A streaming connection can appear twice, once from each source. The shutdown check only
    // reads is_closed, so duplicates are harmless.
    std::vector<Connection> out;
    {
        auto guard = lock(inner.tasks_mutex);
        for (const auto& [id, c] : inner.tasks) out.push_back(c);
    }
    {
        auto guard = lock(inner.connections_mutex);
        out.insert(out.end(), inner.connections.begin(), inner.connections.end());
    }
    return out;
}

// Polls every 2 ms. Once the deadline has passed it returns at once, so later waits take no extra
// time.
template <class Done>
void wait_until(Done done, Clock::time_point deadline) {
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

// The aggregate is filled by position, so this order must follow ParitySettings' field order.
fec::ParitySettings parity_settings(const tuning::ParityTuning& p) {
    return fec::ParitySettings{p.start_percent, p.min_percent, p.max_percent, p.step_up, p.step_down, p.clean_ms};
}

// The blocking executor is not set here; start sets it before the accept loop begins.
Inner::Inner(std::string name, std::filesystem::path data_folder, MediaStarter starter,
             std::shared_ptr<InputHandler> input, std::shared_ptr<Fanout> fanout, std::vector<codec::Codec> encodable,
             net::peers::Peers peers, std::optional<std::uint16_t> max_fps, fec::ParityControl parity)
    : name(std::move(name)),
      data_folder(std::move(data_folder)),
      starter(std::move(starter)),
      input(std::move(input)),
      fanout(std::move(fanout)),
      max_fps(max_fps),
      encodable(std::move(encodable)),
      peers(std::move(peers)),
      parity(std::move(parity)) {}

// ---- Server

struct Server::Parts {
    // Declared first, so it goes last: letting it go ends the accept loop and the tasks.
    std::unique_ptr<net::runtime::Runtime> runtime;
    std::shared_ptr<Inner> inner;
    std::shared_ptr<net::socket::SharedSocket> socket;
    std::shared_ptr<Endpoint> endpoint;
    std::string fingerprint;
    // Expires when the socket's receive thread has let go of the datagram handler.
    std::weak_ptr<void> handler_alive;
    // Shared with the accept loop, which sets it after its loop ends.
    std::shared_ptr<std::atomic<bool>> accept_done;

    // All waits share one deadline. If the connection closes take 500 ms, the later waits have
    // only the remaining 200 ms.
    ~Parts() {
        const auto deadline = Clock::now() + shutdown_patience;
        // Streams end first, so guests get the stop reason and the pipeline is stopped before the
        // endpoint closes.
        if (inner) end_streams_of(*inner);
        if (endpoint) endpoint->close(0, stopped_sharing_reason);
        if (inner) {
            // The closes are carried out on the connections' strands: let them go out.
            auto open = open_connections(*inner);
            const auto all_closed = [&] {
                return std::all_of(open.begin(), open.end(), [](const Connection& c) { return c.is_closed(); });
            };
            wait_until(all_closed, deadline);
        }
        // Closed only after the connection closes had their time, since those go out through this
        // socket.
        if (socket) socket->close();
        // start dropped its own copy of the token right after binding, so only the handler's
        // captured copy keeps it alive.
        wait_until([&] { return handler_alive.expired(); }, deadline);
        if (inner && accept_done) {
            wait_until(
                [&] {
                    auto guard = lock(inner->tasks_mutex);
                    return inner->tasks.empty() && accept_done->load(std::memory_order_acquire);
                },
                deadline);
        }
        // Everything that holds the run-time's strands goes before the run-time.
        endpoint.reset();
        inner.reset();
        socket.reset();
        runtime.reset();
    }

    // The list is swapped out under the lock and closed outside it. A second call finds the list
    // empty but still calls stop_media.
    static void end_streams_of(Inner& inner) {
        std::vector<Connection> taken;
        {
            auto guard = lock(inner.connections_mutex);
            taken.swap(inner.connections);
        }
        for (auto& c : taken) c.close(0, stopped_sharing_reason);
        stop_media(inner);
    }
};

Server::Server(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Server::Server(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::start(std::string name, const std::filesystem::path& data_folder,
                             std::vector<codec::Codec> encodable, MediaStarter starter,
                             std::shared_ptr<InputHandler> input, std::optional<std::uint16_t> max_fps,
                             std::uint16_t port, ConnectionHandler handler) {
    // Each OMB_TRY returns the step's error at once, before anything later is built.
    auto identity = OMB_TRY(net::identity::Identity::load_or_create(data_folder));
    auto peers = OMB_TRY(net::peers::Peers::load(data_folder / "guests.json"));

    const auto shipped = tuning::Tuning::defaults();
    auto fanout = std::make_shared<Fanout>(Clock::now(), shipped.parity.start_percent);

    auto parts = std::make_unique<Parts>();
    // A token captured by the datagram handler; handler_alive watches it to learn when the handler
    // has been released.
    auto alive = std::make_shared<int>(0);
    parts->handler_alive = alive;
    const net::socket::Address any(asio::ip::address_v4::any(), port);
    parts->socket = OMB_TRY(net::socket::SharedSocket::bind(
        any, [fanout, alive](std::span<const std::uint8_t> datagram, const net::socket::Address& from) {
            fanout->receive(datagram, from);
        }));
    alive.reset();
    // Set after binding because the fan-out exists before the socket does, and the socket's
    // handler already holds the fan-out.
    fanout->set_socket(parts->socket);

    try {
        // The run-time reports failure by throwing, which is turned into an error result here.
        parts->runtime = std::make_unique<net::runtime::Runtime>(2, blocking_threads);
    } catch (const std::system_error& e) {
        return Error::from_code(e.code()).context("starting the asynchronous run-time");
    }
    parts->endpoint = std::make_shared<Endpoint>(
        OMB_TRY(net::endpoint::endpoint(parts->runtime->executor(), parts->socket, identity, true)));

    fec::ParityControl parity(parity_settings(shipped.parity));
    parts->inner = std::make_shared<Inner>(std::move(name), data_folder, std::move(starter), std::move(input), fanout,
                                           std::move(encodable), std::move(peers), max_fps, std::move(parity));
    // Set before the accept loop is spawned, as Inner requires it to be set before any connection
    // is accepted.
    parts->inner->blocking = parts->runtime->blocking_executor();

    // Created before the spawn, so the loop and the destructor share the same flag from the start.
    parts->accept_done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(parts->runtime->executor(),
                   accept_loop(parts->inner, parts->endpoint, std::move(handler), parts->accept_done), asio::detached);

    parts->fingerprint = identity.fingerprint.to_string();
    return Server(std::move(parts));
}

const std::string& Server::fingerprint() const { return parts_->fingerprint; }

std::uint16_t Server::port() const {
    auto local = parts_->socket->local_addr();
    // Falls back to 0 when the socket cannot report its local address.
    return local ? local->port() : 0;
}

std::vector<net::peers::Peer> Server::guests() const {
    auto& inner = *parts_->inner;
    auto guard = lock(inner.peers_mutex);
    return inner.peers.list();
}

Status Server::status() const { return assemble_status(*parts_->inner); }

pair_gate::PinState Server::offer_pin(const std::string& pin) {
    auto& inner = *parts_->inner;
    auto guard = lock(inner.gate_mutex);
    // Times the offer with the pair gate's own clock.
    return inner.gate.offer(pin, pair_gate::Clock::now());
}

void Server::clear_pin() {
    auto& inner = *parts_->inner;
    auto guard = lock(inner.gate_mutex);
    inner.gate.clear();
}

bool Server::answer_guest(bool allow) {
    auto& inner = *parts_->inner;
    auto guard = lock(inner.gate_mutex);
    return inner.gate.answer(allow);
}

Result<bool> Server::remove_guest(const std::string& fingerprint) {
    auto& inner = *parts_->inner;
    auto guard = lock(inner.peers_mutex);
    // A removal that cannot be saved keeps the guest, as the file does.
    return inner.peers.remove(fingerprint);
}

// Same as the first shutdown step, but the endpoint stays open and the accept loop keeps taking
// guests.
void Server::end_streams() { Parts::end_streams_of(*parts_->inner); }

const std::shared_ptr<Inner>& Server::inner() const { return parts_->inner; }

}  // namespace ombrafell_stream::server
