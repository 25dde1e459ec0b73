#include "stream/json.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "stream/utf8.hpp"

namespace ombrafell_stream::json {
namespace {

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

// Builds the value from the library's event parser, which reads the text once from start to
// end: every value is placed where it belongs as it arrives, so the work grows with the text
// and no part of the value is looked at twice. It holds the strict rules: nesting depth, and
// members given twice, which it finds without going through every member of a large object.
template <class J>
class Builder final : public nlohmann::json_sax<J> {
public:
    using string_t = typename J::string_t;

    // With `repeated`, a member given twice keeps its last value and the top-level object's
    // repeated names are put there; without it, a member given twice is an error. With
    // `wanted` (only with `repeated`), the values of other top-level members are read but
    // not built.
    explicit Builder(std::set<std::string>* repeated, std::optional<std::span<const std::string_view>> wanted = {})
        : repeated_(repeated), wanted_(wanted) {}

    J take() { return std::move(root_); }
    const std::string& failure() const { return failure_; }

    bool null() override { return place(nullptr); }
    bool boolean(bool v) override { return place(v); }
    bool number_integer(typename J::number_integer_t v) override { return place(v); }
    bool number_unsigned(typename J::number_unsigned_t v) override { return place(v); }
    bool number_float(typename J::number_float_t v, const string_t&) override { return place(v); }
    bool string(string_t& v) override { return place(std::move(v)); }
    bool binary(typename J::binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(nlohmann::json::value_t::object); }
    bool start_array(std::size_t) override { return open(nlohmann::json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (skipping_ > 0) return true;  // a member given twice in a value not built is no error either
        if (wanted_ && open_.size() == 1 && std::find(wanted_->begin(), wanted_->end(), name) == wanted_->end()) {
            if (!unbuilt_names_.insert(name).second) repeated_->insert(name);
            skip_next_ = true;
            return true;
        }
        Open& object = open_.back();
        auto& members = object.value->template get_ref<typename J::object_t&>();
        bool fresh = true;
        if constexpr (std::is_same_v<J, Ordered>) {
            // The ordered map finds a name by looking at every member: a small object is
            // searched so, a large one through a set of its names.
            auto& list = static_cast<typename J::object_t::Container&>(members);
            if (list.size() < searched_members) {
                fresh = std::none_of(list.begin(), list.end(), [&](const auto& m) { return m.first == name; });
            } else {
                if (!object.names) {
                    object.names = std::make_unique<std::unordered_set<std::string>>();
                    for (const auto& m : list) object.names->insert(m.first);
                }
                fresh = object.names->insert(name).second;
            }
            if (fresh) {
                // Appended without the ordered map's own search through every member.
                list.emplace_back(std::move(name), J());
                member_ = &list.back().second;
                return true;
            }
        } else {
            auto [at, inserted] = members.try_emplace(name);
            fresh = inserted;
            member_ = &at->second;
            if (fresh) return true;
        }
        if (repeated_ == nullptr) return fail("duplicate field `" + utf8::excerpt(name) + "`");
        if (open_.size() == 1) repeated_->insert(name);
        member_ = &members[name];  // the value that follows replaces the earlier one
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(reader_message(e));
    }

private:
    // Ordered objects up to this many members are searched for a name member by member.
    static constexpr std::size_t searched_members = 16;

    struct Open {
        J* value;
        std::unique_ptr<std::unordered_set<std::string>> names;  // of a large ordered object's members
    };

    // Puts a value in its place (the root, the end of the open array, or the member just
    // named) and says where it went. The place stays valid while the value is open: its
    // parent gets nothing else until the value is closed.
    template <class V>
    J* put(V&& v) {
        if (open_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        J& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.template get_ref<typename J::array_t&>();
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *member_ = J(std::forward<V>(v));
        return member_;
    }

    template <class V>
    bool place(V&& v) {
        if (skipping_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        put(std::forward<V>(v));
        return true;
    }

    bool open(nlohmann::json::value_t type) {
        if (open_.size() + skipping_ >= static_cast<std::size_t>(max_depth)) {
            return fail("arrays and objects nest more than " + std::to_string(max_depth) + " levels deep");
        }
        if (skipping_ > 0 || skip_next_) {
            skip_next_ = false;
            ++skipping_;
            return true;
        }
        open_.push_back(Open{put(type), {}});
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    bool fail(std::string why) {
        if (failure_.empty()) failure_ = std::move(why);
        return false;
    }

    std::set<std::string>* repeated_;
    std::optional<std::span<const std::string_view>> wanted_;
    std::set<std::string> unbuilt_names_;  // top-level members read but not built
    bool skip_next_ = false;               // the value that follows is not built
    std::size_t skipping_ = 0;             // arrays and objects open inside a value not built
    J root_;
    std::vector<Open> open_;  // the arrays and objects not closed yet, outermost first
    J* member_ = nullptr;     // where the value of the member just named goes
    std::string failure_;
};

template <class J>
Result<J> parse_strict(std::string_view text, std::set<std::string>* repeated = nullptr,
                       std::optional<std::span<const std::string_view>> wanted = {}) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return Error("syntax error at line 1, column 1: a byte-order mark is not allowed");
    }
    Builder<J> builder(repeated, wanted);
    try {
        if (!J::sax_parse(text.begin(), text.end(), &builder)) {
            return Error(builder.failure().empty() ? std::string("not JSON") : builder.failure());
        }
    } catch (const nlohmann::json::exception& e) {
        return Error(reader_message(e));
    }
    return builder.take();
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
Result<Value> parse_noting_repeats(std::string_view text, std::set<std::string>& repeated,
                                   std::span<const std::string_view> wanted) {
    return parse_strict<Value>(text, &repeated, wanted);
}
std::string dump(const Value& value) { return dump_with(value, -1); }
std::string dump(const Ordered& value) { return dump_with(value, -1); }
std::string dump_indented(const Value& value, int indent) { return dump_with(value, indent); }
std::string dump_indented(const Ordered& value, int indent) { return dump_with(value, indent); }
std::string_view type_name(const Value& value) { return type_of(value); }
std::string_view type_name(const Ordered& value) { return type_of(value); }

}  // namespace ombrafell_stream::json
