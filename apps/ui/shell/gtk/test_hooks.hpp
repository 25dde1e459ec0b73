// Test builds only: a local socket, named by OMBRAFELL_TEST_HOOK, through which a test runs
// scripts in a window's page and drives the shell's window work. One JSON request per line,
// one JSON answer per line: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
#pragma once

#include "apps/ui/shell/gtk/app.hpp"

namespace ombrafell_app::gtk::test_hooks {

// Starts listening when the variable is set. OMBRAFELL_TEST_NOTICE_SHOWN_MS sets how long a
// notice stays. `invoke` answers the request
// {"op": "invoke", "name", "args"} as the page's bridge would: {"kind", "value"}, the value
// parsed when the command gave one.
void start(App& app, shell::InvokeHandler invoke);

}  // namespace ombrafell_app::gtk::test_hooks
