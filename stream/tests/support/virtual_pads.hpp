// Gamepads for tests: SDL virtual joysticks that look like game controllers, with the test
// setting their buttons and axes and recording the rumble SDL asks of them. Headless.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct _SDL_Joystick;

namespace ombrafell_test {

class VirtualPads {
public:
    struct Rumble {
        std::uint16_t low = 0;
        std::uint16_t high = 0;
        bool operator==(const Rumble&) const = default;
    };
    // What one pad was told to do, kept beyond the pad's life.
    struct Record {
        std::mutex mutex;
        std::vector<Rumble> rumbles;
    };

    // Starts SDL's joystick layer for the test (taking a reference that the code under test
    // adds to).
    VirtualPads();
    // Unplugs every pad still plugged and lets go of the test's reference; nothing when SDL
    // was shut down as a whole meanwhile (which unplugs every virtual pad).
    ~VirtualPads();
    VirtualPads(const VirtualPads&) = delete;
    VirtualPads& operator=(const VirtualPads&) = delete;

    // Plugs a pad in; returns its handle for the calls below, or -1.
    int plug(const std::string& name, std::uint16_t vendor, std::uint16_t product);
    void unplug(int pad);
    // Buttons and axes by the gamepad layer's numbers, as the gamepad layer will read them
    // (a trigger from 0, released, to 32767). A new pad reads all released and centred.
    void set_button(int pad, int button, bool down);
    void set_axis(int pad, int axis, std::int16_t value);
    std::shared_ptr<Record> record(int pad) const;

private:
    struct Pad {
        int instance = -1;
        _SDL_Joystick* joystick = nullptr;
        std::shared_ptr<Record> record;
        std::string name;
        // The joystick's button and axis behind each gamepad button and axis.
        std::vector<int> buttons;
        std::vector<int> axes;
    };
    std::vector<Pad> pads_;
};

}  // namespace ombrafell_test
