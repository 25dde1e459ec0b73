// One guest connection on the host: who it is, what it asks for, and the pairing path.
#include <sodium.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "stream/log.hpp"
#include "stream/net/framing.hpp"
#include "stream/net/pairing.hpp"
#include "stream/net/socket.hpp"
#include "stream/net/tls.hpp"
#include "stream/server/server.hpp"

namespace ombrafell_stream::server {

namespace {

constexpr const char* target = "ombrafell_stream::server";

using net::control::Hello;
using net::control::Reply;
using net::endpoint::Connection;
using net::endpoint::Stream;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t guest_name_chars = 40;
constexpr auto answer_look_every = std::chrono::milliseconds(100);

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
    if (allowed) {
        ombrafell_stream::Status stored;
        {
            auto guard = lock(inner->peers_mutex);
            stored = inner->peers.add(name, fingerprint);
        }
        if (!stored) {
            // The guest is neither kept nor told it is paired: it can try again.
            logging::error(target, "could not store the paired guest",
                           {logging::field("guest", name), logging::field("error", stored.error().to_string())});
            allowed = false;
        }
    }
    {
        auto guard = lock(inner->gate_mutex);
        inner->gate.settled(allowed);
    }
    if (!allowed) {
        std::string reason(not_allowed_reason);
        co_return co_await reject(connection, stream, std::move(reason));
    }

    logging::info(target, "guest paired", {logging::field("guest", name)});
    Reply reply{Reply::PairAllowed{}};
    auto sent = co_await net::control::send(stream, std::move(reply));
    if (!sent) co_return sent;
    co_await await_goodbye(connection);
    co_return ombrafell_stream::Status{};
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

std::string guest_name(std::string_view name) {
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
    std::string reason(cannot_stream_reason);
    co_return co_await reject(connection, stream, std::move(reason));
}

}  // namespace ombrafell_stream::server
