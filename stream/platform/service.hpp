// The engine service: requests from the desktop app on standard input, one JSON object per
// line, each answered by one reply line on standard output, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "stream/error.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::service {

enum class Command : std::uint8_t { pin, answer, clear_pin, guests, remove, status, end_streams, quit };

struct Request {
    std::uint64_t id = 0;
    Command cmd = Command::quit;
    std::string pin;          // "pin"
    bool allow = false;       // "answer"
    std::string fingerprint;  // "remove"
};

// Parses one request line. The error text follows "bad command: " in the reply.
Result<Request> parse_request(std::string_view line);

// What the service drives: the host server's operations.
class Operations {
public:
    virtual ~Operations() = default;
    virtual json::Value offer_pin(const std::string& pin) = 0;  // the PIN state object
    virtual bool answer_guest(bool allow) = 0;
    virtual void clear_pin() = 0;
    virtual json::Value guests() = 0;  // array of {fingerprint, name}
    virtual Result<bool> remove_guest(const std::string& fingerprint) = 0;
    virtual json::Value status() = 0;
    virtual void end_streams() = 0;
};

// The reply to a parsed request: the operation's keys, `id` and `ok`.
json::Value reply(const Request& request, Operations& operations);

enum class LoopEnd { quit, end_of_input };

// Reads request lines from the file descriptor until "quit", the end of input or a read
// failure (an error), writing every reply with `events::emit`. A line that cannot be a
// request (not UTF-8, not JSON, too long) is answered as a bad command and the loop goes on.
Result<LoopEnd> run_loop(int fd, Operations& operations);

// Lines longer than this are answered as bad commands without being parsed.
inline constexpr std::size_t max_line_bytes = 1 << 20;

}  // namespace ombrafell_stream::service
