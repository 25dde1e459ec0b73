// The updater's HTTP client: GET requests over HTTPS with verified certificates, a time limit
// for connecting and for the response head, an end for stalled transfers, and a cap on the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/update/error.hpp"

namespace ombrafell_core::update {

// Every limit of the client, with the values the app uses.
struct ClientSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    // From the start of each request (each redirect step) until its response head has arrived.
    std::chrono::milliseconds head_timeout{20'000};
    // A transfer slower than `stall_bytes_per_second` for `stall_time` has stalled and ends.
    std::uint32_t stall_bytes_per_second = 1024;
    std::chrono::seconds stall_time{60};
    // Redirects followed, each to an https:// address only.
    long max_redirects = 5;
    // A certificate authority file trusted instead of the system's store. For tests only: the
    // app never sets it, and nothing outside the program can.
    std::string ca_file;
};

// One client's settings; every request gets a fresh connection of its own.
struct Client {
    ClientSettings settings;
};

// Which scheme an accepted address uses.
enum class Scheme { https, loopback_http };

// Accepts an address that starts with "https://", or plain HTTP to 127.0.0.1 or localhost with
// an explicit port and no user name or password. Anything else is `NotGenuine`
// "not an HTTPS address: {address}".
Result<Scheme> check_url(std::string_view address);

// The body of a GET request, which must stay below `limit` bytes. `check_url` comes first;
// a failed request, an error status, a body that reaches the limit, a stall or a broken
// transfer is `Network` with the client's text.
Result<std::string> fetch(const Client& client, std::string_view address, std::size_t limit);

// Streams the body of a GET request to `sink`, chunk by chunk (up to 65,536 bytes each). When
// the sink answers an error the transfer stops and that error is the result. `check_url`
// comes first.
using Sink = std::function<Status(std::string_view chunk)>;
Status get(const Client& client, std::string_view address, const Sink& sink);

}  // namespace ombrafell_core::update
