// The engine with one gamepad plugged in before it starts: an Xbox Series pad (SDL virtual
// joystick) that holds A and its left stick at x 1000 for the whole run. SDL's virtual pads
// exist only inside the process that made them, so a test of `play` with a local gamepad runs
// the engine through this program. The arguments are the engine's.
#include <SDL2/SDL.h>

#include <cstdio>

#include "stream/main/entry.hpp"
#include "stream/tests/support/virtual_pads.hpp"

int main(int argc, char** argv) {
    ombrafell_test::VirtualPads pads;
    const int pad = pads.plug("Xbox Series pad", 0x045E, 0x0B12);
    if (pad < 0) {
        std::fprintf(stderr, "cannot plug the virtual gamepad: %s\n", SDL_GetError());
        return 1;
    }
    pads.set_button(pad, SDL_CONTROLLER_BUTTON_A, true);
    pads.set_axis(pad, SDL_CONTROLLER_AXIS_LEFTX, 1000);
    return ombrafell_stream::main(argc, argv);
}
