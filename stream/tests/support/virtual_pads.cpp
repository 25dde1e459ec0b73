/*
 * Drives SDL virtual joysticks that the gamepad layer takes for game controllers. `plug` attaches
 * a joystick, opens it as a game controller only long enough to read which joystick button and
 * axis stand behind each gamepad button and axis, and keeps the joystick open so the setters can
 * write through those tables. SDL's rumble requests reach the pad's Record through callback
 * userdata, and the Record is shared so the test can still read it after unplugging. A handle is
 * an index into `pads_`, which never shrinks, so handles stay valid and an unplugged pad just
 * keeps a null joystick.
 */
#include "stream/tests/support/virtual_pads.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <stdexcept>

namespace ombrafell_test {
namespace {

// Userdata is the Record pointer that plug stores. Appending under its mutex lets a reader holding
// the same mutex see whole entries, and returning 0 tells SDL the request succeeded.
int SDLCALL rumble(void* userdata, Uint16 low, Uint16 high) {
    auto* record = static_cast<VirtualPads::Record*>(userdata);
    std::lock_guard guard(record->mutex);
    record->rumbles.push_back({low, high});
    return 0;
}

// Device indices shift as joysticks come and go but instance ids do not, hence the scan; -1 when
// the instance is no longer attached.
int device_index(int instance) {
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) return i;
    }
    return -1;
}

}  // namespace

VirtualPads::VirtualPads() {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) throw std::runtime_error(SDL_GetError());
}

VirtualPads::~VirtualPads() {
    // Code that shuts SDL down as a whole takes the pads with it.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) return;
    for (std::size_t i = 0; i < pads_.size(); ++i) unplug(static_cast<int>(i));
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

int VirtualPads::plug(const std::string& name, std::uint16_t vendor, std::uint16_t product) {
    Pad pad;
    pad.record = std::make_shared<Record>();
    pad.name = name;
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    // Marks each declared axis and button as present: with n of them, (1 << n) - 1 sets bits 0 to
    // n-1.
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.button_mask = (1u << (SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1)) - 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = pad.name.empty() ? nullptr : pad.name.c_str();
    desc.userdata = pad.record.get();
    desc.Rumble = rumble;
    // The joystick lock keeps `index` naming this device until it has been opened.
    SDL_LockJoysticks();
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    SDL_GameController* gamepad = nullptr;
    if (index >= 0) {
        pad.instance = SDL_JoystickGetDeviceInstanceID(index);
        pad.joystick = SDL_JoystickOpen(index);
        gamepad = SDL_GameControllerOpen(index);
    }
    SDL_UnlockJoysticks();
    if (index < 0 || !pad.joystick || !gamepad) return -1;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        const auto bind = SDL_GameControllerGetBindForButton(gamepad, static_cast<SDL_GameControllerButton>(b));
        pad.buttons.push_back(bind.bindType == SDL_CONTROLLER_BINDTYPE_BUTTON ? bind.value.button : -1);
    }
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        const auto bind = SDL_GameControllerGetBindForAxis(gamepad, static_cast<SDL_GameControllerAxis>(a));
        pad.axes.push_back(bind.bindType == SDL_CONTROLLER_BINDTYPE_AXIS ? bind.value.axis : -1);
    }
    SDL_GameControllerClose(gamepad);
    pads_.push_back(std::move(pad));
    const int handle = static_cast<int>(pads_.size() - 1);
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) set_axis(handle, a, 0);
    return handle;
}

void VirtualPads::unplug(int i) {
    auto& pad = pads_.at(static_cast<std::size_t>(i));
    // An unplugged pad keeps its entry with a null joystick, so unplugging it again, as the
    // destructor may, does nothing.
    if (!pad.joystick) return;
    SDL_LockJoysticks();
    SDL_JoystickClose(pad.joystick);
    pad.joystick = nullptr;
    const int index = device_index(pad.instance);
    if (index >= 0) SDL_JoystickDetachVirtual(index);
    SDL_UnlockJoysticks();
}

void VirtualPads::set_button(int pad, int button, bool down) {
    const auto& p = pads_.at(static_cast<std::size_t>(pad));
    SDL_JoystickSetVirtualButton(p.joystick, p.buttons.at(static_cast<std::size_t>(button)), down ? 1 : 0);
}

void VirtualPads::set_axis(int pad, int axis, std::int16_t value) {
    const auto& p = pads_.at(static_cast<std::size_t>(pad));
    int raw = value;
    // A trigger reads the joystick axis's whole range as 0..32767.
    if (axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
        // Spreads 0..32767 over the whole raw range: 0 gives -32768 (released), 16384 gives 0 and
        // 32767 gives 32766; any negative value clamps to -32768.
        raw = std::clamp(int{value} * 2 - 32768, -32768, 32767);
    }
    SDL_JoystickSetVirtualAxis(p.joystick, p.axes.at(static_cast<std::size_t>(axis)), static_cast<Sint16>(raw));
}

std::shared_ptr<VirtualPads::Record> VirtualPads::record(int pad) const {
    return pads_.at(static_cast<std::size_t>(pad)).record;
}

}  // namespace ombrafell_test
