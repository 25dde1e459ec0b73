#include "stream/toml_guard.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "stream/utf8.hpp"

namespace ombrafell_stream::toml_guard {
namespace {

// The code points for which the library's white-space test has no answer.
bool unanswered(char32_t c) {
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2FFE && c <= 0x33F7 && c != 0x3000) || (c >= 0xFCFC && c <= 0xFEFE);
}

bool key_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '"' || c == '\'';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Walks the TOML text as far as the library's reading goes before its first error: strings,
// comments, the nesting of array and inline-table values, and the table headers that begin
// a statement at the top level.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    Status check_headers() {
        bool statement_start = true;
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (statement_start && blank(c)) {
                advance();
                continue;
            }
            if (statement_start && depth == 0 && c == '[') {
                OMB_TRY(check_header());
                statement_start = false;
                continue;
            }
            statement_start = false;
            switch (c) {
                case '\n':
                    advance();
                    statement_start = depth == 0;
                    break;
                case '#': skip_line(); break;
                case '"':
                case '\'': skip_string(c); break;
                case '[':
                case '{':
                    ++depth;
                    advance();
                    break;
                case ']':
                case '}':
                    if (depth > 0) --depth;
                    advance();
                    break;
                default: advance();
            }
        }
        return {};
    }

private:
    // At the '[' of a table header: the name must start like a key (or the header be "[]",
    // which the library refuses by itself). The rest of the line is the header.
    Status check_header() {
        const std::size_t line = line_, column = column_;
        advance();
        bool spaced = false;
        while (i_ < s_.size() && blank(s_[i_])) advance(), spaced = true;
        if (i_ < s_.size() && s_[i_] == '[' && !spaced) {
            advance();
            while (i_ < s_.size() && blank(s_[i_])) advance();
        }
        if (i_ >= s_.size() || !(key_start(s_[i_]) || s_[i_] == ']')) {
            return Error(fmt::format("a table header without a name at line {}, column {}", line, column));
        }
        while (i_ < s_.size() && s_[i_] != '\n') {
            const char c = s_[i_];
            if (c == '#') {
                skip_line();
            } else if (c == '"' || c == '\'') {
                skip_string(c);
            } else {
                advance();
            }
        }
        return {};
    }

    // A basic or literal string, single- or multi-line, from its opening quote.
    void skip_string(char quote) {
        const bool multi = s_.substr(i_, 3) == std::string(3, quote);
        advance(multi ? 3 : 1);
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (quote == '"' && c == '\\') {
                advance(2);
                continue;
            }
            if (!multi && c == '\n') return;  // an error for the library; it stops there
            if (c == quote) {
                if (!multi) {
                    advance();
                    return;
                }
                std::size_t run = 0;
                while (i_ + run < s_.size() && s_[i_ + run] == quote) ++run;
                advance(run);
                if (run >= 3) return;  // up to two quotes of the run belong to the string
                continue;
            }
            advance();
        }
    }

    void skip_line() {
        while (i_ < s_.size() && s_[i_] != '\n') advance();
    }

    void advance(std::size_t n = 1) {
        for (std::size_t k = 0; k < n && i_ < s_.size(); ++k) {
            if (s_[i_] == '\n') {
                ++line_;
                column_ = 1;
            } else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
                ++column_;
            }
            ++i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1, column_ = 1;
};

}  // namespace

Result<std::string> prepare(std::string_view text) {
    OMB_TRY(Scanner(text).check_headers());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (unanswered(utf8::next(text, i))) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(start, i - start));  // invalid bytes too: the library refuses them
        }
    }
    return out;
}

}  // namespace ombrafell_stream::toml_guard
