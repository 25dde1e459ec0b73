/*
 * Wraps the part of SDL 2's game controller interface the gamepad code needs. start and stop bring
 * up and take down the controller and event subsystems, undoing any partial start. Events are
 * reduced to controller added and removed, and everything else becomes other. Gamepad is a
 * move-only owner of one SDL controller handle and closes it when destroyed or overwritten.
 * gamepads lists joystick device indices that SDL recognises as game controllers, the ids open
 * takes.
 */
#include "stream/pads/sdl.hpp"

#include <SDL2/SDL.h>

#include <utility>

namespace ombrafell_stream::pads::sdl {

std::string last_error() { return SDL_GetError(); }

Status start() {
    // This hint lets SDL keep delivering joystick events while the application's window is not
    // focused.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // Buttons by position: south is south whatever its label says.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    // SDL_Init(0) starts no subsystem; the two subsystems are started separately so a failure in
    // either can be undone on its own.
    if (SDL_Init(0) != 0) return Error("starting SDL: " + last_error());
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        auto error = Error("reading controllers: " + last_error());
        SDL_Quit();
        return error;
    }
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
        auto error = Error("reading controllers: " + last_error());
        // The controller subsystem is already up, so it is shut before SDL itself.
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        SDL_Quit();
        return error;
    }
    return {};
}

void stop() {
    // Shutdown goes in reverse of start.
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_Quit();
}

namespace {

Event convert(const SDL_Event& e) {
    switch (e.type) {
        case SDL_CONTROLLERDEVICEADDED:
            return Event{Event::Type::gamepad_added, e.cdevice.which};  // a device index
        case SDL_CONTROLLERDEVICEREMOVED:
            return Event{Event::Type::gamepad_removed, e.cdevice.which};  // an instance id
        default:
            return Event{};
    }
}

}  // namespace

std::optional<Event> wait_event(int milliseconds) {
    SDL_Event e;
    // A return of 0 means either a timeout or an error, and both come back as no event.
    if (SDL_WaitEventTimeout(&e, milliseconds) == 0) return std::nullopt;
    return convert(e);
}

std::optional<Event> poll_event() {
    SDL_Event e;
    if (SDL_PollEvent(&e) == 0) return std::nullopt;
    return convert(e);
}

std::optional<Gamepad> Gamepad::open(std::int32_t id) {
    auto* handle = SDL_GameControllerOpen(id);
    if (!handle) return std::nullopt;
    return Gamepad(handle);
}

Gamepad::~Gamepad() {
    if (handle_) SDL_GameControllerClose(handle_);
}

// The source is left null so its destructor does not close the moved handle.
Gamepad::Gamepad(Gamepad&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Gamepad& Gamepad::operator=(Gamepad&& other) noexcept {
    if (this != &other) {
        // The current handle is closed before the other's is taken, and the self-check keeps a
        // self-move from closing its own handle.
        if (handle_) SDL_GameControllerClose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

std::uint32_t Gamepad::instance_id() const {
    // SDL's signed joystick instance id is cast to unsigned, the type the removal path casts its
    // id to before lookup.
    return static_cast<std::uint32_t>(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(handle_)));
}

std::uint16_t Gamepad::vendor() const { return SDL_GameControllerGetVendor(handle_); }
std::uint16_t Gamepad::product() const { return SDL_GameControllerGetProduct(handle_); }

std::optional<std::string> Gamepad::name() const {
    const char* name = SDL_GameControllerName(handle_);
    if (!name) return std::nullopt;
    return std::string(name);
}

Type Gamepad::type() const {
    // Any type other than the three PlayStation ones, including unknown, maps to other.
    switch (SDL_GameControllerGetType(handle_)) {
        case SDL_CONTROLLER_TYPE_PS3:
            return Type::ps3;
        case SDL_CONTROLLER_TYPE_PS4:
            return Type::ps4;
        case SDL_CONTROLLER_TYPE_PS5:
            return Type::ps5;
        default:
            return Type::other;
    }
}

bool Gamepad::button(int button) const {
    // The int is cast straight to SDL's enum, so the gamepad layer's numbering must match SDL's
    // button order.
    return SDL_GameControllerGetButton(handle_, static_cast<SDL_GameControllerButton>(button)) != 0;
}

std::int16_t Gamepad::axis(int axis) const {
    return SDL_GameControllerGetAxis(handle_, static_cast<SDL_GameControllerAxis>(axis));
}

bool Gamepad::rumble(std::uint16_t low, std::uint16_t high, std::uint32_t milliseconds) const {
    // SDL reports success as 0.
    return SDL_GameControllerRumble(handle_, low, high, milliseconds) == 0;
}

Result<std::vector<std::int32_t>> gamepads() {
    const int count = SDL_NumJoysticks();
    // A negative count is SDL's error signal.
    if (count < 0) return Error(last_error());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < count; ++i) {
        // Joystick indices SDL cannot treat as game controllers are skipped.
        if (SDL_IsGameController(i)) ids.push_back(i);
    }
    return ids;
}

}  // namespace ombrafell_stream::pads::sdl
