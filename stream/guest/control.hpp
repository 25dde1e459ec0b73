// The guest's two helper threads of a stream. "guest-control" keeps the host informed:
// clock pings every 100 ms, a link report every report period, and a key frame request
// every 200 ms while the picture is broken. "guest-controllers" runs the local gamepads.
// Both end once the shared running flag is cleared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream/client/stream.hpp"
#include "stream/error.hpp"
#include "stream/fec.hpp"
#include "stream/guest/link.hpp"
#include "stream/guest/shared.hpp"
#include "stream/pads/pads.hpp"

namespace ombrafell_stream::guest {

inline constexpr std::chrono::milliseconds ping_interval{100};
inline constexpr std::chrono::milliseconds keyframe_request_interval{200};
inline constexpr std::chrono::milliseconds control_tick{10};
inline constexpr std::uint32_t min_report_period_ms = 10;

// The report period for the host's announced report_ms: never below 10 ms.
std::uint32_t report_period_ms(std::uint32_t report_ms);

// The report of one period that ended at `now`: its counters, its length in whole
// milliseconds and the median of its delay samples (none without samples).
fec::LinkReport make_report(const Period& period, Instant now);

// The body of "guest-control" over any link.
void control_loop(Link& link, std::uint32_t report_ms, Shared& shared);

// The local gamepad loop that "guest-controllers" runs: `pads::run`, unless a test gives its
// own.
using PadLoop = std::function<Status(const std::vector<std::string>& unshared, Link& link, Shared& shared,
                                     pads::RumbleQueue& rumble)>;

// Starts "guest-control" for the stream, or over any link. A fault that escapes the thread's
// body ends only that thread; the stream goes on.
Result<std::thread> start_control(std::shared_ptr<client::Stream> stream, std::shared_ptr<Shared> shared);
Result<std::thread> start_control(std::shared_ptr<Link> link, std::uint32_t report_ms, std::shared_ptr<Shared> shared);

// Starts "guest-controllers": the local gamepads until the running flag is cleared. When
// they cannot be read, the warning "controllers are not shared" is logged and the stream
// goes on without them, as it does when a fault escapes the loop.
Result<std::thread> start_controllers(std::shared_ptr<pads::RumbleQueue> rumble, std::vector<std::string> unshared,
                                      std::shared_ptr<Shared> shared, std::shared_ptr<client::Stream> stream,
                                      PadLoop pad_loop = pads::run);
Result<std::thread> start_controllers(std::shared_ptr<pads::RumbleQueue> rumble, std::vector<std::string> unshared,
                                      std::shared_ptr<Shared> shared, std::shared_ptr<Link> link, PadLoop pad_loop);

// The body of "guest-controllers" over any link.
void controllers_loop(pads::RumbleQueue& rumble, const std::vector<std::string>& unshared, Shared& shared,
                      Link& link, const PadLoop& pad_loop = pads::run);

}  // namespace ombrafell_stream::guest
