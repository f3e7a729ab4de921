/*
 * Looks up the application's texts by key and fills their `{name}` places. The table is parsed
 * from embedded JSON on first use and not changed afterwards; messages and state words share one
 * lookup, so a missing key shows as the key itself.
 */
#include "app/strings.h"

#include "host/json.h"

namespace kelvora::app {

namespace generated {
extern const char* const kStringsJson;
}

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

const Table& table() {
  // Built once, even when threads race for the first call. A value that is no string throws, and
  // the next call tries again.
  static const Table t = [] {
    Table out;
    const Json parsed = Json::parse(generated::kStringsJson);
    for (auto it = parsed.cbegin(); it != parsed.cend(); ++it) out.emplace(it.key(), it->get<std::string>());
    return out;
  }();
  return t;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const Table& textTable() { return table(); }

bool hasText(std::string_view key) { return table().find(key) != table().end(); }

const std::string& text(std::string_view key) {
  auto it = table().find(key);
  if (it != table().end()) return it->second;
  // Unknown keys are rare (a typo in a caller); keep them alive for the reference returned.
  static thread_local std::map<std::string, std::string, std::less<>> unknown;
  // A map keeps its elements in place as it grows, so earlier references stay valid until the
  // thread ends.
  return unknown.try_emplace(std::string(key), std::string(key)).first->second;
}

std::string formatText(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && nameChar(text[j])) ++j;
      // A name without a value is dropped, while "{}" and "{a b}" are copied as they stand.
      // Inserted values are not searched for further places.
      if (j < text.size() && text[j] == '}' && j > i + 1) {
        auto it = values.find(std::string(text.substr(i + 1, j - i - 1)));
        if (it != values.end()) out += it->second;
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string formatMessage(std::string_view key, const std::map<std::string, std::string>& values) {
  return formatText(text(key), values);
}

const std::string& stateWord(std::string_view state) { return text("state." + std::string(state)); }

}  // namespace kelvora::app
