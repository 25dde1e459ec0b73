// The host's PIN wait: offers one PIN to the engine until a guest pairs with it, its time
// runs out, the engine asks for a new PIN or the wait is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "core/backend.hpp"

namespace ombrafell_core::session {

using namespace std::chrono_literals;

struct WaitOptions {
    std::chrono::nanoseconds valid = 180s;  // how long the PIN may be offered
    std::chrono::nanoseconds poll = 1s;     // between two offers
    std::string guest_name;                 // passed on to each offer
    bool auto_allow = false;                // approve an asking guest without the host user
};

// How a wait ended well.
struct WaitOutcome {
    enum class Kind : std::uint8_t { paired, expired, renew };
    Kind kind;
    std::string guest;  // with paired

    friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

// Offers the PIN every `poll` until the outcome. The callback gets each change of the
// offer's kind once (the first waiting is assumed, not reported). The deadline only counts
// while the engine is waiting for a guest. `Cancelled` when the token is set at the start
// or after a pause between offers; errors of the backend end the wait.
Result<WaitOutcome> wait_for_guest(backend::HostBackend& host, const backend::Pin& pin, const WaitOptions& options,
                                   const std::function<void(const backend::PinOfferState&)>& on_state,
                                   const backend::CancelToken& cancel);

}  // namespace ombrafell_core::session
