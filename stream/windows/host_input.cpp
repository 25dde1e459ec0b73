#include "stream/windows/host_input.hpp"

#include <type_traits>

#include "stream/log.hpp"

namespace ombrafell_stream::windows::host_input {
namespace {

constexpr const char* target = "ombrafell_stream::windows::host_input";

using gamepad::PadModel;

}  // namespace

Environment system_environment() {
    return Environment{stand_in::system_send_input(), stand_in::system_desktop_topology(), stand_in::system_device_io(),
                       [] { return std::chrono::steady_clock::now(); }};
}

PadModel choose_model(input::Emulation emulation, input::PadFamily family, std::uint32_t offered) {
    PadModel model = PadModel::XboxSeries;
    switch (emulation) {
        case input::Emulation::automatic:
            model = family == input::PadFamily::play_station ? PadModel::DualSense : PadModel::XboxSeries;
            break;
        case input::Emulation::xbox: model = PadModel::XboxSeries; break;
        case input::Emulation::dualshock4: model = PadModel::DualShock4; break;
        case input::Emulation::dualsense: model = PadModel::DualSense; break;
    }
    // Xbox Series is the fallback even when the driver does not list it either.
    return gamepad::offers(offered, model) ? model : PadModel::XboxSeries;
}

void Pads::remove(server::SessionId guest, std::uint8_t pad) {
    refused.erase({guest, pad});
    auto it = slots.find({guest, pad});
    if (it == slots.end()) return;
    auto slot = it->second;
    slots.erase(it);
    last_rumble.erase(slot);
    if (driver) (void)driver->destroy(slot);
    logging::info(target, "virtual controller unplugged",
                  {logging::field("guest", guest), logging::field("pad", pad), logging::field("id", slot)});
}

HostInput::HostInput(std::uint32_t screen, input::Emulation emulation)
    : HostInput(screen, emulation, system_environment()) {}

HostInput::HostInput(std::uint32_t screen, input::Emulation emulation, Environment environment)
    : devices_(std::move(environment.devices)),
      now_(std::move(environment.now)),
      injector_(screen, std::move(environment.send_input), std::move(environment.topology)) {
    pads_.emulation = emulation;
}

void HostInput::input(server::SessionId guest, const input::InputEvent& event) {
    if (const auto* pad = std::get_if<input::PadEvent>(&event)) {
        pad_state(guest, *pad);
    } else if (const auto* removed = std::get_if<input::PadRemovedEvent>(&event)) {
        std::lock_guard lock(pads_mutex_);
        pads_.remove(guest, removed->pad);
    } else {
        injector_.inject(event);
    }
}

void HostInput::pad_state(server::SessionId guest, const input::PadEvent& event) {
    std::lock_guard lock(pads_mutex_);
    const PadKey key{guest, event.pad};

    auto found = pads_.slots.find(key);
    std::uint32_t slot = 0;
    if (found != pads_.slots.end()) {
        slot = found->second;
    } else {
        const auto now = now_();
        if (!pads_.driver && (!pads_.last_open || now - *pads_.last_open >= open_interval)) {
            pads_.last_open = now;
            auto opened = gamepad::Driver::open(devices_);
            if (opened) {
                pads_.driver.emplace(std::move(opened).take());
            } else {
                logging::warn(target, opened.error().to_string());
            }
        }
        if (!pads_.driver) return;

        // A refused pad waits before its next attempt, so its state updates neither flood
        // the log nor hold everyone's pads behind a failing request.
        auto refused = pads_.refused.find(key);
        if (refused != pads_.refused.end() && now - refused->second < plug_retry_interval) return;

        std::optional<std::uint32_t> free;
        for (std::uint32_t candidate = 0; candidate < gamepad::slot_count && !free; ++candidate) {
            bool taken = false;
            for (const auto& [_, held] : pads_.slots) taken = taken || held == candidate;
            if (!taken) free = candidate;
        }
        if (!free) return;
        slot = *free;

        auto model = choose_model(pads_.emulation, event.family, pads_.driver->models());
        auto created = pads_.driver->create(slot, static_cast<std::uint16_t>(model));
        if (!created) {
            if (refused == pads_.refused.end()) {
                logging::warn(target, "could not plug in a virtual controller",
                              {logging::field("error", created.error().to_string())});
                pads_.refused.emplace(key, now);
            } else {
                refused->second = now;
            }
            return;
        }
        if (refused != pads_.refused.end()) pads_.refused.erase(refused);
        logging::info(target, "virtual controller plugged in",
                      {logging::field("guest", guest), logging::field("pad", event.pad), logging::field("id", slot),
                       logging::field("profile", gamepad::name(model))});
        pads_.slots.emplace(key, slot);
    }

    auto submitted = pads_.driver->submit(slot, event.state);
    if (!submitted) {
        logging::debug(target, "controller update refused", {logging::field("error", submitted.error().to_string())});
    }
}

void HostInput::guest_left(server::SessionId guest) {
    std::lock_guard lock(pads_mutex_);
    std::vector<std::uint8_t> pads;
    for (const auto& [key, _] : pads_.slots) {
        if (key.first == guest) pads.push_back(key.second);
    }
    for (auto pad : pads) pads_.remove(guest, pad);
    // Refusals of pads that never got a controller are forgotten with the guest.
    std::erase_if(pads_.refused, [&](const auto& entry) { return entry.first.first == guest; });
}

std::vector<net::control::HostEvent> HostInput::feedback(server::SessionId guest) {
    std::lock_guard lock(pads_mutex_);
    std::vector<net::control::HostEvent> events;
    if (!pads_.driver) return events;
    for (auto it = pads_.slots.lower_bound({guest, 0}); it != pads_.slots.end() && it->first.first == guest; ++it) {
        auto slot = it->second;
        auto rumble = pads_.driver->poll_rumble(slot);
        if (!rumble) continue;
        auto last = pads_.last_rumble.find(slot);
        if (last != pads_.last_rumble.end() && last->second == *rumble) continue;
        pads_.last_rumble[slot] = *rumble;
        // Copied in: moving a fresh event trips a false "may be used uninitialized" in GCC 12.
        const net::control::HostEvent event{net::control::HostEvent::Rumble{it->first.second, rumble->low, rumble->high}};
        events.push_back(event);
    }
    return events;
}

}  // namespace ombrafell_stream::windows::host_input
