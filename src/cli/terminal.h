// What the command line prints. Titles, names, paths and messages come from outside (a
// catalogue, a feed, a server's error text): they pass through terminalText on their way out,
// so that no escape sequence can retitle or clear the person's terminal, no control character
// can rewrite a line, and no bidirectional override can turn text around. The program's own
// line feeds and cursor sequences are in its format strings, which are written as they are.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "host/json.h"

namespace kelvora::cli {

/// The text without C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F) and
/// without the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
/// U+2069); bytes that are not UTF-8 become U+FFFD.
std::string terminalText(std::string_view text);

/// The value as one line of JSON (Json::dump, invalid UTF-8 replaced) in which DEL, the C1
/// controls and the bidirectional controls are written as \u escapes, as the C0 ones are.
std::string terminalJson(const Json& value);

namespace detail {
inline std::string shownArg(const std::string& s) { return terminalText(s); }
inline std::string shownArg(std::string_view s) { return terminalText(s); }
inline std::string shownArg(const char* s) { return terminalText(s ? std::string_view(s) : std::string_view()); }
template <typename T>
requires(!std::is_convertible_v<const T&, std::string_view>) const T& shownArg(const T& v) { return v; }
template <typename T>
using Shown = std::remove_cvref_t<decltype(shownArg(std::declval<const T&>()))>;
}  // namespace detail

/// fmt::format with every text argument passed through terminalText (the format is checked
/// against the arguments as they are then given).
template <typename... Args>
std::string shown(fmt::format_string<detail::Shown<Args>...> format, const Args&... args) {
  return fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::shownArg(args)...));
}

/// Writes shown(format, args...) to `out`.
template <typename... Args>
void print(std::FILE* out, fmt::format_string<detail::Shown<Args>...> format, const Args&... args) {
  const std::string text = fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::shownArg(args)...));
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace kelvora::cli
