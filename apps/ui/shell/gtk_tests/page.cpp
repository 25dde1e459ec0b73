/*
 * Reads and drives the page through the test hook with scripts run by eval or eval_until. Each
 * selector or name is embedded as a JSON-escaped string literal, so quotes in it cannot break the
 * script. arrow_to combines these reads with X key presses to steer the focus one element at a
 * time.
 */
#include "apps/ui/shell/gtk_tests/page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "apps/ui/shell/gtk_tests/x_window.hpp"
// After the test framework: Xlib's macros clash with its names.
#include <X11/keysym.h>

#include "stream/tests/support/eventually.hpp"

namespace ombrafell_app_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json invoke(RunningApp& app, const std::string& name, const Json& args) {
    auto answer = app.request({{"op", "invoke"}, {"name", name}, {"args", args}});
    // EXPECT_EQ does not stop the test, so a failed call still returns, giving null when the
    // answer has no "value".
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("value", Json());
}

namespace {

std::string text_of(const std::string& selector) {
    return "const e = document.querySelector(" + Json(selector).dump() +
           "); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;";
}

}  // namespace

Json shown(RunningApp& app, const std::string& selector) { return app.eval(text_of(selector)); }

Json shown_eventually(RunningApp& app, const std::string& selector) { return app.eval_until(text_of(selector)); }

Json focused(RunningApp& app) { return app.eval("return document.activeElement?.dataset.test ?? null;"); }

void wait_focus(RunningApp& app, const std::string& name) {
    // The script yields null until the named element holds the focus and then its name, which must
    // equal `name`.
    EXPECT_EQ(app.eval_until("return document.activeElement?.dataset.test === " + Json(name).dump() +
                             " ? document.activeElement.dataset.test : null;"),
              name);
}

// g++ 12 wrongly warns that the text compared with a JSON value is read past its end
// (-Warray-bounds, optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
bool arrow_to(RunningApp& app, XDisplay& x, const std::string& target) {
    bool across = false;
    // At most 24 presses are tried before giving up.
    for (int presses = 0; presses < 24; ++presses) {
        // The focused element is kept in window.__from for the move check below. The script gives
        // null when the target is absent. Otherwise it gives the vector from the focused element's
        // centre to the target's centre, measured from the page origin when only the body is
        // focused.
        const Json where = app.eval(
            "const t = document.querySelector(" + Json(target).dump() + "); if (!t) return null;"
            "window.__from = document.activeElement;"
            "if (document.activeElement === t) return 'there';"
            "const c = (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; };"
            "const [tx, ty] = c(t); const [fx, fy] = document.activeElement === document.body ? [0, 0] :"
            " c(document.activeElement); return [tx - fx, ty - fy];");
        if (where == "there") return true;
        if (!where.is_array()) return false;
        const double dx = where[0], dy = where[1];
        // Example: dx 100 and dy -10 give Right. If the focus stays, across turns true and the
        // next press is Up. If that fails too, across resets and Right is tried again; any move
        // also resets it.
        const bool sideways = (std::abs(dx) > std::abs(dy)) != across;
        x.press(sideways ? (dx > 0 ? XK_Right : XK_Left) : (dy > 0 ? XK_Down : XK_Up));
        const bool moved = ombrafell_test::eventually(
            [&] { return app.eval("return document.activeElement !== window.__from;") == true; }, 2s);
        across = !moved && !across;
    }
    return false;
}
#pragma GCC diagnostic pop

bool press_on(RunningApp& app, XDisplay& x, const std::string& target) {
    // Enter is pressed only once the target holds the focus.
    if (!arrow_to(app, x, target)) return false;
    x.press(XK_Return);
    return true;
}

}  // namespace ombrafell_app_test
