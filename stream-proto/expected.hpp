// A value or an error, for the packet library (which stands apart from the engine's
// error chains: callers wrap a ProtoError's text into their own context).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace ombrafell_stream_proto {

// Holds exactly one of a T (variant index 0) or an E (index 1). value() and error() use std::get,
// so asking for the side that is not held throws std::bad_variant_access.
template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    // The constraint disables this constructor when the argument decays to E, so an E always picks
    // the error constructor, even where T could also be built from it.
    template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, E>>>
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // On an rvalue this moves the value out, as in std::move(r).value().
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    // The rvalue overload lets callers forward an error without copying it, as in
    // std::move(r).error().
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// A default-constructed result is a success. e_ is then a default-built E, so E must be
// default-constructible.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    Expected(E error) : e_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_{};
    bool failed_ = false;
};

}  // namespace ombrafell_stream_proto
