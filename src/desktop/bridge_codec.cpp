/*
 * Translates between the page's JSON messages and the command types. decodeCall turns a posted
 * message into a BridgeCall, and encodeResult or encodeError turns the outcome into reply text.
 * Binary data travels as Base64 in both directions, and eventScript wraps events in JavaScript.
 * The functions share no changing state.
 */
#include "desktop/bridge_codec.h"
#include "host/json.h"

#include <array>
#include <cctype>

namespace kelvora::desktop {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative char values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, so "TWFu".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // -1 marks characters outside the alphabet, '=' included; 0 would not do, as it is the value
    // of 'A'.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  const foundation::CommandError bad("body64 is not Base64.");
  if (text.size() % 4 != 0) throw bad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d = table[static_cast<uint8_t>(c)];
      // Padding counts only in the last two places of the final group. Once one '=' is seen,
      // another character is refused, so "TQ=A" throws.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        d = 0;
      } else if (d < 0 || pad) {
        throw bad;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

BridgeCall decodeCall(const std::string& messageJson) {
  Json msg = kelvora::parseJsonBounded(messageJson, false);
  if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string())
    throw foundation::CommandError("The message names no command.");
  BridgeCall call;
  call.name = msg["name"].get<std::string>();
  // Missing or null arguments leave the empty object that BridgeCall starts with.
  if (msg.contains("args") && !msg["args"].is_null()) {
    if (!msg["args"].is_object()) throw foundation::CommandError(call.name + ": the arguments must be an object");
    call.args = msg["args"];
  }
  if (msg.contains("headers") && msg["headers"].is_object()) {
    for (const auto& [name, value] : msg["headers"].items())
      if (value.is_string()) call.context.headers[lower(name)] = value.get<std::string>();
  }
  if (msg.contains("body64") && msg["body64"].is_string())
    call.context.rawBody = base64Decode(msg["body64"].get_ref<const std::string&>());
  return call;
}

std::string encodeResult(const foundation::CommandResult& result) {
  Json reply = {{"ok", true}};
  if (const auto* bytes = std::get_if<foundation::Bytes>(&result))
    reply["bytes64"] = base64Encode(bytes->data);
  else
    reply["value"] = std::get<Json>(result);
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw and the page
  // would get no reply.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encodeError(const std::string& text) {
  Json reply = {{"ok", false}, {"error", text}};
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string eventScript(const std::vector<std::pair<std::string, Json>>& events) {
  std::string script = "(function(){var f=window.__kelvoraEvent;if(typeof f!=='function')return;";
  for (const auto& [name, payload] : events) {
    script += "try{f(";
    // Dumping the name as JSON quotes and escapes it, so it is a valid string literal in the
    // script: event "x" with payload 1 becomes f("x",1).
    script += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ',';
    script += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ")}catch(e){console.error(e)}";
  }
  script += "})()";
  return script;
}

}  // namespace kelvora::desktop
