/*
 * Serializes the status records into JSON objects and derives the encoder's live values from the
 * running stream's description and the fan-out's current cells.
 */
#include "stream/server/status.hpp"

namespace ombrafell_stream::server {

json::Value SessionStatus::to_json() const {
    return json::Value{
        {"guest", guest},
        {"address", address},
        {"home_network", home_network},
        {"software_decode", software_decode},
        {"shared", shared},
        {"asked", asked.to_value()},
        {"arrived_kbps", arrived_kbps},
        {"queue_ms", queue_ms},
        {"frames", frames},
        {"repaired", repaired},
        {"lost", lost},
        {"connected_secs", connected_secs},
    };
}

json::Value Live::to_json() const {
    return json::Value{
        {"width", width},
        {"height", height},
        {"fps", fps},
        {"bitrate_kbps", bitrate_kbps},
        {"parity_percent", parity_percent},
        {"frame_skipping", frame_skipping},
    };
}

Live live_values(const net::control::StreamInfo& stream, std::uint32_t fanout_height, std::uint32_t bitrate_kbps,
                 std::uint16_t parity_percent, bool relief) {
    Live live;
    // A fan-out height of 0 means no height has been picked yet, so the description's height
    // stands.
    live.height = fanout_height != 0 ? fanout_height : stream.height;
    // A description height of 0 divides by 1 instead of 0.
    const std::uint64_t base_height = stream.height == 0 ? 1 : stream.height;
    const std::uint64_t width = std::uint64_t{stream.width} * live.height / base_height;
    // Scaling keeps the aspect ratio, is clamped to 32 bits, then the lowest bit is cleared. A
    // 1366x768 description at height 480 gives 853.75, so 853, and then 852.
    live.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, 0xFFFFFFFFu)) & ~std::uint32_t{1};
    // Integer halving, so 59 fps reports 29.
    live.fps = relief ? stream.fps / 2u : stream.fps;
    live.bitrate_kbps = bitrate_kbps;
    live.parity_percent = parity_percent;
    live.frame_skipping = relief;
    return live;
}

json::Value Status::to_json() const {
    json::Value list = json::Value::array();
    for (const auto& s : sessions) list.push_back(s.to_json());
    return json::Value{
        {"active_sessions", active_sessions},
        {"stream", stream ? stream->to_value() : json::Value(nullptr)},
        {"live", live ? live->to_json() : json::Value(nullptr)},
        {"sessions", std::move(list)},
    };
}

}  // namespace ombrafell_stream::server
