// Any bytes as guests.json or hosts.json: a list of peers or an error.
#include "fuzz/common.hpp"
#include "stream/net/peers.hpp"

using namespace ombrafell_stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto list = net::peers::Peers::from_text(ombrafell_fuzz::text(data, size))) {
        (void)net::peers::Peers::to_text(*list);
    }
    return 0;
}
