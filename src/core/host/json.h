// The JSON type of the whole application: members keep the order in which they were written,
// so records go out with their members in their documented order.
//
// Every JSON text that comes from outside (command arguments, stored files, answers of
// services) goes through parseJsonBounded: copying, comparing and printing a value recurse once
// per level, so a value nested thousands deep would exhaust the stack long after it was parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvora {
using Json = nlohmann::ordered_json;

/// The deepest nesting of arrays and objects that the application accepts from outside.
inline constexpr size_t kMaxJsonDepth = 256;

/// The nesting depth of arrays and objects in a JSON text (string contents do not count);
/// counting stops once it exceeds `stopAbove`.
size_t jsonTextDepth(std::string_view text, size_t stopAbove = kMaxJsonDepth);

/// The nesting depth of a value (a scalar is 0, [] is 1), without recursion; counting stops
/// once it exceeds `stopAbove`.
size_t jsonValueDepth(const Json& value, size_t stopAbove = kMaxJsonDepth);

/// Json::parse for text from outside. Text nested deeper than `maxDepth` is malformed like any
/// other: it throws Json::parse_error, or, with allowExceptions false, gives a discarded value.
Json parseJsonBounded(std::string_view text, bool allowExceptions = true, size_t maxDepth = kMaxJsonDepth);

}  // namespace kelvora
