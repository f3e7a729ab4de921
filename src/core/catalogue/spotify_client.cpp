/*
 * Reads Spotify data in two ways: the JSON document inside an embed page, and persisted queries
 * against the partner endpoint. The token ties them together: reading an embed page stores the
 * access token found in it, and a query uses that token, going back to one fixed track's page when
 * the cached token is near its expiry or was refused. A query also needs a hash from a table that
 * starts with built-in values and is updated from the web player script once the server no longer
 * knows a hash. One mutex guards token and table; it is not held during requests, so parallel
 * calls may fetch the same thing twice.
 */
#include "catalogue/spotify_client.h"
#include "host/json.h"

#include "catalogue/values.h"

#include <chrono>

#include <fmt/format.h>

namespace kelvora::catalogue {

namespace {

// The views in these rows stay valid because they point at string literals. Each client copies the
// hashes into its own table, so learning a new one leaves this list as it is. An operation missing
// here cannot run: its hash reads as empty, and re-learning only updates entries that exist.
const std::vector<QueryDef> kQueries = {
    {"searchDesktop", "eff59fa0a3d026b88b56fddbcf4bdfa16a186b8175a5c1a358c072e053c2e5b0", "searchV2"},
    {"queryArtistDiscographyAll", "5e07d323febb57b4a56a42abbf781490e58764aa45feb6e3dc0591564fc56599", "artistUnion"},
    {"queryAlbumTracks", "b9bfabef66ed756e5e13f68a942deb60bd4125ec1f1be8cc42769dc0259b4b10", "albumUnion"},
    {"fetchPlaylistContents", "e4b2953f160e58e38ac025d79b5a9b3aceee5c4c716598e9830bfceb69faff5f", "playlistV2"},
    {"queryArtistOverview", "9f8134ef565e78621f1e1793555bd6633c5ac144ae0f89604ed3ae3f80b3c8e6", "artistUnion"},
};

// A cached token counts as spent this long before it expires, so that it does not run out during a
// request. With an expiry of 1000000 it is used while the clock is below 940000.
constexpr int64_t kTokenMarginMs = 60000;
constexpr int kScriptTimeoutMs = 40000;

// The ranges are spelled out so that the locale has no say and a negative char, such as a UTF-8
// byte may be, simply does not match.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// application/x-www-form-urlencoded
std::string formEncode(std::string_view s) {
  std::string out;
  // Three output bytes per input byte is the worst case, so the string does not have to grow.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Without the cast a byte from 0x80 up could be formatted as a negative number; é, the bytes
    // C3 A9, becomes %C3%A9.
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '*') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One path segment: letters, digits and a few safe marks stay, everything else is escaped, so
// an id can never change the path it is put into.
std::string pathSegment(std::string_view s) {
  std::string out;
  // Unlike in formEncode, a space becomes %20 here and a dot is escaped too: "../x" turns into
  // "%2E%2E%2Fx".
  for (char ch : s) {
    if (isAlnum(ch) || ch == '-' || ch == '_')
      out += ch;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  }
  return out;
}

// The pointer leads into `j` and is valid only as long as `j` is. A key holding a JSON null still
// gives a pointer, so callers check the type as well.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Follows keys through nested objects; null when any step is missing or not an object.
const Json* path(const Json& j, std::initializer_list<const char*> keys) {
  const Json* cur = &j;
  for (const char* k : keys) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Shared by the HTTP 404, the error status inside a page and the entity without `uri`, so that all
// three look the same to the caller.
SpotifyError notFound(const std::string& kind) {
  return SpotifyError("not_found", fmt::format("No such {} on Spotify.", kind));
}

// The content of <script id="__NEXT_DATA__" type="application/json"> up to the first </script>.
std::optional<std::string_view> nextDataScript(std::string_view html) {
  static constexpr std::string_view kOpen = R"(<script id="__NEXT_DATA__" type="application/json">)";
  static constexpr std::string_view kClose = "</script>";
  // The tag is matched letter for letter; an added or reordered attribute gives none. The returned
  // view points into `html`, which must outlive it.
  auto start = html.find(kOpen);
  if (start == std::string_view::npos) return std::nullopt;
  start += kOpen.size();
  auto end = html.find(kClose, start);
  if (end == std::string_view::npos) return std::nullopt;
  return html.substr(start, end - start);
}

// The first https://<cdn host>/cdn/build/web-player/web-player.<lower-case letters and digits>.js
std::optional<std::string> webPlayerScriptAddress(std::string_view html) {
  const std::string prefix = fmt::format("https://{}/cdn/build/web-player/web-player.", kSpotifyCdnHost);
  size_t from = 0;
  while ((from = html.find(prefix, from)) != std::string_view::npos) {
    size_t i = from + prefix.size();
    size_t j = i;
    while (j < html.size() && ((html[j] >= 'a' && html[j] <= 'z') || (html[j] >= '0' && html[j] <= '9'))) ++j;
    // At least one character must stand between prefix and ending. "web-player.ab12.js" is
    // accepted, while "web-player.ab12.css" fails on ".cs" and the search goes on behind that
    // prefix.
    if (j > i && html.substr(j, 3) == ".js") return std::string(html.substr(from, j + 3 - from));
    from = i;
  }
  return std::nullopt;
}

// The first "<op>","query","<64 lower-case hex digits>" of the script.
std::optional<std::string> hashInScript(std::string_view script, const std::string& op) {
  const std::string needle = fmt::format(R"("{}","query",")", op);
  size_t from = 0;
  while ((from = script.find(needle, from)) != std::string_view::npos) {
    size_t i = from + needle.size();
    // Room is needed for 64 digits and the closing quote. Finding the quote at index 64 also shows
    // that the text is not longer than a hash.
    if (i + 65 <= script.size() && script[i + 64] == '"') {
      std::string_view h = script.substr(i, 64);
      bool ok = true;
      for (char c : h) ok = ok && isLowerHex(c);
      if (ok) return std::string(h);
    }
    from += 1;
  }
  return std::nullopt;
}

// The wall clock is needed here, since the result is compared with an expiry counted from the
// epoch.
int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const std::vector<QueryDef>& spotifyQueries() { return kQueries; }

std::string_view resultKeyOf(std::string_view operationName) {
  for (const auto& q : kQueries)
    if (q.operationName == operationName) return q.resultKey;
  return {};
}

// Only a reference to `http` is kept, so it must outlive the client. An empty `now` is replaced by
// the system clock.
SpotifyClient::SpotifyClient(const foundation::Http& http, Clock now)
    : http_(http), now_(now ? std::move(now) : Clock(systemNowMs)) {
  for (const auto& q : kQueries) hashes_.emplace(std::string(q.operationName), std::string(q.initialHash));
}

SpotifyClient& SpotifyClient::shared() {
  static SpotifyClient client(foundation::Http::shared());
  return client;
}

Json SpotifyClient::fetchEmbedPage(const std::string& kind, const std::string& id) {
  const std::string url = fmt::format("https://{}/embed/{}/{}", kSpotifyWebHost, pathSegment(kind), pathSegment(id));
  foundation::RequestOptions options;
  options.headers = {{"Accept", "text/html"}};
  std::string html;
  try {
    html = http_.getText(url, std::move(options));
  } catch (const foundation::HttpError& e) {
    if (e.status == 404) throw notFound(kind);
    throw SpotifyError("unavailable", "Spotify is not answering right now.");
  } catch (const host::CancelledError&) {
    // A cancel is passed on ahead of the general handler, so that the caller sees a cancel and not
    // "unavailable".
    throw;
  } catch (const std::exception&) {
    throw SpotifyError("unavailable", "Spotify is not answering right now.");
  }
  // `script` is a view into `html`, so `html` has to stay alive until the parse is done.
  auto script = nextDataScript(html);
  if (!script) throw SpotifyError("changed", "Spotify's page changed shape.");
  // A data script that is not JSON is a page of another shape, reported as such.
  Json doc = parseJsonBounded(*script, /*allowExceptions=*/false);
  if (doc.is_discarded()) throw SpotifyError("changed", "Spotify's page changed shape.");

  if (const Json* session = path(doc, {"props", "pageProps", "state", "settings", "session"})) {
    const Json* token = member(*session, "accessToken");
    const Json* expiry = member(*session, "accessTokenExpirationTimestampMs");
    std::optional<int64_t> expiresAt = expiry ? wholeNumber<int64_t>(*expiry) : std::nullopt;
    // Value and expiry are stored together or not at all. A page without a usable pair leaves the
    // cached token alone and is still returned to the caller.
    if (token && token->is_string() && !token->get_ref<const std::string&>().empty() && expiresAt) {
      std::lock_guard lock(mutex_);
      token_ = SpotifyToken{token->get<std::string>(), *expiresAt};
    }
  }
  return doc;
}

Json SpotifyClient::fetchEntity(const std::string& kind, const std::string& id) {
  Json doc = fetchEmbedPage(kind, id);
  // The error status inside the document is checked apart from the HTTP status, because a page
  // that was delivered normally can still carry one.
  if (const Json* status = path(doc, {"props", "pageProps", "status"}); status && status->is_number() &&
                                                                        status->get<double>() >= 400)
    throw notFound(kind);
  const Json* entity = path(doc, {"props", "pageProps", "state", "data", "entity"});
  if (!entity || !member(*entity, "uri")) throw notFound(kind);
  // The entity is moved out of the document rather than copied.
  return std::move(const_cast<Json&>(*entity));
}

std::string SpotifyClient::getAccessToken(const std::optional<std::string>& rejected) {
  {
    std::lock_guard lock(mutex_);
    // Without a `rejected` value the comparison holds for any token, as an empty optional equals
    // no string.
    if (token_ && token_->value != rejected && now_() < token_->expiresAt - kTokenMarginMs) return token_->value;
  }
  // Called for its side effect of storing the token; the document itself is dropped.
  fetchEmbedPage("track", std::string(kTokenTrackId));
  std::lock_guard lock(mutex_);
  // Getting the refused token once more is a failure, since sending it again would only repeat the
  // refusal.
  if (!token_ || token_->value == rejected)
    throw SpotifyError("changed", "Spotify's page no longer carries a token.");
  return token_->value;
}

std::string SpotifyClient::currentHash(const std::string& operationName) const {
  std::lock_guard lock(mutex_);
  auto it = hashes_.find(operationName);
  return it == hashes_.end() ? std::string() : it->second;
}

std::optional<SpotifyToken> SpotifyClient::cachedToken() const {
  std::lock_guard lock(mutex_);
  return token_;
}

Json SpotifyClient::runQuery(const std::string& operationName, const Json& variables, const std::string& resultKey) {
  return runQueryOnce(operationName, variables, resultKey, false);
}

Json SpotifyClient::runQueryOnce(const std::string& operationName, const Json& variables,
                                 const std::string& resultKey, bool relearned) {
  // This copy is used for the request and later as the refused hash, which is how a hash learned
  // by another thread in between is noticed.
  const std::string hash = currentHash(operationName);
  if (hash.empty()) throw SpotifyError("changed", fmt::format("Spotify changed its {} API.", operationName));
  const Json extensions = {{"persistedQuery", {{"version", 1}, {"sha256Hash", hash}}}};
  const std::string url = fmt::format("https://{}/pathfinder/v1/query?operationName={}&variables={}&extensions={}",
                                      kSpotifyPartnerHost, formEncode(operationName), formEncode(variables.dump()),
                                      formEncode(extensions.dump()));
  // The options are built anew for each attempt because the request takes them by move.
  auto send = [&](const std::string& token) {
    foundation::RequestOptions options;
    options.headers = {{"Authorization", "Bearer " + token}, {"app-platform", "WebPlayer"}};
    return http_.request(url, std::move(options));
  };

  std::string token = getAccessToken();
  foundation::Response response = send(token);
  // There is one repeat only: a second 401 drops through to the check below and is raised as
  // "Spotify answered HTTP 401.".
  if (response.status == 401) {
    token = getAccessToken(token);
    response = send(token);
  }
  if (!response.ok())
    throw SpotifyError("unavailable", fmt::format("Spotify answered HTTP {}.", response.status));

  Json answer = parseJsonBounded(response.body, /*allowExceptions=*/false);
  const std::string shapeChanged = fmt::format("Spotify's {} answer changed shape.", operationName);
  if (answer.is_discarded()) throw SpotifyError("changed", shapeChanged);

  // Errors are looked at before the data, since an unknown hash calls for a repeat. Entries with
  // other messages are passed over, so an answer with such errors and a usable result still
  // counts.
  if (const Json* errors = member(answer, "errors"); errors && errors->is_array()) {
    for (const auto& e : *errors) {
      const Json* message = member(e, "message");
      if (message && message->is_string() && message->get_ref<const std::string&>() == "PersistedQueryNotFound") {
        // Another query may have learned the new hash while this one was under way; the query is
        // then repeated with that one instead of failing on a script that names it already.
        if (!relearned && relearnHashAfter(operationName, hash))
          return runQueryOnce(operationName, variables, resultKey, true);
        throw SpotifyError("changed", fmt::format("Spotify changed its {} API.", operationName));
      }
    }
  }
  if (!answer.is_object()) throw SpotifyError("changed", shapeChanged);
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) throw SpotifyError("changed", shapeChanged);
  // A null result, for instance for an album the server does not return, is not an object and is
  // raised as a changed shape.
  auto result = data->find(resultKey);
  if (result == data->end() || !result->is_object()) throw SpotifyError("changed", shapeChanged);
  return std::move(*result);
}

bool SpotifyClient::relearnQueryHash(const std::string& operationName) {
  return relearnHashAfter(operationName, currentHash(operationName));
}

bool SpotifyClient::relearnHashAfter(const std::string& operationName, const std::string& refused) {
  // If another call has replaced the hash already, both downloads below are spared.
  if (currentHash(operationName) != refused) return true;
  try {
    foundation::RequestOptions home;
    home.headers = {{"Accept", "text/html"}};
    std::string html = http_.getText(fmt::format("https://{}/", kSpotifyWebHost), std::move(home));
    auto scriptUrl = webPlayerScriptAddress(html);
    if (!scriptUrl) return false;
    foundation::RequestOptions scriptOptions;
    scriptOptions.timeoutMs = kScriptTimeoutMs;
    std::string script = http_.getText(*scriptUrl, std::move(scriptOptions));
    auto hash = hashInScript(script, operationName);
    if (!hash) return false;
    std::lock_guard lock(mutex_);
    auto it = hashes_.find(operationName);
    // Finding the refused hash again means the script knows nothing newer; reporting success would
    // only lead to the same refusal.
    if (it == hashes_.end() || *hash == refused) return false;
    it->second = *hash;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelvora::catalogue
