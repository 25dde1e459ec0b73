/*
 * Reads newline-separated JSON requests from a file descriptor, turns each into a Request, hands
 * it to an Operations implementation and emits one reply per line with events::emit. parse_request
 * checks `id`, `cmd` and the one member a command may own, as named in the commands table. reply
 * calls the matching operation and adds `id` and `ok`. run_loop splits the byte stream into lines,
 * enforces max_line_bytes and answers an unusable line as a bad command without stopping, so only
 * `quit`, end of input or a read failure ends it.
 */
#include "stream/platform/service.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "stream/platform/events.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::service {
namespace {

// Maps a command's wire name to its enum value and to the single request member that carries its
// argument; parse_request compares `text` exactly, so case matters.
struct CommandName {
    std::string_view text;
    Command command;
    std::string_view own_key;  // empty when the command has none
};

// Every non-empty own_key must appear in request_members, which the static_assert below checks at
// compile time; `answer` takes its argument from `allow`, not from a member named after the
// command.
constexpr CommandName commands[] = {
    {"pin", Command::pin, "pin"},         {"answer", Command::answer, "allow"},
    {"clear-pin", Command::clear_pin, ""}, {"guests", Command::guests, ""},
    {"remove", Command::remove, "fingerprint"}, {"status", Command::status, ""},
    {"end-streams", Command::end_streams, ""}, {"quit", Command::quit, ""},
};

json::Value bad_command(std::string_view why) {
    return json::Value{{"ok", false}, {"error", "bad command: " + std::string(why)}};
}

// Matches the six ASCII whitespace bytes without consulting the locale.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// True for an empty line too, so empty lines and lines of only whitespace get no reply at all.
bool blank(std::string_view line) {
    for (char c : line) {
        if (!is_white(c)) return false;
    }
    return true;
}

}  // namespace

// The members a request is read from; any other is checked as JSON and otherwise ignored.
constexpr std::string_view request_members[] = {"id", "cmd", "pin", "allow", "fingerprint"};
// Fails the build if a command's argument member were missing from request_members, since an
// unlisted member is not read and that command could never find its argument.
static_assert(
    [] {
        for (const auto& c : commands) {
            if (c.own_key.empty()) continue;
            if (std::find(std::begin(request_members), std::end(request_members), c.own_key) == std::end(request_members)) {
                return false;
            }
        }
        return true;
    }(),
    "every command's own member is read");

Result<Request> parse_request(std::string_view line) {
    // Filled by the parser with listed members that occur more than once; only `id`, `cmd` and the
    // chosen command's own member are checked against it, so a repeated member of another command
    // passes.
    std::set<std::string> repeated;
    auto value = OMB_TRY(json::parse_noting_repeats(line, repeated, request_members));
    if (!value.is_object()) {
        return Error("invalid type: " + std::string(json::type_name(value)) + ", expected a request object");
    }
    for (const char* key : {"id", "cmd"}) {
        if (repeated.count(key)) return Error(std::string("duplicate field `") + key + "`");
    }

    Request request;
    auto id = value.find("id");
    if (id == value.end()) return Error("missing field `id`");
    // Accepts any non-negative integer: 7 passes, while -1, 1.5 or "7" are refused; a signed
    // integer is read as unsigned only after its sign is checked.
    if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
        return Error("invalid type for `id`: " + std::string(json::type_name(*id)) + " " + utf8::excerpt(json::dump(*id)) +
                     ", expected an unsigned 64-bit integer");
    }
    request.id = id->get<std::uint64_t>();

    auto cmd = value.find("cmd");
    if (cmd == value.end()) return Error("missing field `cmd`");
    if (!cmd->is_string()) {
        return Error("invalid type for `cmd`: " + std::string(json::type_name(*cmd)) + ", expected a string");
    }
    const auto& text = cmd->get_ref<const std::string&>();
    const CommandName* found = nullptr;
    for (const auto& c : commands) {
        if (c.text == text) found = &c;
    }
    if (found == nullptr) {
        return Error("unknown variant `" + utf8::excerpt(text) +
                     "`, expected one of `pin`, `answer`, `clear-pin`, `guests`, `remove`, `status`, `end-streams`, "
                     "`quit`");
    }
    request.cmd = found->command;
    // Commands without an argument ignore every other member, so {"id":1,"cmd":"status","pin":"x"}
    // is accepted.
    if (found->own_key.empty()) return request;

    std::string key(found->own_key);
    if (repeated.count(key)) return Error("duplicate field `" + key + "`");
    auto own = value.find(key);
    if (own == value.end()) return Error("missing field `" + key + "`");
    if (request.cmd == Command::answer) {
        if (!own->is_boolean()) {
            return Error("invalid type for `allow`: " + std::string(json::type_name(*own)) + ", expected a boolean");
        }
        request.allow = own->get<bool>();
    } else {
        if (!own->is_string()) {
            return Error("invalid type for `" + key + "`: " + std::string(json::type_name(*own)) +
                         ", expected a string");
        }
        (request.cmd == Command::pin ? request.pin : request.fingerprint) = own->get<std::string>();
    }
    return request;
}

// The operation's keys are set first and `id` and `ok` last, so `ok` is false exactly when
// remove_guest failed, the only case that writes `error`; clear-pin, end-streams and quit reply
// with only `id` and `ok`.
json::Value reply(const Request& request, Operations& ops) {
    json::Value out = json::Value::object();
    switch (request.cmd) {
        case Command::pin: out["pin"] = ops.offer_pin(request.pin); break;
        case Command::answer: out["answered"] = ops.answer_guest(request.allow); break;
        case Command::clear_pin: ops.clear_pin(); break;
        case Command::guests: out["guests"] = ops.guests(); break;
        case Command::remove: {
            auto removed = ops.remove_guest(request.fingerprint);
            if (removed) {
                out["removed"] = *removed;
            } else {
                out["error"] = removed.error().to_string();
            }
            break;
        }
        case Command::status: out["status"] = ops.status(); break;
        case Command::end_streams: ops.end_streams(); break;
        case Command::quit: break;
    }
    out["id"] = request.id;
    out["ok"] = !out.contains("error");
    return out;
}

Result<LoopEnd> run_loop(int fd, Operations& ops) {
    std::string pending;
    bool too_long = false;  // the current line passed the limit and is being skipped
    bool at_end = false;
    std::size_t searched = 0;  // bytes of `pending` known to hold no line feed
    char buffer[65536];

    auto too_long_reply = [] {
        events::emit(bad_command("the line is longer than " + std::to_string(max_line_bytes) + " bytes"));
    };
    // Handles one complete line; true when the loop must end after it.
    auto handle = [&](std::string_view line) -> bool {
        // A line can exceed the limit here when it ends in the same read that carried it past the
        // limit, because the pending-size check in the loop runs only after complete lines are
        // taken out.
        if (line.size() > max_line_bytes) {
            too_long_reply();
            return false;
        }
        // The carriage return is dropped after the length check, so it counts toward the limit,
        // and a CRLF line is then handled like an LF one.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf8::valid(line)) {
            events::emit(bad_command("the line is not valid UTF-8"));
            return false;
        }
        if (blank(line)) return false;
        auto request = parse_request(line);
        if (!request) {
            events::emit(bad_command(request.error().to_string()));
            return false;
        }
        events::emit(reply(*request, ops));
        // The quit reply is emitted before the loop ends, so the sender gets an answer to it.
        return request->cmd == Command::quit;
    };

    while (true) {
        // Every line of the read in one pass; the handled ones leave the buffer together, and
        // the bytes of an unfinished line are searched only once.
        std::size_t start = 0, newline;
        // Starting at `searched` skips bytes scanned in an earlier pass: pending "ab" (searched 2)
        // plus a read of "c\nd" finds the feed at 3, yields "abc" and leaves "d" with searched 1.
        while ((newline = pending.find('\n', std::max(start, searched))) != std::string::npos) {
            const std::string_view line(pending.data() + start, newline - start);
            start = newline + 1;
            // The first line feed after an oversized line ends it; that tail is dropped without a
            // second reply.
            if (too_long) {
                too_long = false;
                continue;
            }
            if (handle(line)) return LoopEnd::quit;
        }
        pending.erase(0, start);
        searched = pending.size();
        // Only the unfinished line remains here; it is answered once when it passes the limit, and
        // its later bytes are discarded on each pass, so memory stays near the limit plus one
        // read.
        if (pending.size() > max_line_bytes && !too_long) {
            too_long = true;
            too_long_reply();
        }
        if (too_long) {
            pending.clear();
            searched = 0;
        }
        // Input that ends without a line feed still has its last line handled, unless that line
        // was being skipped.
        if (at_end) {
            if (!pending.empty() && !too_long) {
                if (handle(pending)) return LoopEnd::quit;
            }
            return LoopEnd::end_of_input;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried; the rescan before it finds nothing new
            // because `searched` covers all of pending.
            if (errno == EINTR) continue;
            return Error::from_errno(errno).context("reading standard input");
        }
        if (n == 0) {
            at_end = true;
        } else {
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace ombrafell_stream::service
