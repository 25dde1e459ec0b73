// The host's bookkeeping for pairing guests with a short PIN: the PIN on show, which
// guest holds it, failed proofs with a growing lock-out, retired PINs, and the host
// user's answer. It does no I/O; the caller holds the server's mutex around every call
// and passes the current monotonic time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "stream/json.hpp"

namespace ombrafell_stream::pair_gate {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// How pairing with an offered PIN stands, as the app is told.
struct PinState {
    struct Waiting {  // the PIN is shown; nobody has proved it yet
        bool operator==(const Waiting&) const = default;
    };
    struct Asking {  // a guest proved the PIN; the host user must answer
        std::string guest;
        bool operator==(const Asking&) const = default;
    };
    struct Paired {  // the host allowed this guest with this PIN
        std::string guest;
        bool operator==(const Paired&) const = default;
    };
    struct Paused {  // locked out for this many more seconds (rounded up)
        std::uint64_t seconds = 0;
        bool operator==(const Paused&) const = default;
    };
    struct Renew {  // this PIN is used up; show a new one
        bool operator==(const Renew&) const = default;
    };
    std::variant<Waiting, Asking, Paired, Paused, Renew> value;

    bool operator==(const PinState&) const = default;
    // {"state":"waiting"}, {"guest":"Den","state":"asking"}, {"seconds":30,"state":"paused"}, ...
    json::Value to_json() const;
};

// The guest that proved the PIN and waits for the host user's answer.
struct Awaiting {
    std::string guest;
    std::optional<bool> verdict;  // none: not answered yet
};

// `begin` hands out the PIN or refuses with a sentence for the guest.
struct Refusal {
    std::string reason;
};

class PairGate {
public:
    // The app offers a PIN (about once a second).
    PinState offer(const std::string& pin, Instant now);
    // A guest asks to pair: the PIN to prove, or a refusal.
    std::variant<std::string, Refusal> begin(Instant now);
    // The guest's PIN proof failed; the third failure retires the PIN and locks pairing out.
    void failed(Instant now);
    // The guest proved the PIN and now waits for the host user.
    void proved(const std::string& guest);
    // The pairing attempt ended, allowed or not.
    void settled(bool allowed);
    // The host stops showing a PIN; a guest being asked is refused.
    void clear();
    // The host user's answer: taken only when a guest awaits one and has none yet.
    bool answer(bool allow);

    const std::optional<Awaiting>& awaiting() const { return awaiting_; }
    const std::optional<std::string>& shown_pin() const { return shown_pin_; }
    bool in_progress() const { return in_progress_; }
    std::uint32_t failures() const { return failures_; }
    std::uint32_t lockouts() const { return lockouts_; }

    // Lock-out length after `lockouts` earlier lock-outs: 30 s doubled each time up to
    // 480 s, then 900 s.
    static std::chrono::seconds lockout_length(std::uint32_t lockouts);

private:
    struct AllowedPairing {
        std::string pin;
        std::string guest;
    };
    std::optional<std::string> shown_pin_;
    std::optional<std::string> retired_pin_;
    std::optional<Awaiting> awaiting_;
    std::optional<AllowedPairing> allowed_pairing_;
    std::optional<Instant> locked_until_;
    std::uint32_t failures_ = 0;
    std::uint32_t lockouts_ = 0;
    bool in_progress_ = false;
};

}  // namespace ombrafell_stream::pair_gate
