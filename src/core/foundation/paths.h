// Path helpers with which every absolute path of the application is built.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvora::foundation {

#ifdef _WIN32
inline constexpr bool isWindows = true;
inline constexpr std::string_view sep = "\\";
#else
inline constexpr bool isWindows = false;
inline constexpr std::string_view sep = "/";
#endif

/// Joins parts with `sep`: empty parts dropped, trailing separators of the first part and
/// leading and trailing separators of the others removed. join({"/", "a"}) is "/a".
std::string join(std::initializer_list<std::string_view> parts);
std::string joinWith(std::initializer_list<std::string_view> parts, std::string_view separator);

/// Everything before the last "/" or "\" when that separator is not the first character;
/// otherwise the path unchanged ("/a" stays "/a", "b.mp3" stays "b.mp3").
std::string dirname(std::string_view path);

}  // namespace kelvora::foundation
