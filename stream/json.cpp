#include "stream/json.hpp"

#include <set>
#include <vector>

#include "stream/utf8.hpp"

namespace ombrafell_stream::json {
namespace {

struct DuplicateMember {
    std::string key;
};
struct TooDeep {};

// The reader's message without its "[json.exception.parse_error.N] " prefix, and with the
// text it quotes ("last read: '...'") cut to a short excerpt.
std::string reader_message(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    // "... last read: '<token>'; expected ..." and "number overflow parsing '<digits>'".
    for (std::string_view quoted : {"last read: '", "parsing '"}) {
        const auto open = text.find(quoted);
        if (open == std::string::npos) continue;
        const auto from = open + quoted.size();
        auto to = text.rfind("'; expected ");
        if (to == std::string::npos || to < from) to = text.size() - 1;
        if (to < from || text[to] != '\'') continue;
        text = text.substr(0, from) + utf8::excerpt(std::string_view(text).substr(from, to - from)) + text.substr(to);
    }
    // Whatever other form the reader's message takes, it stays short.
    return utf8::excerpt(text, 4 * utf8::excerpt_bytes);
}

template <class J>
Result<J> parse_strict(std::string_view text, std::set<std::string>* repeated = nullptr) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return Error("syntax error at line 1, column 1: a byte-order mark is not allowed");
    }
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&open_objects, repeated](int depth, typename J::parse_event_t event, J& parsed) -> bool {
        using E = typename J::parse_event_t;
        switch (event) {
            case E::array_start:
                if (depth >= max_depth) throw TooDeep{};
                break;
            case E::object_start:
                if (depth >= max_depth) throw TooDeep{};
                open_objects.emplace_back();
                break;
            case E::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case E::key: {
                auto key = parsed.template get<std::string>();
                if (!open_objects.empty() && !open_objects.back().insert(key).second) {
                    if (repeated == nullptr) throw DuplicateMember{std::move(key)};
                    if (open_objects.size() == 1) repeated->insert(std::move(key));
                }
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return J::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateMember& d) {
        return Error("duplicate field `" + utf8::excerpt(d.key) + "`");
    } catch (const TooDeep&) {
        return Error("arrays and objects nest more than " + std::to_string(max_depth) + " levels deep");
    } catch (const nlohmann::json::exception& e) {
        return Error(reader_message(e));
    }
}

template <class J>
std::string dump_with(const J& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "null";  // only on allocation failure
    }
}

template <class J>
std::string_view type_of(const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a floating-point number";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        default: return "a binary value";
    }
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_strict<Value>(text); }
Result<Ordered> parse_ordered(std::string_view text) { return parse_strict<Ordered>(text); }
Result<Value> parse_noting_repeats(std::string_view text, std::set<std::string>& repeated) {
    return parse_strict<Value>(text, &repeated);
}
std::string dump(const Value& value) { return dump_with(value, -1); }
std::string dump(const Ordered& value) { return dump_with(value, -1); }
std::string dump_indented(const Value& value, int indent) { return dump_with(value, indent); }
std::string dump_indented(const Ordered& value, int indent) { return dump_with(value, indent); }
std::string_view type_name(const Value& value) { return type_of(value); }
std::string_view type_name(const Ordered& value) { return type_of(value); }

}  // namespace ombrafell_stream::json
