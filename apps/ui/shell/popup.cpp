/*
 * Builds a popup's page address by percent-encoding the view name and every query key and value,
 * then opens the window through the shell's `call`. `call` runs the window creation in place on
 * the event-loop thread or posts it there and waits, so the label comes back only after the window
 * exists or has failed.
 */
#include "apps/ui/shell/popup.hpp"

namespace ombrafell_app::popup {
namespace {

// The unreserved characters of RFC 3986; every other byte, including each byte of a multi-byte
// UTF-8 character, gets escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // High nibble then low nibble: a space (0x20) becomes "%20", and "/" (0x2F) becomes
            // "%2F".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string address(std::string_view view, const Query& query) {
    std::string out = "index.html?view=" + encode(view);
    for (const auto& [key, value] : query) {
        out += '&';
        out += encode(key);
        out += '=';
        out += encode(value);
    }
    return out;
}

ombrafell_stream::Result<std::string> open(shell::Shell& app, std::string_view label, std::string_view view,
                                           const Query& query, double x, double y, double width, double height,
                                           bool click_through) {
    shell::WindowSpec spec{std::string(label), address(view, query), "Ombrafell", x, y, width, height, true};
    return app.call([&app, &spec, click_through]() -> ombrafell_stream::Result<std::string> {
        OMB_TRY(app.create_window(spec));
        // An early return here happens after `create_window` succeeded.
        if (click_through) OMB_TRY(app.set_click_through(spec.label));
        return spec.label;
    });
}

}  // namespace ombrafell_app::popup
