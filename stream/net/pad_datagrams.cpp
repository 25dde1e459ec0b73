/*
 * Schedules up to two delayed repeat sends of each pad's latest datagram and filters incoming pad
 * datagrams. PadCopies remembers one schedule per pad; due() returns the copies whose time has
 * come, and next_due() gives the time to wake. PadGate drops datagrams during a quiet period after
 * an unplug, and any sequence number not above the last one accepted.
 */
#include "stream/net/pad_datagrams.hpp"

namespace ombrafell_stream::net::pad_datagrams {
namespace {

Clock::duration offset_of(int copies_sent) {
    // Both delays are measured from the original send time, not from the previous copy.
    return copies_sent == 0 ? Clock::duration(first_copy_after) : Clock::duration(second_copy_after);
}

}  // namespace

void PadCopies::sent(std::uint8_t pad, const input::InputEvent& event, SharedDatagram datagram, Instant now) {
    auto it = pending_.find(pad);
    // Resending the same event keeps its schedule; a different event replaces it and restarts the
    // copies at zero.
    if (it != pending_.end() && it->second.event == event) return;
    pending_.insert_or_assign(pad, Schedule{event, std::move(datagram), now, 0});
}

std::vector<SharedDatagram> PadCopies::due(Instant now) {
    std::vector<SharedDatagram> copies;
    for (auto& [pad, schedule] : pending_) {
        // If both copies are overdue, one call returns both, and never more than two.
        while (schedule.copies_sent < 2 && schedule.sent_at + offset_of(schedule.copies_sent) <= now) {
            copies.push_back(schedule.datagram);
            ++schedule.copies_sent;
        }
    }
    return copies;
}

std::optional<Instant> PadCopies::next_due() const {
    std::optional<Instant> earliest;
    for (const auto& [pad, schedule] : pending_) {
        if (schedule.copies_sent >= 2) continue;
        const Instant at = schedule.sent_at + offset_of(schedule.copies_sent);
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

bool PadGate::accept(std::uint8_t pad, std::uint64_t seq, Instant now) {
    if (auto it = unplugged_at_.find(pad); it != unplugged_at_.end()) {
        // A clock reading earlier than the unplug counts as no time elapsed, so the datagram is
        // still rejected.
        const auto since = now < it->second ? Clock::duration::zero() : now - it->second;
        if (since < unplug_quiet) return false;
    }
    // A new pad starts at 0, so sequence 0 is never accepted. A datagram rejected during the quiet
    // period leaves the last sequence unchanged.
    auto& last = last_seq_[pad];
    if (seq <= last) return false;
    last = seq;
    return true;
}

void PadGate::unplugged(std::uint8_t pad, Instant now) { unplugged_at_[pad] = now; }

}  // namespace ombrafell_stream::net::pad_datagrams
