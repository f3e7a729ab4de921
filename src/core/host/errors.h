// The one error type of host operations: a single human-readable text.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvora::host {

/// A failed host operation. what() is the text the caller shows: the operating system's
/// message with its number, "No such file or directory (os error 2)", or a command's own text.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "<strerror> (os error N)".
std::string osErrorText(int err);
/// Throws HostError(osErrorText(err)).
[[noreturn]] void throwOsError(int err);

/// Throws HostError("<what> holds a NUL character") when `value` holds one: the operating
/// system would read such a path or name only up to it.
void refuseNul(std::string_view value, std::string_view what);

/// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string lossyUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

}  // namespace kelvora::host
