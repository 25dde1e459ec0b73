// A pad's input report queue. The HID framework takes one input report at a time, while
// pad states arrive whenever the client sends them. Replies that must all arrive wait as
// priority entries, reports that carry a button or trigger press change wait in a ring,
// and of the continuous stick and sensor updates only the newest is kept.
#pragma once

#include <array>
#include <cstdint>

namespace ombrafell_driver {

inline constexpr std::uint32_t max_report_length = 64;

enum class EnqueueType : std::uint8_t { latest = 0, ring = 1, priority = 2 };

struct QueueEntry {
    std::array<std::uint8_t, max_report_length> data{};
    std::uint32_t length = 0;
    std::uint8_t report_id = 0;
    bool operator==(const QueueEntry&) const = default;
};

struct InputReportQueue {
    // The framework asked for the next report and none has been handed to it since.
    std::uint8_t ready = 0;
    // The entry being handed to the framework.
    QueueEntry current;
    std::array<QueueEntry, 4> priority;
    std::uint8_t priority_count = 0;
    std::array<QueueEntry, 16> ring;
    std::uint8_t ring_head = 0;
    std::uint8_t ring_count = 0;
    QueueEntry latest;
    std::uint8_t latest_pending = 0;
    // What the last pad state pressed, for telling changes from continuous updates.
    std::uint8_t known = 0;
    std::uint32_t last_buttons = 0;
    std::uint8_t last_left_trigger_pressed = 0;
    std::uint8_t last_right_trigger_pressed = 0;
};

// Forgets every waiting entry, the ready mark and the change detector.
void empty(InputReportQueue& queue);

// False only when a priority entry finds four already waiting. Missing data or a zero
// length is accepted and does nothing; data beyond 64 bytes is cut.
bool enqueue(InputReportQueue& queue, const std::uint8_t* data, std::uint32_t length, std::uint8_t report_id,
             EnqueueType type);

// The next entry for the framework, copied into `current`, or null when the framework has
// not asked for one or nothing waits (then it stays asking).
const QueueEntry* dequeue(InputReportQueue& queue);

// Whether a pad state changes the buttons or which triggers are pressed since the last one.
bool detect_change(InputReportQueue& queue, std::uint32_t buttons, std::uint8_t left_trigger,
                   std::uint8_t right_trigger);

}  // namespace ombrafell_driver
