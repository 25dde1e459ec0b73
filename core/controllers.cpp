/*
 * Turns the controller list that own::controllers reports into Controller values, writes a
 * Controller as a JSON object, and parses a key typed as two four-digit hexadecimal halves joined
 * by a colon. connected passes on a failure from own::controllers but meets a malformed list with
 * defaults instead of failing.
 */
#include "core/controllers.hpp"

#include "core/json_write.hpp"
#include "core/own/controllers.hpp"
#include "core/text.hpp"

namespace ombrafell_core::controllers {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four characters as an unsigned 16-bit hexadecimal number; a leading '+' is allowed.
std::optional<std::uint16_t> half(std::string_view text) {
    // parse_key always passes exactly four characters, so the text is never empty here; after a
    // '+' only three digits remain.
    if (text.front() == '+') text.remove_prefix(1);
    std::uint16_t value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        // Each character shifts one hex digit in, and four digits fill exactly 16 bits: "12ab"
        // gives 0x12ab, which is 4779.
        value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    return value;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Controller& c) {
    out = nlohmann::ordered_json::object();
    out["name"] = c.name;
    out["key"] = json_write::or_null(c.key);
}

Result<std::vector<Controller>> connected() {
    const auto event = OMB_TRY(own::controllers::controllers());
    std::vector<Controller> out;
    const auto list = event.find("controllers");
    // A missing list, or one that is not an array, gives an empty vector, not an error.
    if (list == event.end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        // An element that is not an object, or lacks a string name or key, still gives an entry,
        // named "Controller" with no key.
        Controller c{"Controller", std::nullopt};
        if (element.is_object()) {
            if (const auto name = element.find("name"); name != element.end() && name->is_string()) {
                c.name = name->get<std::string>();
            }
            if (const auto key = element.find("key"); key != element.end() && key->is_string()) {
                c.key = key->get<std::string>();
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<Key> parse_key(std::string_view input) {
    const auto text = text::trim(input);
    const auto colon = text.find(':');
    // The first colon must sit at index 4 of exactly nine characters; "12ab:00ff" gives vendor
    // 4779 and product 255, and a second colon falls in the product half and fails there.
    if (colon != 4 || text.size() != 9) return std::nullopt;
    const auto vendor = half(text.substr(0, 4));
    const auto product = half(text.substr(5, 4));
    if (!vendor || !product) return std::nullopt;
    return Key{*vendor, *product};
}

}  // namespace ombrafell_core::controllers
