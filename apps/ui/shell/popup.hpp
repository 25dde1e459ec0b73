// Small borderless windows that show a view of the app's own page (the join notice).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/ui/shell/shell.hpp"
#include "stream/error.hpp"

namespace ombrafell_app::popup {

using Query = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of one query value: unreserved bytes stay, every other byte of the UTF-8
// form becomes %XX (upper-case hexadecimal).
std::string encode(std::string_view text);

// "index.html?view=<view>" and "&key=value" for each query parameter, in order, all encoded.
std::string address(std::string_view view, const Query& query);

// Opens a popup window titled "Ombrafell" under `label` showing `view`, at x, y with the
// given inner size (logical pixels). With `click_through` the window lets clicks through; if
// that fails the error is returned and the window stays open. From any thread: the window
// work runs on the event-loop thread. Gives the window's label.
ombrafell_stream::Result<std::string> open(shell::Shell& app, std::string_view label, std::string_view view,
                                           const Query& query, double x, double y, double width, double height,
                                           bool click_through);

}  // namespace ombrafell_app::popup
