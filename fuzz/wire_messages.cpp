// Any text through every reader of the wire's JSON messages: control messages both ways,
// gamepad datagrams, input events, link reports (and the parity control they feed).
#include "fuzz/common.hpp"
#include "stream/fec.hpp"
#include "stream/input.hpp"
#include "stream/net/control.hpp"
#include "stream/wire_json.hpp"

using namespace ombrafell_stream;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ombrafell_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = ombrafell_fuzz::text(data, size);
    if (auto m = net::control::Hello::decode(body)) (void)m->encode();
    if (auto m = net::control::Reply::decode(body)) (void)m->encode();
    if (auto m = net::control::GuestEvent::decode(body)) (void)m->encode();
    if (auto m = net::control::HostEvent::decode(body)) (void)m->encode();
    if (auto m = net::control::PadDatagram::decode(body)) (void)m->encode();
    (void)input::decode(body);
    if (auto object = wire_json::parse(body)) {
        if (auto report = fec::read_link_report(*object)) {
            fec::ParityControl control(fec::ParitySettings{});
            (void)control.update(*report);
        }
    }
    return 0;
}
