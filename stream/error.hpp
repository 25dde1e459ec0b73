// Error values of the engine: a chain of human-readable context phrases,
// outermost first, with an optional underlying system cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ombrafell_stream {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, std::error_code cause) : cause_(cause) {
        chain_.push_back(std::move(message));
    }

    // An error for a failed system call: the system's own text, with errno kept as the cause.
    static Error from_errno(int err);
    static Error from_code(std::error_code code);

    // Wraps the error in one more context phrase, which becomes the outermost.
    Error context(std::string phrase) && {
        chain_.insert(chain_.begin(), std::move(phrase));
        return std::move(*this);
    }
    Error context(std::string phrase) const& { return Error(*this).context(std::move(phrase)); }

    // The full text: every phrase, outermost first, joined by ": ".
    std::string to_string() const;
    const std::vector<std::string>& chain() const { return chain_; }
    const std::optional<std::error_code>& cause() const { return cause_; }
    bool is(std::errc code) const { return cause_ && *cause_ == std::make_error_code(code); }

private:
    std::vector<std::string> chain_;
    std::optional<std::error_code> cause_;
};

// A value or an error. The engine's errors are `Error`; the app core uses the same shape
// with its own error type.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;
    template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T take() { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    Result context(std::string phrase) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(phrase));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;
    Result() = default;
    Result(E error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    void take() {}

    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

    Result context(std::string phrase) && {
        if (ok()) return std::move(*this);
        return std::move(*e_).context(std::move(phrase));
    }

private:
    std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace ombrafell_stream

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields
// the value. `auto x = OMB_TRY(f());`
#define OMB_TRY(...)                                                       \
    ({                                                                     \
        auto omb_try_result_ = (__VA_ARGS__);                              \
        if (!omb_try_result_) return std::move(omb_try_result_).error();   \
        omb_try_result_.take();                                            \
    })

// The same, wrapping the error in a context phrase first.
#define OMB_TRY_CTX(phrase, ...)                                                      \
    ({                                                                                \
        auto omb_try_result_ = (__VA_ARGS__);                                         \
        if (!omb_try_result_) return std::move(omb_try_result_).error().context(phrase); \
        omb_try_result_.take();                                                       \
    })
