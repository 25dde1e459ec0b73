/*
 * The host and join commands: start_pairing and start_join each take a token from
 * app.state->restart(), obtain a backend and hand the long work to a detached thread, answering
 * the page at once with null or an error. The pairing thread offers PINs in a loop until it is
 * cancelled or fails, and the join thread streams from one host. Both report back through emit,
 * which logs rather than fails when the page cannot be told, with payloads built by the to_json
 * overloads.
 */
#include "apps/ui/shell/operations.hpp"

#include <system_error>
#include <thread>

#include "apps/ui/shell/notify.hpp"
#include "apps/ui/shell/waits.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "stream/log.hpp"

namespace ombrafell_app::commands {
namespace {

namespace log = ombrafell_stream::logging;
using ombrafell_core::CoreError;
using ombrafell_core::Status;
using ombrafell_core::backend::ClientBackend;
using ombrafell_core::backend::HostAddress;
using ombrafell_core::backend::HostBackend;
using ombrafell_core::backend::PinOfferState;
using ombrafell_core::backend::StreamOptions;
using ombrafell_core::error::Kind;

constexpr const char* target = "ombrafell_app::commands";

CoreError cancelled() { return CoreError(ombrafell_core::error::Cancelled{}); }

// A successful end, an error of kind cancelled, or any error once the token is set stays silent;
// only other failures reach the page as "host-pairing-failed" with the error's JSON text.
void pairing_thread(const Setup& app, HostBackend& host, const CancelToken& token) {
    auto ended = pairing_loop(app, host, token);
    // A loop stopped while its engine request was under way may fail because of the stop
    // itself (sharing ended under it): that is no failure to report either.
    if (ended || ended.error().kind() == Kind::cancelled || token.is_cancelled()) return;
    const std::string failure = UiError::from(std::move(ended).error()).json_text();
    emit(app, "host-pairing-failed", std::string_view(failure));
}

void join_thread(const Setup& app, ClientBackend& client, const HostAddress& host, const StreamOptions& options,
                 const CancelToken& token) {
    // prepare runs first, and its failure skips the stream and is reported as failed; a stream
    // value of true is reported as cancelled and false as closed.
    auto ran = [&]() -> ombrafell_core::Result<bool> {
        OMB_TRY(client.prepare());
        return client.stream(host, options, token);
    }();
    StreamEndedEvent ended;
    using Reason = StreamEndedEvent::Reason;
    if (ran) {
        ended.reason = ran.value() ? Reason::cancelled : Reason::closed;
    } else if (ran.error().kind() == Kind::cancelled) {
        ended.reason = Reason::cancelled;
    } else {
        ended.reason = Reason::failed;
        ended.error = UiError::from(std::move(ran).error());
    }
    emit(app, "join-stream-ended", Json(ended));
}

// Starts `body` on a thread of its own that nobody waits for.
template <class F>
std::optional<UiError> start_thread(std::string_view what, F body) {
    // If the thread cannot be created, the std::system_error becomes an internal UiError such as
    // "could not start the pairing thread: ...", and the body never runs.
    try {
        std::thread(std::move(body)).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return UiError::internal("could not start the " + std::string(what) + " thread: " + e.what());
    }
}

}  // namespace

void to_json(Json& out, const PinEvent& event) {
    out = Json::object();
    out["pin"] = event.pin;
    out["validSeconds"] = event.valid_seconds;
}

void to_json(Json& out, const StreamEndedEvent& event) {
    using Reason = StreamEndedEvent::Reason;
    out = Json::object();
    // "error" is added only when an error is set, parsed back from the error's own JSON text so it
    // nests as an object instead of a quoted string.
    out["reason"] = event.reason == Reason::closed ? "closed" : event.reason == Reason::cancelled ? "cancelled" : "failed";
    if (event.error) out["error"] = Json::parse(event.error->json_text());
}

void emit(const Setup& app, std::string_view event, std::string_view payload) {
    // Without an app handle the send counts as failed with "no app"; either way a failure is only
    // logged as a warning, never passed to the caller.
    auto sent = app.app ? app.app->emit(event, payload) : ombrafell_stream::Status(ombrafell_stream::Error("no app"));
    if (!sent) {
        log::warn(target, "could not notify the UI",
                  {log::field("event", event), log::field("error", sent.error().to_string())});
    }
}

void emit(const Setup& app, std::string_view event, const Json& payload) {
    // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
    const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    emit(app, event, std::string_view(text));
}

Status pairing_loop(const Setup& app, HostBackend& host, const CancelToken& token) {
    for (;;) {
        // An offer that was under way when the token was set still ended the last cycle:
        // a cancelled loop shows no further PIN.
        if (token.is_cancelled()) return cancelled();
        const auto guests = OMB_TRY(host.guests());
        // With two guests already known, the next guest is offered the name "guest-3".
        const std::string default_name = "guest-" + std::to_string(guests.size() + 1);
        const auto pin = OMB_TRY(ombrafell_core::pin::Pin::generate());
        // Checked again because guests() and PIN generation take time: a token set meanwhile stops
        // the loop before this PIN is shown.
        if (token.is_cancelled()) return cancelled();
        emit(app, "host-pin", Json(PinEvent{pin.digits()}));

        const auto folder = OMB_TRY(app.backends.data_dir());
        // Settings are read again each cycle, so a change to auto-allow applies from the next PIN.
        const bool auto_allow = ombrafell_core::settings::Settings::load(folder).host_auto_allow;
        const auto waits = waits::current();
        const ombrafell_core::session::WaitOptions options{waits.pin_valid, waits.pin_poll, default_name, auto_allow};
        // Under auto-allow the asking state is not shown; otherwise the page gets "host-asking"
        // and, when there is an app handle, a notice. A pause forwards its seconds, and the other
        // kinds send nothing.
        auto on_state = [&app, auto_allow](const PinOfferState& state) {
            switch (state.kind) {
                case PinOfferState::Kind::asking:
                    if (auto_allow) return;
                    emit(app, "host-asking", Json(state.guest));
                    if (app.app) notify::asking(app.app, state.guest);
                    return;
                case PinOfferState::Kind::paused:
                    emit(app, "host-paused", Json(state.seconds));
                    return;
                case PinOfferState::Kind::waiting:
                case PinOfferState::Kind::paired:
                case PinOfferState::Kind::renew:
                    return;
            }
        };
        // A wait error ends the loop through OMB_TRY; any outcome other than paired simply starts
        // the next cycle with a fresh PIN.
        const auto outcome = OMB_TRY(ombrafell_core::session::wait_for_guest(host, pin, options, on_state, token));
        if (outcome.kind == ombrafell_core::session::WaitOutcome::Kind::paired) {
            emit(app, "host-paired", Json(outcome.guest));
        }
    }
}

Answer start_pairing(const Setup& app) {
    CancelToken token = app.state->restart();
    auto host = app.backends.host();
    if (!host) return UiError::from(std::move(host).error());
    // The lambda holds its own copy of the Setup and the host backend, so the thread does not
    // depend on the caller's objects.
    auto failed = start_thread("pairing", [app, host = std::move(host).value(), token]() {
        pairing_thread(app, *host, token);
    });
    if (failed) return std::move(*failed);
    return Json(nullptr);
}

Answer start_join(const Setup& app, std::string_view address) {
    auto host = HostAddress::parse(address);
    if (!host) return UiError::from(std::move(host).error());
    auto folder = app.backends.data_dir();
    if (!folder) return UiError::from(std::move(folder).error());
    StreamOptions options = ombrafell_core::settings::Settings::load(folder.value()).stream.to_options();
    auto client = app.backends.client();
    if (!client) return UiError::from(std::move(client).error());
    // restart is reached only after the address, the settings folder and the client have all been
    // obtained, so a failing check leaves app.state as it was.
    CancelToken token = app.state->restart();
    auto failed = start_thread("join", [app, client = std::move(client).value(), host = std::move(host).value(),
                                        options = std::move(options), token]() {
        join_thread(app, *client, host, options, token);
    });
    if (failed) return std::move(*failed);
    return Json(nullptr);
}

}  // namespace ombrafell_app::commands
