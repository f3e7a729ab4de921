// The desktop transport's messages, as plain data: what the page posts
// ({name, args, headers?, body64?}) becomes a command call, and a command's outcome becomes the
// reply object ({ok: true, value} | {ok: true, bytes64} | {ok: false, error}). Events become one
// script that calls window.__kelvoraEvent for each.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/command_table.h"

namespace kelvora::desktop {

struct BridgeCall {
  std::string name;
  Json args = Json::object();
  foundation::CallContext context;
};

/// Reads a posted message (its JSON text). Throws CommandError with the text for the page
/// when it is not a message of this transport.
BridgeCall decodeCall(const std::string& messageJson);

/// The reply object's JSON text for a result.
std::string encodeResult(const foundation::CommandResult& result);
/// The reply object's JSON text for a failure.
std::string encodeError(const std::string& text);

/// The script that hands these events to the page, in order; each call is guarded so that a
/// page without window.__kelvoraEvent (yet), or a handler that throws, stops nothing.
std::string eventScript(const std::vector<std::pair<std::string, Json>>& events);

std::string base64Encode(std::string_view bytes);
/// Throws CommandError("body64 is not Base64.") on other text.
std::string base64Decode(std::string_view text);

}  // namespace kelvora::desktop
