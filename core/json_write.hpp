// Writing the core's records as JSON: every key always present, an absent value as null.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace ombrafell_core::json_write {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Json(*value);
}

}  // namespace ombrafell_core::json_write
