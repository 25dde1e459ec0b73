/*
 * Runs the host's PIN wait loop. Each pass offers the PIN through the backend, reports a change of
 * the offer's kind and, if the setting asks for it, approves an asking guest. It then either
 * returns an outcome or sleeps one poll interval and checks for cancellation.
 */
#include "core/session.hpp"

#include <thread>

#include "stream/log.hpp"

namespace ombrafell_core::session {

namespace logging = ombrafell_stream::logging;
using Kind = backend::PinOfferState::Kind;

namespace {
constexpr const char* target = "ombrafell_core::session";
}  // namespace

Result<WaitOutcome> wait_for_guest(backend::HostBackend& host, const backend::Pin& pin, const WaitOptions& options,
                                   const std::function<void(const backend::PinOfferState&)>& on_state,
                                   const backend::CancelToken& cancel) {
    // Fixed once at the start: time spent asking or paused is not added back, so a return to
    // waiting after this point expires on the first check.
    const auto deadline = std::chrono::steady_clock::now() + options.valid;
    if (cancel.is_cancelled()) return CoreError(error::Cancelled{});
    // Starting at waiting is why the first waiting offer never reaches the callback.
    Kind last = Kind::waiting;
    for (;;) {
        const auto state = OMB_TRY(host.offer_pin(pin, options.guest_name));
        if (state.kind != last) {
            // Approval happens only on a change into asking, so once for each asking phase; the
            // callback still receives the asking state afterwards.
            if (state.kind == Kind::asking && options.auto_allow) {
                logging::info(target, "allowing the guest without asking (setting)",
                              {logging::field("guest", state.guest)});
                // A failed answer returns its error before the callback sees the change.
                OMB_TRY(host.answer_guest(true));
            }
            on_state(state);
            last = state.kind;
        }
        switch (state.kind) {
            case Kind::paired:
                logging::info(target, "guest paired", {logging::field("guest", state.guest)});
                return WaitOutcome{WaitOutcome::Kind::paired, state.guest};
            case Kind::renew:
                return WaitOutcome{WaitOutcome::Kind::renew, {}};
            case Kind::asking:
            case Kind::paused:
                break;
            case Kind::waiting:
                if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome{WaitOutcome::Kind::expired, {}};
                break;
        }
        // Cancellation is checked only after a whole sleep, so it can take up to one poll interval
        // to end the wait.
        std::this_thread::sleep_for(options.poll);
        if (cancel.is_cancelled()) return CoreError(error::Cancelled{});
    }
}

}  // namespace ombrafell_core::session
