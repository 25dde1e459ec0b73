/*
 * Keeps pairing state between the app, which offers the shown PIN repeatedly, and one guest's
 * attempt: begin hands out the PIN and marks an attempt in progress, and failed, or proved then
 * settled, end it. offer checks in a fixed order: a pairing allowed with this PIN, an active
 * lock-out, a retired PIN, a waiting guest, and only then records the PIN.
 */
#include "stream/pair_gate.hpp"

namespace ombrafell_stream::pair_gate {
namespace {

// Whole seconds from `now` to `until`, any fraction rounded up.
std::uint64_t seconds_left(Instant now, Instant until) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    if (left <= 0) return 0;
    // Example: 1.2 s left is 1,200,000,000 ns, and adding 999,999,999 before dividing gives 2;
    // exactly 30 s gives 30.
    return (static_cast<std::uint64_t>(left) + 999'999'999u) / 1'000'000'000u;
}

}  // namespace

json::Value PinState::to_json() const {
    json::Value o = json::Value::object();
    std::visit(
        [&o](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Waiting>) {
                o["state"] = "waiting";
            } else if constexpr (std::is_same_v<T, Asking>) {
                o["state"] = "asking";
                o["guest"] = s.guest;
            } else if constexpr (std::is_same_v<T, Paired>) {
                o["state"] = "paired";
                o["guest"] = s.guest;
            } else if constexpr (std::is_same_v<T, Paused>) {
                o["state"] = "paused";
                o["seconds"] = s.seconds;
            } else {
                o["state"] = "renew";
            }
        },
        value);
    return o;
}

std::chrono::seconds PairGate::lockout_length(std::uint32_t lockouts) {
    // 0 earlier lock-outs give 30 s, 1 gives 60, 4 gives 480; the check keeps the shift small.
    if (lockouts < 5) return std::chrono::seconds(30 << lockouts);
    return std::chrono::seconds(900);
}

PinState PairGate::offer(const std::string& pin, Instant now) {
    // Checked before the lock-out, so an allowed pairing is reported once, even during a lock-out,
    // and then forgotten.
    if (allowed_pairing_ && allowed_pairing_->pin == pin) {
        std::string guest = std::move(allowed_pairing_->guest);
        allowed_pairing_.reset();
        return PinState{PinState::Paired{std::move(guest)}};
    }
    if (locked_until_) {
        if (now < *locked_until_) return PinState{PinState::Paused{seconds_left(now, *locked_until_)}};
        locked_until_.reset();
    }
    if (retired_pin_ && *retired_pin_ == pin) return PinState{PinState::Renew{}};
    if (awaiting_) return PinState{PinState::Asking{awaiting_->guest}};
    // A new PIN on show starts its own count of failures.
    if (!shown_pin_ || *shown_pin_ != pin) {
        shown_pin_ = pin;
        failures_ = 0;
    }
    return PinState{PinState::Waiting{}};
}

std::variant<std::string, Refusal> PairGate::begin(Instant now) {
    if (locked_until_ && now < *locked_until_) {
        return Refusal{"Too many wrong PINs. The host shows a new PIN in " +
                       std::to_string(seconds_left(now, *locked_until_)) + " seconds."};
    }
    if (in_progress_) return Refusal{"Another device is pairing with this host. Try again in a minute."};
    if (shown_pin_) {
        // Held until failed or settled, so a second guest is refused meanwhile.
        in_progress_ = true;
        return *shown_pin_;
    }
    return Refusal{"The host is not showing a PIN. Press Host on the host to get one."};
}

void PairGate::failed(Instant now) {
    in_progress_ = false;
    ++failures_;
    if (failures_ >= 3) {
        failures_ = 0;
        // With shown_pin_ empty, begin refuses until the app offers a new PIN; offering the
        // retired one answers Renew.
        retired_pin_ = std::move(shown_pin_);
        shown_pin_.reset();
        locked_until_ = now + lockout_length(lockouts_);
        if (lockouts_ < UINT32_MAX) ++lockouts_;
    }
}

void PairGate::proved(const std::string& guest) { awaiting_ = Awaiting{guest, std::nullopt}; }

void PairGate::settled(bool allowed) {
    in_progress_ = false;
    std::optional<std::string> pin = std::move(shown_pin_);
    shown_pin_.reset();
    std::optional<Awaiting> awaiting = std::move(awaiting_);
    awaiting_.reset();
    if (allowed) {
        // Success resets the lock-out growth; a refused PIN is retired like a failed one.
        lockouts_ = 0;
        if (pin) allowed_pairing_ = AllowedPairing{std::move(*pin), awaiting ? std::move(awaiting->guest) : std::string()};
        else allowed_pairing_.reset();
    } else {
        retired_pin_ = std::move(pin);
    }
}

void PairGate::clear() {
    shown_pin_.reset();
    failures_ = 0;
    // A guest still waiting gets verdict false, so a later answer is not taken.
    if (awaiting_) awaiting_->verdict = false;
}

bool PairGate::answer(bool allow) {
    if (!awaiting_ || awaiting_->verdict) return false;
    awaiting_->verdict = allow;
    return true;
}

}  // namespace ombrafell_stream::pair_gate
