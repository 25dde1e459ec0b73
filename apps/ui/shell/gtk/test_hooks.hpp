// Test builds only: a local socket, named by OMBRAFELL_TEST_HOOK, through which a test runs
// scripts in a window's page and drives the shell's window work. One JSON request per line,
// one JSON answer per line: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
#pragma once

#include <memory>

#include "apps/ui/shell/gtk/app.hpp"
#include "apps/ui/shell/updates.hpp"

namespace ombrafell_app::gtk::test_hooks {

// Starts listening when the variable is set. OMBRAFELL_TEST_NOTICE_SHOWN_MS sets how long a
// notice stays. `invoke` answers the request
// {"op": "invoke", "name", "args"} as the page's bridge would: {"kind", "value"}, the value
// parsed when the command gave one. {"op": "notice", "title", "body"} shows a join notice.
void start(std::shared_ptr<App> app, shell::InvokeHandler invoke);

// Where updates come from when the test says: OMBRAFELL_TEST_UPDATE_MANIFEST (the manifest's
// address), OMBRAFELL_TEST_UPDATE_KEY (its key) and OMBRAFELL_TEST_UPDATE_CA (the server's
// certificate authority). With OMBRAFELL_TEST_UPDATE_HOLD, a folder, the replacement of the
// files stops once the first file's new copy is in place, makes the file "held" there and goes
// on once the test has made "go" beside it.
void update_source(updates::Source& source);

}  // namespace ombrafell_app::gtk::test_hooks
