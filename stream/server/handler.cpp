// One guest connection on the host: who it is, what it asks for, and the pairing path.
#include <sodium.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "stream/log.hpp"
#include "stream/net/crypto.hpp"
#include "stream/net/framing.hpp"
#include "stream/net/pad_datagrams.hpp"
#include "stream/net/pairing.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"
#include "stream/net/tls.hpp"
#include "stream/server/rates.hpp"
#include "stream/server/server.hpp"
#include "stream/server/stream_start.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::server {

namespace {

constexpr const char* target = "ombrafell_stream::server";

using net::control::GuestEvent;
using net::control::Hello;
using net::control::Reply;
using net::endpoint::Connection;
using net::endpoint::Stream;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t guest_name_chars = 40;
constexpr auto answer_look_every = std::chrono::milliseconds(100);
// How often a streaming guest's controller feedback is read.
constexpr auto feedback_every = std::chrono::milliseconds(8);
// Input delivery or a feedback read that takes this long is worth a warning.
constexpr auto slow_step = std::chrono::milliseconds(20);

// Runs the operation against a timer: its result, or none when the time ran out first
// (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(SteadyClock::duration limit, asio::awaitable<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome =
        co_await (std::move(operation) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::get<0>(std::move(outcome)));
}

// Waits until the guest closes the connection, at most `goodbye_limit`.
asio::awaitable<void> await_goodbye(Connection connection) {
    co_await within(goodbye_limit, connection.async_wait_closed(asio::use_awaitable));
}

asio::awaitable<void> pause(SteadyClock::duration length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// The control stream and the guest's first message.
struct Opening {
    Stream stream;
    Hello hello;
};

asio::awaitable<Result<Opening>> open_control(Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return std::move(stream).error();
    auto body = co_await net::control::read_frame(*stream);
    if (!body) co_return std::move(body).error();
    auto hello = net::control::decode_body<Hello>(*body);
    if (!hello) co_return std::move(hello).error();
    co_return Opening{std::move(*stream), std::move(*hello)};
}

// "pair-ready", then the PIN proof in the host role.
asio::awaitable<ombrafell_stream::Status> prove(Connection connection, Stream stream, std::string host, std::string pin) {
    // Named, not a temporary in the await: the compiler mishandles the latter.
    Reply reply{Reply::PairReady{std::move(host)}};
    auto ready = co_await net::control::send(stream, std::move(reply));
    if (!ready) {
        sodium_memzero(pin.data(), pin.size());
        co_return ready;
    }
    co_return co_await net::pairing::pair(std::move(connection), stream, stream, std::move(pin), false);
}

asio::awaitable<ombrafell_stream::Status> pairing_path(std::shared_ptr<Inner> inner, Connection connection, Stream stream,
                                     const net::identity::Fingerprint& fingerprint, const std::string& hello_name) {
    const std::string name = guest_name(hello_name);
    const std::string address = net::socket::address_text(connection.remote_address());

    std::variant<std::string, pair_gate::Refusal> begun;
    {
        auto guard = lock(inner->gate_mutex);
        begun = inner->gate.begin(pair_gate::Clock::now());
    }
    if (auto* refusal = std::get_if<pair_gate::Refusal>(&begun)) {
        std::string reason = refusal->reason;
        co_return co_await reject(connection, stream, std::move(reason));
    }
    connection.admit();

    std::optional<ombrafell_stream::Status> proved;
    {
        auto& pin = std::get<std::string>(begun);
        std::string copy = pin;  // the exchange wipes its own copy
        sodium_memzero(pin.data(), pin.size());
        proved = co_await within(proof_limit, prove(connection, stream, inner->name, std::move(copy)));
        sodium_memzero(copy.data(), copy.capacity());
    }
    if (!proved || !*proved) {
        // Whatever went wrong, it counts as a failed proof; the guest learns of it from the
        // exchange itself, so no reply is sent.
        {
            auto guard = lock(inner->gate_mutex);
            inner->gate.failed(pair_gate::Clock::now());
        }
        logging::warn(target, "wrong PIN", {logging::field("guest", address)});
        co_await await_goodbye(connection);
        co_return ombrafell_stream::Status{};
    }

    {
        auto guard = lock(inner->gate_mutex);
        inner->gate.proved(name);
    }
    logging::info(target, "guest knows the PIN; asking the host", {logging::field("guest", name)});

    bool allowed = co_await host_answer(*inner, connection);
    std::string_view refusal = not_allowed_reason;
    if (allowed) {
        ombrafell_stream::Status stored;
        {
            auto guard = lock(inner->peers_mutex);
            stored = inner->peers.add(name, fingerprint);
        }
        if (!stored) {
            // The guest is neither kept nor told it is paired, but it learns that it was
            // allowed and why it must try again; the host's log has the cause.
            logging::error(target, "could not store the paired guest",
                           {logging::field("guest", name), logging::field("error", stored.error().to_string())});
            allowed = false;
            refusal = not_stored_reason;
        }
    }
    {
        auto guard = lock(inner->gate_mutex);
        inner->gate.settled(allowed);
    }
    if (!allowed) co_return co_await reject(connection, stream, std::string(refusal));

    logging::info(target, "guest paired", {logging::field("guest", name)});
    Reply reply{Reply::PairAllowed{}};
    auto sent = co_await net::control::send(stream, std::move(reply));
    if (!sent) co_return sent;
    co_await await_goodbye(connection);
    co_return ombrafell_stream::Status{};
}

// ---- Streaming

std::int64_t whole_millis(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Runs blocking work of the stream start on the run-time's blocking pool.
template <class F>
auto off_the_workers(const Inner& inner, F work) {
    return net::runtime::run_blocking(inner.blocking, std::move(work));
}

// A guest's membership of the stream: everything its session registered, undone in order
// by `leave`. A session that is dropped unfinished (the run-time went away) is undone when
// this goes, without the wait on the blocking pool.
class Membership {
public:
    Membership(std::shared_ptr<Inner> inner, SessionId id, std::uint64_t stream)
        : inner_(std::move(inner)), id_(id), stream_(stream) {}
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership() {
        if (left_) return;
        unregister();
        leave_media(*inner_, stream_);
    }

    // Registers the guest's media record, connection and count.
    void enter(std::shared_ptr<SessionMedia> media, const Connection& connection) {
        media_ = std::move(media);
        inner_->fanout->add_session(media_);
        {
            auto guard = lock(inner_->connections_mutex);
            inner_->connections.push_back(connection);
        }
        {
            auto guard = lock(inner_->streaming_mutex);
            ++inner_->streaming;
        }
        counted_ = true;
    }

    // Undoes the registration, then leaves the stream (which stops it after its last
    // member). The result is the session's, unless leaving failed.
    asio::awaitable<ombrafell_stream::Status> leave(ombrafell_stream::Status result) {
        left_ = true;
        unregister();
        // Named, not a temporary in the await: the compiler mishandles the latter.
        auto leaving = [inner = inner_, stream = stream_] { return leave_media(*inner, stream); };
        auto left = co_await off_the_workers(*inner_, std::move(leaving));
        if (left.index() == 1) co_return std::get<1>(std::move(left));
        co_return result;
    }

private:
    void unregister() {
        if (!counted_) return;
        counted_ = false;
        inner_->input->guest_left(id_);
        {
            auto guard = lock(inner_->rates_mutex);
            inner_->rates.erase(id_);
        }
        apply_rates(*inner_);
        inner_->fanout->remove_session(media_.get());
        media_->pads->close();
        media_.reset();  // the fan-out's snapshots may hold it a moment longer; then the keys go
        {
            auto guard = lock(inner_->connections_mutex);
            auto& list = inner_->connections;
            list.erase(std::remove_if(list.begin(), list.end(), [&](const Connection& c) { return c.id() == id_; }),
                       list.end());
        }
        auto guard = lock(inner_->streaming_mutex);
        if (inner_->streaming > 0) --inner_->streaming;
    }

    std::shared_ptr<Inner> inner_;
    SessionId id_;
    std::uint64_t stream_;
    std::shared_ptr<SessionMedia> media_;
    bool counted_ = false;
    bool left_ = false;
};

// One streaming guest's sources and what the loop does with them.
class Session {
public:
    Session(Inner& inner, SessionId id, Stream stream, net::control::Receiver<GuestEvent>& control, PadChannel& pads)
        : inner_(inner), id_(id), stream_(std::move(stream)), control_(control), pads_(pads) {}

    asio::awaitable<ombrafell_stream::Status> run() {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::minstd_rand random(std::random_device{}());
        std::array<int, 3> order{0, 1, 2};
        // The first tick is due at once; missed ticks are caught up one after another.
        auto next_tick = SteadyClock::now();
        for (;;) {
            std::shuffle(order.begin(), order.end(), random);
            bool acted = false;
            for (int source : order) {
                if (source == 0) {
                    auto datagram = pads_.try_receive();
                    if (!datagram) continue;
                    on_pad_datagram(*datagram);
                } else if (source == 1) {
                    auto item = control_.try_next();
                    if (!item) {
                        if (control_.closed()) co_return Error("the guest stopped sending");
                        continue;
                    }
                    if (!*item) co_return std::move(*item).error();
                    on_control(**item);
                } else {
                    if (SteadyClock::now() < next_tick) continue;
                    next_tick += feedback_every;
                    auto written = co_await send_feedback();
                    if (!written) co_return written;
                }
                acted = true;
                break;
            }
            if (acted) continue;

            // Nothing is ready: wait for the first source that is. The waits take nothing,
            // so the ones that lose the race lose no value.
            timer.expires_at(next_tick);
            auto tick = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (pads_.finished()) {
                co_await (control_.wait() || std::move(tick));
            } else {
                co_await (pads_.wait() || control_.wait() || std::move(tick));
            }
        }
    }

private:
    void deliver(const input::InputEvent& event) { inner_.input->input(id_, event); }

    void on_pad_datagram(const Bytes& bytes) {
        auto datagram = net::control::PadDatagram::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!datagram) return;
        const auto* pad = datagram->pad_event();
        if (!pad) return;
        if (!gate_.accept(pad->pad, datagram->seq, SteadyClock::now())) return;
        deliver(*datagram->event.input_event());
    }

    void on_input(const input::InputEvent& event) {
        if (const auto* removed = std::get_if<input::PadRemovedEvent>(&event)) {
            gate_.unplugged(removed->pad, SteadyClock::now());
        }
        deliver(event);
    }

    void on_control(const GuestEvent& event) {
        if (std::holds_alternative<GuestEvent::Keyframe>(event.value)) {
            inner_.fanout->request_keyframe();
        } else if (const auto* report = std::get_if<GuestEvent::Report>(&event.value)) {
            on_report(inner_, id_, report->report);
        } else if (const auto* plain = std::get_if<GuestEvent::Input>(&event.value)) {
            on_input(plain->event);
        } else if (const auto* timed = std::get_if<GuestEvent::TimedInput>(&event.value)) {
            const auto start = SteadyClock::now();
            on_input(timed->event);
            const auto took = SteadyClock::now() - start;
            if (took >= slow_step) {
                logging::warn(target, "delivering input was slow", {logging::field("took_ms", whole_millis(took))});
            }
        }
    }

    asio::awaitable<ombrafell_stream::Status> send_feedback() {
        const auto start = SteadyClock::now();
        auto events = inner_.input->feedback(id_);
        const auto took = SteadyClock::now() - start;
        if (took >= slow_step) {
            logging::warn(target, "reading controller feedback was slow",
                          {logging::field("took_ms", whole_millis(took))});
        }
        for (const auto& event : events) {
            const std::string body = event.encode();
            auto written = co_await net::control::write_frame(
                stream_, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            if (!written) co_return written;
        }
        co_return ombrafell_stream::Status{};
    }

    Inner& inner_;
    const SessionId id_;
    Stream stream_;
    net::control::Receiver<GuestEvent>& control_;
    PadChannel& pads_;
    net::pad_datagrams::PadGate gate_;
};

// From "accepted" to the guest's leaving: registration, the session loop, and the undoing.
asio::awaitable<ombrafell_stream::Status> stream_session(std::shared_ptr<Inner> inner, Connection connection,
                                                         Stream stream, bool home, std::uint64_t stream_serial) {
    const SessionId id = connection.id();
    Membership membership(inner, id, stream_serial);

    auto control = net::control::receiver<GuestEvent>(co_await asio::this_coro::executor, stream);
    auto pads = PadChannel::make();
    {
        // The record copies the keys into its sealer and opener; this pair is wiped as it goes.
        auto keys = net::crypto::MediaKeys::export_keys(connection);
        if (!keys) co_return co_await membership.leave(std::move(keys).error());
        membership.enter(std::make_shared<SessionMedia>(connection.remote_address(), pads, *keys), connection);
    }
    // A new guest starts on a key frame.
    inner->fanout->request_keyframe();
    add_rate_control(*inner, id, home);

    Session session(*inner, id, stream, control, *pads);
    auto result = co_await session.run();
    co_return co_await membership.leave(std::move(result));
}

asio::awaitable<ombrafell_stream::Status> streaming_path(std::shared_ptr<Inner> inner, Connection connection,
                                                         Stream stream, const net::identity::Fingerprint& fingerprint,
                                                         Hello::Stream hello) {
    bool paired = false;
    {
        auto guard = lock(inner->peers_mutex);
        paired = inner->peers.find(fingerprint).has_value();
    }
    if (!paired) {
        std::string reason(not_paired_reason);
        co_return co_await reject(connection, stream, std::move(reason));
    }
    connection.admit();

    const auto remote = connection.remote_address();
    const bool home = is_local(remote.address());
    auto starting = [inner, settings = hello.settings, home] { return start_media(*inner, settings, home); };
    auto ran = co_await off_the_workers(*inner, std::move(starting));
    if (ran.index() == 1) co_return std::get<1>(std::move(ran));
    auto& started = std::get<0>(ran);
    if (!started) {
        std::string reason = started.error().to_string();
        co_return co_await reject(connection, stream, std::move(reason));
    }

    Reply reply{Reply::Accepted{started->info}};
    auto sent = co_await net::control::send(stream, std::move(reply));
    if (!sent) {
        // The guest was counted in the stream it will never see: it leaves it again, so
        // that a stream nobody watches does not run on.
        auto leaving = [inner, serial = started->stream] { return leave_media(*inner, serial); };
        auto left = co_await off_the_workers(*inner, std::move(leaving));
        (void)left;
        co_return sent;
    }
    logging::info(target, "guest streaming",
                  {logging::field("guest", hello.name), logging::field("address", net::socket::address_text(remote))});

    const SessionId id = connection.id();
    {
        auto guard = lock(inner->sessions_mutex);
        inner->sessions.insert_or_assign(id, new_session_status(hello.name, remote, home, started->info,
                                                                hello.settings));
    }
    auto result = co_await stream_session(inner, connection, stream, home, started->stream);
    {
        auto guard = lock(inner->sessions_mutex);
        inner->sessions.erase(id);
    }
    co_return result;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One character of UTF-8 text: where it starts, how many bytes it has, and its value.
struct Char {
    std::size_t at;
    std::size_t size;
    char32_t value;
};

// Splits the text into characters. A byte that does not start a well-formed sequence
// counts as one character of its own (never white space).
std::vector<Char> characters(std::string_view text) {
    std::vector<Char> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t size = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t value = size == 1 ? b : size == 2 ? (b & 0x1F) : size == 3 ? (b & 0x0F) : (b & 0x07);
        if (size == 0 || i + size > text.size()) {
            size = 1;
            value = 0xFFFD;
        } else {
            for (std::size_t k = 1; k < size; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) {
                    size = 1;
                    value = 0xFFFD;
                    break;
                }
                value = (value << 6) | (c & 0x3F);
            }
        }
        out.push_back(Char{i, size, value});
        i += size;
    }
    return out;
}

}  // namespace

std::string guest_name(std::string_view hello_name) {
    // Control characters go first, so white space they hid is trimmed with the rest.
    const std::string kept = utf8::without_controls(hello_name);
    const std::string_view name = kept;
    auto chars = characters(name);
    if (chars.size() > guest_name_chars) chars.resize(guest_name_chars);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_white_space(chars[first].value)) ++first;
    while (last > first && is_white_space(chars[last - 1].value)) --last;
    if (first == last) return "guest";
    const auto begin = chars[first].at;
    const auto end = chars[last - 1].at + chars[last - 1].size;
    return std::string(name.substr(begin, end - begin));
}

asio::awaitable<bool> host_answer(Inner& inner, Connection connection, SteadyClock::duration limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        if (SteadyClock::now() >= deadline) co_return false;
        if (connection.is_closed()) co_return false;
        {
            auto guard = lock(inner.gate_mutex);
            const auto& awaiting = inner.gate.awaiting();
            if (awaiting && awaiting->verdict) co_return *awaiting->verdict;
        }
        co_await pause(answer_look_every);
    }
}

asio::awaitable<ombrafell_stream::Status> reject(Connection connection, Stream send, std::string reason) {
    logging::warn(target, "guest refused",
                  {logging::field("guest", net::socket::address_text(connection.remote_address())),
                   logging::field("reason", reason)});
    Reply reply{Reply::Rejected{std::move(reason)}};
    auto sent = co_await net::control::send(send, std::move(reply));
    if (!sent) co_return sent;
    send.finish();
    co_await await_goodbye(connection);
    co_return ombrafell_stream::Status{};
}

asio::awaitable<ombrafell_stream::Status> handle(std::shared_ptr<Inner> inner, Connection connection) {
    // The accept loop hands over connections whose handshake has completed.
    auto fingerprint = net::tls::peer_fingerprint(connection);
    if (!fingerprint) co_return std::move(fingerprint).error();

    auto opened = co_await within(hello_limit, open_control(connection));
    if (!opened) {
        co_return Error("the guest sent nothing within " + std::to_string(hello_limit.count()) + " seconds");
    }
    if (!*opened) co_return std::move(*opened).error();
    auto& [stream, hello] = **opened;

    if (auto* pairing = std::get_if<Hello::Pair>(&hello.value)) {
        co_return co_await pairing_path(inner, connection, stream, *fingerprint, pairing->name);
    }
    auto streaming = std::get<Hello::Stream>(std::move(hello.value));
    co_return co_await streaming_path(inner, connection, stream, *fingerprint, std::move(streaming));
}

}  // namespace ombrafell_stream::server
