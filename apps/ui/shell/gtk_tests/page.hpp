// Driving the app's main view as a person at the keyboard does, and reading what it shows,
// through the test hook.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/gtk_tests/app_process.hpp"

namespace ombrafell_app_test {

class XDisplay;

// The command's outcome as the page's bridge gives it: {"kind", "value"}.
nlohmann::json invoke(RunningApp& app, const std::string& name,
                      const nlohmann::json& args = nlohmann::json::object());

// The text of the first element matching `selector` (spaces collapsed), or null while there
// is none.
nlohmann::json shown(RunningApp& app, const std::string& selector);
// The same, waited for until there is one.
nlohmann::json shown_eventually(RunningApp& app, const std::string& selector);

// The `data-test` name of the focused element.
nlohmann::json focused(RunningApp& app);
// Waits until the page's focus is on the element named `name`.
void wait_focus(RunningApp& app, const std::string& name);

// Presses arrow keys until the element matching `target` has the focus, each time towards it
// from the focused element's place on the screen, as a person looking at it would; after each
// press it waits for the focus to move (a direction with nothing in it leaves it where it is,
// and the other direction is tried next). The window must have the keyboard focus.
bool arrow_to(RunningApp& app, XDisplay& x, const std::string& target);
// Arrows to `target` and presses Enter on it.
bool press_on(RunningApp& app, XDisplay& x, const std::string& target);

}  // namespace ombrafell_app_test
