// The text form of an IPv6 address as RFC 5952 recommends it (glibc's inet_ntop writes
// some addresses otherwise, ::2:3 as ::0.2.0.3).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ombrafell_stream::net {

// Lower-case groups without leading zeros, the first longest run of two or more zero
// groups as "::", and an IPv4-mapped address ending in dotted decimal (::ffff:1.2.3.4).
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace ombrafell_stream::net
