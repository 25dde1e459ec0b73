// Enumerations written as fixed words: one table per type, in the type's order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrafell_core::words {

// Specialised for each enumeration with `static constexpr std::array<std::string_view, N> words`.
template <class E>
struct Table;

template <class E>
std::string_view word(E value) {
    return Table<E>::words[static_cast<std::size_t>(value)];
}

// The value whose word is exactly `text` (case-sensitive), or nothing.
template <class E>
std::optional<E> from_word(std::string_view text) {
    const auto& words = Table<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace ombrafell_core::words
