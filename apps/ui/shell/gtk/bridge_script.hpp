// The shell's script API for pages of the app's own origin: `invoke(name, args)` (a promise),
// `listen(event, callback)` (a promise of the function that ends the subscription) and the
// window operations, on `window.__OMBRAFELL__`. Answers cross as text: "v" and a JSON value,
// "e" and a JSON error record, "r" and the shell's own refusal as plain text.
#pragma once

namespace ombrafell_app::gtk {

extern const char* const bridge_script;

}  // namespace ombrafell_app::gtk
