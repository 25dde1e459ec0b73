// Any bytes as a sealed media datagram: opened or refused, never more.
#include "stream/net/crypto.hpp"

using namespace ombrafell_stream::net::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Opener opener(Key{});
    auto opened = opener.open(std::span<const std::uint8_t>(data, size));
    (void)opened;
    return 0;
}
