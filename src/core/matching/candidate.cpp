/*
 * Converts a search hit to a JSON object and back. Writing leaves absent optional values out;
 * reading goes through small helpers that check a member's presence and type first, so a member of
 * the wrong type yields an empty field.
 */
#include "matching/candidate.h"

#include "catalogue/values.h"

namespace kelvora::matching {

void to_json(Json& j, const Candidate& c) {
  j = Json::object();
  j["url"] = c.url;
  j["title"] = c.title;
  if (c.duration) j["duration"] = *c.duration;
  j["artists"] = c.artists;
  if (c.album) j["album"] = *c.album;
  if (c.views) j["views"] = *c.views;
  j["provider"] = c.provider;
  j["rank"] = c.rank;
}

namespace {
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> optStr(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}
std::optional<int64_t> optInt(const Json& j, const char* key) {
  auto it = j.find(key);
  // Only integers count: a number stored as 215.0 is a float to the parser and gives no value.
  if (it != j.end() && it->is_number_integer()) return catalogue::wholeNumber<int64_t>(*it);
  return std::nullopt;
}
}  // namespace

void from_json(const Json& j, Candidate& c) {
  // Starting from a fresh value keeps old fields from surviving when the target is reused, also
  // when `j` is not an object.
  c = Candidate{};
  if (!j.is_object()) return;
  c.url = str(j, "url");
  c.title = str(j, "title");
  c.duration = optInt(j, "duration");
  if (auto it = j.find("artists"); it != j.end() && it->is_array()) {
    for (const auto& a : *it)
      if (a.is_string()) c.artists.push_back(a.get<std::string>());
  }
  c.album = optStr(j, "album");
  c.views = optInt(j, "views");
  c.provider = str(j, "provider");
  c.rank = static_cast<int>(optInt(j, "rank").value_or(0));
}

}  // namespace kelvora::matching
