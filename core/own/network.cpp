#include "core/own/network.hpp"

#include <fmt/format.h>

#include "core/json_write.hpp"

namespace ombrafell_core::own::network {

void to_json(nlohmann::ordered_json& out, const NetworkStatus& s) {
    using json_write::or_null;
    out = nlohmann::ordered_json::object();
    out["publicIp"] = s.public_ip ? nlohmann::ordered_json(fmt::format("{}.{}.{}.{}", (*s.public_ip)[0],
                                                                     (*s.public_ip)[1], (*s.public_ip)[2],
                                                                     (*s.public_ip)[3]))
                                  : nullptr;
    out["source"] = s.source ? nlohmann::ordered_json(words::word(*s.source)) : nullptr;
    out["lookup"] = words::word(s.lookup);
    out["forwarding"] = words::word(s.forwarding);
    out["lookupMessage"] = or_null(s.lookup_message);
    out["forwardingMessage"] = or_null(s.forwarding_message);
}

}  // namespace ombrafell_core::own::network
