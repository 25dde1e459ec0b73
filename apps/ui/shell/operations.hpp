// The work that outlives the command that starts it: the host's pairing loop, which shows
// PINs until a guest pairs, and a guest's join thread, which runs one stream. Both tell the
// front end what happens through events, and both stop through the one cancellation slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/ui/shell/commands.hpp"
#include "apps/ui/shell/state.hpp"
#include "core/backend.hpp"
#include "core/error.hpp"

namespace ombrafell_app::commands {

// How long each PIN is shown to the front end as valid, whatever the wait says.
inline constexpr unsigned pin_valid_seconds = 180;

// The payload of `host-pin`: the PIN's six digits and how long it is valid.
struct PinEvent {
    std::string pin;
    unsigned valid_seconds = pin_valid_seconds;
};
void to_json(Json& out, const PinEvent& event);  // {pin, validSeconds}

// The payload of `join-stream-ended`: how the join thread ended, and its error when it failed.
struct StreamEndedEvent {
    enum class Reason : std::uint8_t { closed, cancelled, failed };
    Reason reason = Reason::closed;
    std::optional<UiError> error;  // only with `failed`
};
void to_json(Json& out, const StreamEndedEvent& event);  // {reason, error only when present}

// Sends one event, its payload as JSON text, to every window. A failure is logged at WARN
// "could not notify the UI" and otherwise ignored.
void emit(const Setup& app, std::string_view event, std::string_view payload);
void emit(const Setup& app, std::string_view event, const Json& payload);

// One cycle per PIN: the guest count, a fresh PIN, `host-pin`, the wait for a guest and
// `host-paired` when one paired. Runs until it fails; `Cancelled` when the token is set. A
// loop whose token was set during its last offer ends before it shows another PIN.
ombrafell_core::Status pairing_loop(const Setup& app, ombrafell_core::backend::HostBackend& host,
                                    const CancelToken& token);

// `host_start_pairing`: cancels the operation in the slot and starts the pairing thread.
Answer start_pairing(const Setup& app);
// `join_stream`: starts the join thread for `address` with the saved stream settings. A
// failure before the thread starts leaves the slot as it was.
Answer start_join(const Setup& app, std::string_view address);

}  // namespace ombrafell_app::commands
