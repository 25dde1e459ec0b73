/*
 * Keeps a pad's input reports in three holdings that dequeue drains in a fixed order: priority
 * entries oldest first, then the ring of change reports from its head, then the single newest
 * continuous update. A report leaves only once ready is set, and handing one out clears that mark
 * again, so each framework request gets at most one report.
 */
#include "driver/queue.hpp"

#include <algorithm>

namespace ombrafell_driver {
namespace {

void fill(QueueEntry& entry, const std::uint8_t* data, std::uint32_t length, std::uint8_t report_id) {
    entry.length = std::min(length, max_report_length);
    std::copy_n(data, entry.length, entry.data.begin());
    entry.report_id = report_id;
}

}  // namespace

void empty(InputReportQueue& q) {
    q.ready = 0;
    q.priority_count = 0;
    q.ring_head = 0;
    q.ring_count = 0;
    q.latest_pending = 0;
    q.known = 0;
    q.last_buttons = 0;
    q.last_left_trigger_pressed = 0;
    q.last_right_trigger_pressed = 0;
}

bool enqueue(InputReportQueue& q, const std::uint8_t* data, std::uint32_t length, std::uint8_t report_id,
             EnqueueType type) {
    if (data == nullptr || length == 0) return true;
    constexpr auto ring_size = static_cast<std::uint8_t>(std::tuple_size_v<decltype(q.ring)>);
    switch (type) {
        case EnqueueType::ring:
            // A change supersedes the continuous update that has not gone yet.
            q.latest_pending = 0;
            // A full ring drops its oldest entry: with head 3 and 16 waiting, head moves to 4 and
            // the new entry goes to (4 + 15) % 16 = 3, the freed slot.
            if (q.ring_count == ring_size) {
                q.ring_count = ring_size - 1;
                q.ring_head = static_cast<std::uint8_t>((q.ring_head + 1) % ring_size);
            }
            fill(q.ring[(q.ring_head + q.ring_count) % ring_size], data, length, report_id);
            ++q.ring_count;
            return true;
        case EnqueueType::priority:
            // A full priority array refuses the new entry rather than dropping a waiting one.
            if (q.priority_count == q.priority.size()) return false;
            fill(q.priority[q.priority_count++], data, length, report_id);
            return true;
        case EnqueueType::latest:
            fill(q.latest, data, length, report_id);
            q.latest_pending = 1;
            return true;
    }
    return true;
}

const QueueEntry* dequeue(InputReportQueue& q) {
    if (!q.ready) return nullptr;
    constexpr auto ring_size = static_cast<std::uint8_t>(std::tuple_size_v<decltype(q.ring)>);
    if (q.priority_count > 0) {
        q.current = q.priority[0];
        // The waiting priority entries move down one place so index 0 stays the oldest.
        std::copy(q.priority.begin() + 1, q.priority.begin() + q.priority_count, q.priority.begin());
        --q.priority_count;
    } else if (q.ring_count > 0) {
        q.current = q.ring[q.ring_head];
        q.ring_head = static_cast<std::uint8_t>((q.ring_head + 1) % ring_size);
        --q.ring_count;
    } else if (q.latest_pending) {
        q.current = q.latest;
        q.latest_pending = 0;
    } else {
        return nullptr;
    }
    // One report per ready: the next needs another request from the framework.
    q.ready = 0;
    return &q.current;
}

bool detect_change(InputReportQueue& q, std::uint32_t buttons, std::uint8_t left_trigger, std::uint8_t right_trigger) {
    // Only pressed or not matters for triggers: moving from 10 to 200 is no change, from 0 to 1
    // is.
    const std::uint8_t left = left_trigger > 0 ? 1 : 0;
    const std::uint8_t right = right_trigger > 0 ? 1 : 0;
    // The first state after empty counts as a change, since known is 0.
    const bool changed = !q.known || buttons != q.last_buttons || left != q.last_left_trigger_pressed ||
                         right != q.last_right_trigger_pressed;
    q.known = 1;
    q.last_buttons = buttons;
    q.last_left_trigger_pressed = left;
    q.last_right_trigger_pressed = right;
    return changed;
}

}  // namespace ombrafell_driver
