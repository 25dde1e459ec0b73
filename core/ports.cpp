/*
 * Describes the single forwarded port; to_json writes the protocol as its table word, e.g. "udp".
 */
#include "core/ports.hpp"

namespace ombrafell_core::ports {

void to_json(nlohmann::ordered_json& out, const PortRule& rule) {
    out = nlohmann::ordered_json::object();
    out["protocol"] = words::word(rule.protocol);
    out["port"] = rule.port;
    out["purpose"] = rule.purpose;
}

PortRule streaming() { return {Protocol::udp, 47910, "Everything: control, video, sound and input (encrypted)"}; }

}  // namespace ombrafell_core::ports
