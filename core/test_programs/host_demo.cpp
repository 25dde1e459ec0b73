// The app core's hosting for the main job: started with the app's folder (the engine and the
// gamepad-driver package beside it), a host app data folder and a guest app data folder, it
// shares this PC through `OwnHost`, offers a PIN, pairs a guest engine with it through
// `OwnClient`, checks the pairing, prints the host status as the front end reads it and
// stops sharing. The set-up's outside programs are whatever PATH finds.
#include <cstdio>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "core/child.hpp"
#include "core/own/client.hpp"
#include "core/own/host.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"

namespace {

using namespace ombrafell_core;
using namespace std::chrono_literals;

int fail(const char* step, const CoreError& error) {
    std::fprintf(stderr, "%s: %s\n", step, error.message().c_str());
    return 1;
}

const char* kind_word(backend::PinOfferState::Kind kind) {
    switch (kind) {
        case backend::PinOfferState::Kind::asking:
            return "asking";
        case backend::PinOfferState::Kind::paired:
            return "paired";
        case backend::PinOfferState::Kind::paused:
            return "paused";
        case backend::PinOfferState::Kind::renew:
            return "renew";
        case backend::PinOfferState::Kind::waiting:
            break;
    }
    return "waiting";
}

int run(const std::string& host_data, const std::string& guest_data) {
    own::host::OwnHost host(host_data);
    const auto prepared = host.prepare(false, backend::ControllerEmulation::automatic, [](const backend::Consent& c) {
        std::printf("consent asked: %s\n", c.step == backend::Consent::Step::driver ? "driver" : "firewall");
        return true;
    });
    if (!prepared) return fail("prepare", prepared.error());
    std::puts("hosting started");

    const auto pin = pin::Pin::generate();
    if (!pin) return fail("pin", pin.error());
    std::printf("PIN offered: %s\n", pin->digits().c_str());
    auto waiting = std::async(std::launch::async, [&] {
        return session::wait_for_guest(host, *pin, {}, [&](const backend::PinOfferState& state) {
            std::printf("PIN state: %s %s\n", kind_word(state.kind), state.guest.c_str());
            if (state.kind == backend::PinOfferState::Kind::asking) {
                std::puts("the host's user allows the guest");
                (void)host.answer_guest(true);
            }
        }, {});
    });
    settings::Settings guest_settings;
    guest_settings.display_name = "Demo guest";
    if (const auto saved = guest_settings.save(guest_data); !saved) return fail("guest settings", saved.error());
    const auto address = *address::HostAddress::parse("127.0.0.1");
    own::client::OwnClient guest(guest_data);
    const auto paired = guest.pair(address, *pin, 60s, {});
    const auto outcome = waiting.get();
    if (!paired) return fail("pair", paired.error());
    if (!outcome) return fail("pairing loop", outcome.error());
    std::puts("the guest paired");

    const auto known = guest.is_paired(address);
    if (!known) return fail("is_paired", known.error());
    std::printf("is_paired: %s\n", *known ? "true" : "false");

    const auto status = host.status();
    if (!status) return fail("status", status.error());
    nlohmann::ordered_json shown = *status;
    std::printf("host status: %s\n", shown.dump().c_str());
    (void)host.stop();
    std::puts("hosting stopped");
    return *known ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: ombrafell-host-demo APP_FOLDER HOST_APP_DATA GUEST_APP_DATA\n", stderr);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    child::set_program_folder_for_tests(argv[1]);
    return run(argv[2], argv[3]);
}
