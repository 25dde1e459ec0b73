// The calls of the UPnP IGD client library (miniupnpc 2.2.4) that the router code makes, in
// one place: later versions of the library add arguments and return codes. The SSDP search
// and the fetch of the gateway's description are the router code's own: the library's search
// waits the whole time limit for each device type in turn, even after a gateway has answered,
// and its fetch has time limits of its own, longer than the search's.
#pragma once

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <optional>
#include <string>

namespace ombrafell_core::own::upnp::client {

// UPnP's "SpecifiedArrayIndexInvalid": the rule list has no entry at that index.
inline constexpr int invalid_array_index = 713;

// What the search found: the control address and type of the gateway's connection service.
struct Found {
    std::string control_url;
    std::string service_type;
};

// The gateway described by `description`, the root description fetched from `location`, when
// it is an Internet Gateway Device (it offers the common interface configuration and a WAN
// connection service). The description is fetched by the caller, within its own time limit.
inline std::optional<Found> gateway_in(const std::string& location, const std::string& description) {
    UPNPUrls urls{};
    IGDdatas data{};
    parserootdesc(description.data(), static_cast<int>(description.size()), &data);
    GetUPNPUrls(&urls, &data, location.c_str(), 0);
    std::optional<Found> found;
    const std::string common = data.CIF.servicetype;
    if (common.find("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:") == 0 && urls.controlURL != nullptr &&
        data.first.servicetype[0] != '\0') {
        found = Found{urls.controlURL, data.first.servicetype};
    }
    FreeUPNPUrls(&urls);
    return found;
}

// The external address as text; 0 or the router's UPnP error code, or a negative code for a
// failure on the way.
inline int external_address(const Found& g, std::string& out) {
    char text[64] = {};
    const int code = UPNP_GetExternalIPAddress(g.control_url.c_str(), g.service_type.c_str(), text);
    out = text;
    return code;
}

inline int add_port_mapping(const Found& g, const std::string& port, const std::string& client,
                            const std::string& description, const std::string& lease) {
    return UPNP_AddPortMapping(g.control_url.c_str(), g.service_type.c_str(), port.c_str(), port.c_str(),
                               client.c_str(), description.c_str(), "UDP", nullptr, lease.c_str());
}

inline int delete_port_mapping(const Found& g, const std::string& port) {
    return UPNP_DeletePortMapping(g.control_url.c_str(), g.service_type.c_str(), port.c_str(), "UDP", nullptr);
}

// One rule as the router lists it, in the library's buffers.
struct RawEntry {
    char external_port[6] = {};
    char internal_client[16] = {};
    char internal_port[6] = {};
    char protocol[4] = {};
    char description[80] = {};
    char enabled[4] = {};
    char remote_host[64] = {};
    char lease[16] = {};
};

inline int generic_entry(const Found& g, unsigned index, RawEntry& e) {
    const std::string text = std::to_string(index);
    return UPNP_GetGenericPortMappingEntry(g.control_url.c_str(), g.service_type.c_str(), text.c_str(),
                                           e.external_port, e.internal_client, e.internal_port, e.protocol,
                                           e.description, e.enabled, e.remote_host, e.lease);
}

}  // namespace ombrafell_core::own::upnp::client
