/*
 * Measures nesting depth in raw text and in parsed values, and hands text to the parser only once
 * its depth is within the limit. Both counts loop instead of recursing, so deep input does not use
 * up the call stack.
 */
#include "host/json.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvora {

size_t jsonTextDepth(std::string_view text, size_t stopAbove) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > stopAbove) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is skipped, since the unsigned count would wrap; Json::parse
      // rejects such text later.
      --depth;
    }
  }
  return deepest;
}

size_t jsonValueDepth(const Json& value, size_t stopAbove) {
  if (!value.is_structured()) return 0;
  size_t deepest = 0;
  // Each entry pairs a container with its own depth: for [1,[2]] the outer array enters at 1 and
  // the inner at 2.
  std::vector<std::pair<const Json*, size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > deepest) {
      deepest = depth;
      if (deepest > stopAbove) return deepest;
    }
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

Json parseJsonBounded(std::string_view text, bool allowExceptions, size_t maxDepth) {
  if (jsonTextDepth(text, maxDepth) > maxDepth) {
    if (!allowExceptions) return Json(Json::value_t::discarded);
    throw Json::parse_error::create(
        101, 0, "syntax error: nested deeper than " + std::to_string(maxDepth) + " levels", nullptr);
  }
  return Json::parse(text, nullptr, allowExceptions);
}

}  // namespace kelvora
