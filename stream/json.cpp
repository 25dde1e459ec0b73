#include "stream/json.hpp"

#include <set>
#include <vector>

namespace ombrafell_stream::json {
namespace {

struct DuplicateMember {
    std::string key;
};

// The reader's message without its "[json.exception.parse_error.N] " prefix.
std::string reader_message(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

template <class J>
Result<J> parse_strict(std::string_view text, std::set<std::string>* repeated = nullptr) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return Error("syntax error at line 1, column 1: a byte-order mark is not allowed");
    }
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&open_objects, repeated](int, typename J::parse_event_t event, J& parsed) -> bool {
        using E = typename J::parse_event_t;
        switch (event) {
            case E::object_start: open_objects.emplace_back(); break;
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
        return Error("duplicate field `" + d.key + "`");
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
