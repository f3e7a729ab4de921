/*
 * Answers, from one local HTTP server, the embed pages, persisted queries, web player page and
 * script, item pages and short links a client would ask the service for. Setters fill a catalogue
 * and switch faults on; request handlers read the same state on server threads, so mutex_ guards
 * it. Methods ending in "Locked" expect the caller to hold mutex_, as does sessionDocument(),
 * while the "...Data" methods take it themselves. A client reads a token from an embed page and
 * sends it with an operation's hash to the query path. When that hash is refused, it can find a
 * newer one through the front page and its script.
 */
#include "fakes/spotify_fake.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace kelvora::fakes {

namespace {

// Copied at construction into both the accepted hashes and the script's hashes, so the two agree
// at the start. Later changes touch the copies, and other instances still begin from this table.
const std::map<std::string, std::string> kServiceHashes = {
    {"searchDesktop", "eff59fa0a3d026b88b56fddbcf4bdfa16a186b8175a5c1a358c072e053c2e5b0"},
    {"queryArtistDiscographyAll", "5e07d323febb57b4a56a42abbf781490e58764aa45feb6e3dc0591564fc56599"},
    {"queryAlbumTracks", "b9bfabef66ed756e5e13f68a942deb60bd4125ec1f1be8cc42769dc0259b4b10"},
    {"fetchPlaylistContents", "e4b2953f160e58e38ac025d79b5a9b3aceee5c4c716598e9830bfceb69faff5f"},
    {"queryArtistOverview", "9f8134ef565e78621f1e1793555bd6633c5ac144ae0f89604ed3ae3f80b3c8e6"},
};
// Operations the web player knows besides ours, so the script has realistic neighbours.
const std::vector<std::pair<std::string, std::string>> kOtherOperations = {
    {"profileAttributes", "53bcb064f6cd18c23f752bc324a791194d20df612d8e1239c735144ab0399ced"},
    {"getAlbum", "46ae954ef2d2fe7732b4b2b4022157b2e18b7ea84f70591ceb164e4de1b5d5d3"},
    {"queryWhatsNewFeed", "ee2d5c4f4d3d7a0b4f2c9c83ad2d94e9d1c5b3a37f5b2f3e6d9a8c1b0e7f6a5d"},
};

// makeId() picks from this with a remainder of 62, which never reaches the terminating zero.
// Reordering the characters changes the ids that seeds produce.
const char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Xor then multiply for each byte, as FNV-1a does; unsigned overflow wraps by definition, so a
// text hashes alike on every run. An empty text returns the seed itself. Ids and image addresses
// are derived from this value.
uint64_t fnv(const std::string& s, uint64_t seed = 1469598103934665603ULL) {
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Gives exactly n digits that depend on the seed alone. Each step of the generator supplies one
// digit from its top four bits, because the low bits of such a generator repeat quickly. A shorter
// result is a prefix of a longer one from the same seed: 16 digits of a seed begin its 24.
std::string hexOf(const std::string& seed, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  uint64_t h = fnv(seed);
  while (out.size() < n) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kHex[(h >> 60) & 15];
  }
  return out;
}

// The 16-character marker tells the rendition and the 24 digits tell the picture, 40 characters
// together. Renditions made with one seed therefore differ in the marker alone, which lets a
// reader recognise them as the same picture.
std::string image(const std::string& marker, const std::string& seed) {
  return "https://i.scdn.co/image/" + marker + hexOf(seed, 24);
}

// Album covers in the three renditions, in the query's shape (width/height).
Json coverSources(const std::string& seed) {
  // The order is 300, 64, 640, so neither the first nor the middle entry is the largest; a reader
  // has to compare the widths. embedImages() lists its sizes from large to small instead.
  return Json::array({{{"url", image("ab67616d00001e02", seed)}, {"width", 300}, {"height", 300}},
                      {{"url", image("ab67616d00004851", seed)}, {"width", 64}, {"height", 64}},
                      {{"url", image("ab67616d0000b273", seed)}, {"width", 640}, {"height", 640}}});
}
// The same on embed pages (maxWidth/maxHeight).
Json embedImages(const std::string& seed) {
  return Json::array({{{"url", image("ab67616d0000b273", seed)}, {"maxHeight", 640}, {"maxWidth", 640}},
                      {{"url", image("ab67616d00001e02", seed)}, {"maxHeight", 300}, {"maxWidth", 300}},
                      {{"url", image("ab67616d00004851", seed)}, {"maxHeight", 64}, {"maxWidth", 64}}});
}
// A braced list made of name and value pairs becomes a JSON object, the form used throughout for
// answers. Lists that must stay arrays are written with Json::array().
Json rgb(int r, int g, int b) { return {{"alpha", 255}, {"blue", b}, {"green", g}, {"red", r}}; }

Json visualIdentity(const std::string& seed, int r, int g, int b) {
  // The tinted colour adds 30 to each channel and stops at 255: (120, 30, 60) gives (150, 60, 90),
  // and a channel of 240 gives 255.
  return {{"backgroundBase", rgb(r, g, b)},
          {"backgroundTintedBase", rgb(std::min(r + 30, 255), std::min(g + 30, 255), std::min(b + 30, 255))},
          {"textBase", rgb(255, 255, 255)},
          {"textBrightAccent", rgb(30, 215, 96)},
          {"textSubdued", rgb(167, 167, 167)},
          {"image", embedImages(seed)}};
}

// Joins the names into one line, such as "Marlow Vance, Ines Okafor". No artists give an empty
// text.
std::string names(const std::vector<SpotifyArtistRef>& artists) {
  std::string out;
  for (const auto& a : artists) out += (out.empty() ? "" : ", ") + a.name;
  return out;
}

Json artistItems(const std::vector<SpotifyArtistRef>& artists) {
  // Starting from an explicit array makes an empty artist list come out as [] and not as null.
  Json items = Json::array();
  for (const auto& a : artists) items.push_back({{"uri", "spotify:artist:" + a.id}, {"profile", {{"name", a.name}}}});
  return {{"items", items}};
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each word of the term must occur somewhere in the text, in any order and also inside longer
// words, with case ignored. "vance harb" matches "Harbour Lights Track 1 Marlow Vance". A term
// that is empty or blank matches nothing, since `any` stays false.
bool matchesTerm(const std::string& haystack, const std::string& term) {
  std::istringstream words(lower(term));
  std::string w;
  std::string hay = lower(haystack);
  bool any = false;
  while (words >> w) {
    any = true;
    if (hay.find(w) == std::string::npos) return false;
  }
  return any;
}

// A name holding "</script>" would otherwise end the data script early. In JSON a '<' can occur
// only inside a string, so the replacement keeps the document valid and a parser reads the same
// text back.
std::string htmlEscapeJson(const std::string& json) {
  // Like the service: '<' inside the data script is written as \u003c.
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

// Uses the system clock because the token expiry is sent to clients as milliseconds since the
// epoch, to be compared with their own wall clock. A steady clock would have no such meaning.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Sets up hashes, a first token valid for an hour and one track before install() registers the
// handlers, so a request cannot meet half-built state. tokens_ must hold at least one entry from
// here on, because currentToken() and sessionDocument() take its last one unchecked.
FakeSpotify::FakeSpotify() {
  acceptedHashes_ = kServiceHashes;
  scriptHashes_ = kServiceHashes;
  tokens_.push_back({"BQC" + makeId("token-1") + makeId("token-1b"), false});
  tokenExpiry_ = nowMs() + 3600 * 1000;
  // The track whose page clients read for a token exists on the service.
  SpotifyTrackDef tokenTrack;
  tokenTrack.id = "4uLU6hMCjMI75M1A2tKUQC";
  tokenTrack.name = "Session Opener";
  tokenTrack.artists = {{makeId("artist:Session Band"), "Session Band"}};
  tokenTrack.durationMs = 213573;
  // Stored without an entry in trackOrder_, so the track has an embed page but does not appear in
  // search results. It has no album set, so its page gives an empty related address.
  tracks_[tokenTrack.id] = tokenTrack;
  install();
}

// Maps the page, query, script and short-link hosts to this server. The hosts of the picture and
// preview addresses in the answers are not in the map, so nothing here serves those files.
std::map<std::string, std::string> FakeSpotify::hostMap() const {
  return {{"open.spotify.com", base()},
          {"api-partner.spotify.com", base()},
          {"open.spotifycdn.com", base()},
          {"spotify.link", base()}};
}

// Builds a 22-character id from the seed alone, so a test can work out the id of an item by
// repeating its seed, such as "artist:Ines Okafor". The shift by 33 drops the generator's weak low
// bits before the remainder is taken.
std::string FakeSpotify::makeId(const std::string& seed) {
  std::string out;
  uint64_t h = fnv(seed);
  while (out.size() < 22) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kBase62[(h >> 33) % 62];
  }
  return out;
}

// Only builds the album; the caller may still change it and then passes it to addAlbum(), which
// fills in album ids and track numbers. The id comes from name and artist id, so two albums
// sharing both get one id and the later added replaces the earlier. A count of zero gives no
// tracks.
SpotifyAlbumDef FakeSpotify::makeAlbum(const std::string& name, const SpotifyArtistRef& artist, int tracks,
                                        const std::string& date) {
  SpotifyAlbumDef a;
  a.id = makeId("album:" + name + ":" + artist.id);
  a.name = name;
  a.artists = {artist};
  a.releaseDate = date;
  for (int i = 1; i <= tracks; ++i) {
    SpotifyTrackDef t;
    t.name = name + " Track " + std::to_string(i);
    t.id = makeId("track:" + a.id + ":" + std::to_string(i));
    t.artists = {artist};
    // Lengths vary but stay between 150000 and 269999 ms: track 1 gets 157919, and track 16 wraps
    // round to 156704. The next line marks tracks 5, 10, 15 and so on as explicit.
    t.durationMs = 150000 + (i * 7919) % 120000;
    t.explicit_ = i % 5 == 0;
    t.playcount = 100000 + i * 3571;
    a.tracks.push_back(std::move(t));
  }
  return a;
}

std::string FakeSpotify::embedPath(const std::string& kind, const std::string& id) { return "/embed/" + kind + "/" + id; }

// The address carries the real host name, so a client reaches the script here only through
// hostMap(). It takes mutex_ itself and is to be called without the lock held.
std::string FakeSpotify::scriptAddress() const {
  std::lock_guard lock(mutex_);
  return "https://open.spotifycdn.com/cdn/build/web-player/web-player." + buildHash_ + ".js";
}

// --- catalogue setters -----------------------------------------------------------------------

void FakeSpotify::addAlbum(SpotifyAlbumDef album) {
  std::lock_guard lock(mutex_);
  std::map<int, int> perDisc;
  for (auto& t : album.tracks) {
    t.albumId = album.id;
    // Zero means "not numbered yet". Counting is separate for each disc, so 18 tracks split nine
    // and nine become 1 to 9 twice. A track that brings its own number does not advance the
    // counter.
    if (t.trackNumber == 0) t.trackNumber = ++perDisc[t.discNumber];
    // The test must come before the assignment below, which creates the key; otherwise a new track
    // would never enter the search order.
    if (!tracks_.count(t.id)) trackOrder_.push_back(t.id);
    tracks_[t.id] = t;
  }
  if (!albums_.count(album.id)) albumOrder_.push_back(album.id);
  albums_[album.id] = std::move(album);
}

// Adds or replaces a single track in tracks_. An album that holds the same track keeps its own
// copy, so embed lists and search show the change while albumTracksData(), which reads the album's
// copy, does not.
void FakeSpotify::addTrack(SpotifyTrackDef track) {
  std::lock_guard lock(mutex_);
  if (!tracks_.count(track.id)) trackOrder_.push_back(track.id);
  // std::move only permits the move, and the key is read before the assignment empties the track,
  // so using its id on the left is sound.
  tracks_[track.id] = std::move(track);
}

void FakeSpotify::addPlaylist(SpotifyPlaylistDef playlist) {
  std::lock_guard lock(mutex_);
  playlists_[playlist.id] = std::move(playlist);
}

void FakeSpotify::addArtist(SpotifyArtistDef artist) {
  std::lock_guard lock(mutex_);
  if (!artists_.count(artist.id)) artistOrder_.push_back(artist.id);
  artists_[artist.id] = std::move(artist);
}

// Replaces the contents but keeps name and owner; an unknown playlist is left alone without an
// error. Ids are not checked here: one that is empty or unknown later appears as an episode in
// playlistData() and is missing from the embed list.
void FakeSpotify::setPlaylistTracks(const std::string& playlistId, const std::vector<std::string>& trackIds) {
  std::lock_guard lock(mutex_);
  auto it = playlists_.find(playlistId);
  if (it == playlists_.end()) return;
  it->second.items.clear();
  for (const auto& id : trackIds) it->second.items.push_back({id});
}

void FakeSpotify::addRelease(const std::string& artistId, SpotifyAlbumDef album) {
  // The id is copied first because the album is moved away on the next line. addAlbum() takes and
  // releases mutex_ itself, so the lock for the artist can only be taken afterwards; a request in
  // between sees the album but not yet under the artist.
  const std::string albumId = album.id;
  addAlbum(std::move(album));
  std::lock_guard lock(mutex_);
  // The new id goes to the end. discographyData() sorts by date and may still show it first,
  // whereas "latest" in artistOverviewData() follows the front of this list and does not change.
  // With an unknown artist the album is added all the same.
  if (auto it = artists_.find(artistId); it != artists_.end()) it->second.albumIds.push_back(albumId);
}

// The override is used in place of the catalogue for embed pages and for the entity getters, even
// when the item was never added. Query answers do not look at it.
void FakeSpotify::setEntity(const std::string& kind, const std::string& id, Json entity) {
  std::lock_guard lock(mutex_);
  entityOverrides_[kind + ":" + id] = std::move(entity);
}

// Takes precedence over setEntity(), because answerEmbed() looks for whole pages first. Requests
// for such a page are still counted.
void FakeSpotify::setEmbedHtml(const std::string& kind, const std::string& id, std::string html) {
  std::lock_guard lock(mutex_);
  htmlOverrides_[kind + ":" + id] = std::move(html);
}

// When on, a missing item's embed page arrives as a successful response whose data document says
// 404. When off, the HTTP status itself is 404.
void FakeSpotify::setMissingAsDataStatus(bool on) {
  std::lock_guard lock(mutex_);
  missingAsDataStatus_ = on;
}

void FakeSpotify::setShapes(SpotifyShapes shapes) {
  std::lock_guard lock(mutex_);
  shapes_ = shapes;
}

// Caps the track list built for embed pages and leaves query answers alone, so a client must use
// the queries to get the tracks beyond the cap.
void FakeSpotify::setEmbedListLimit(size_t n) {
  std::lock_guard lock(mutex_);
  embedListLimit_ = n;
}

// --- tokens ------------------------------------------------------------------------------------

std::string FakeSpotify::currentToken() const {
  std::lock_guard lock(mutex_);
  return tokens_.back().value;
}

// Changes only the time that pages report. answerQuery() does not compare it with the clock, so a
// token past its expiry is still accepted until revokeToken() names it.
void FakeSpotify::setTokenExpiry(int64_t expiresAtMs) {
  std::lock_guard lock(mutex_);
  tokenExpiry_ = expiresAtMs;
}

// Pages hand out the new token from now on, while the older ones remain accepted until revoked.
// The seed follows the count: with one token present the next is made from "token-2".
std::string FakeSpotify::rotateToken() {
  std::lock_guard lock(mutex_);
  std::string seed = "token-" + std::to_string(tokens_.size() + 1);
  tokens_.push_back({"BQC" + makeId(seed) + makeId(seed + "b"), false});
  return tokens_.back().value;
}

// Later queries with this token get 401. If it is the newest one, pages keep handing it out until
// rotateToken() adds another. A value that was never issued changes nothing.
void FakeSpotify::revokeToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  for (auto& t : tokens_)
    if (t.value == token) t.revoked = true;
}

void FakeSpotify::setPagesCarryToken(bool on) {
  std::lock_guard lock(mutex_);
  pagesCarryToken_ = on;
}

// --- queries -----------------------------------------------------------------------------------

std::string FakeSpotify::acceptedHash(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto it = acceptedHashes_.find(op);
  return it == acceptedHashes_.end() ? std::string() : it->second;
}

// The old hash is answered as an unknown persisted query from now on. With scriptKnows false the
// script keeps publishing the old one, so a client that rereads it still fails. The build hash
// changes in both cases, which moves the script to a new address and makes the old one answer 404.
void FakeSpotify::retireHash(const std::string& op, const std::string& newHash, bool scriptKnows) {
  std::lock_guard lock(mutex_);
  acceptedHashes_[op] = newHash;
  if (scriptKnows) scriptHashes_[op] = newHash;
  buildHash_ = hexOf(buildHash_ + newHash, 8);
}

// The endpoint still accepts the operation's hash; it just can no longer be found in the script.
// The script's address stays the same, unlike after retireHash().
void FakeSpotify::dropFromScript(const std::string& op) {
  std::lock_guard lock(mutex_);
  scriptHashes_.erase(op);
}

// A positive count is used up one request at a time: with 2, two requests fail and the third is
// answered. A negative count fails until clearOperationFaults(), and zero never fails. A second
// call for the same operation replaces the first.
void FakeSpotify::failOperation(const std::string& op, int status, int times) {
  std::lock_guard lock(mutex_);
  opFaults_[op] = {status, times};
}

// The body is sent as it is and need not be valid JSON. It replaces only the final answer: token,
// faults and hash are checked first and can still refuse the request.
void FakeSpotify::setRawAnswer(const std::string& op, std::string body) {
  std::lock_guard lock(mutex_);
  rawAnswers_[op] = std::move(body);
}

// The address must equal the "uri" in the query's variables, prefix included, such as
// "spotify:album:" and the id. There is no countdown, so it lasts until clearOperationFaults().
void FakeSpotify::failOperationFor(const std::string& op, const std::string& uri, int status) {
  std::lock_guard lock(mutex_);
  itemFaults_[{op, uri}] = status;
}

// Makes requests for an operation wait until `together` of them are in flight, which lets a test
// prove that a client sends them in parallel. Zero or less removes the hold. The notification
// comes after the change, so waiting requests find the hold gone and continue.
void FakeSpotify::holdOperation(const std::string& op, int together, std::chrono::milliseconds settle,
                                std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (together > 0)
      holds_[op] = {together, settle, limit};
    else
      holds_.erase(op);
  }
  held_.notify_all();
}

// The highest number of requests in flight at one moment over the life of this object; clearing
// faults does not reset it. Refused requests count too, since the counter rises before the checks.
int FakeSpotify::peakConcurrent(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto it = peak_.find(op);
  return it == peak_.end() ? 0 : it->second;
}

// Ends failures and fixed answers only. Holds, request logs, retired hashes, revoked tokens and
// page overrides stay as they are.
void FakeSpotify::clearOperationFaults() {
  std::lock_guard lock(mutex_);
  opFaults_.clear();
  itemFaults_.clear();
  rawAnswers_.clear();
}

// Includes requests that were refused for their token, hash or an injected fault, because
// answerQuery() logs before it checks. A request still waiting in a hold is not included yet.
size_t FakeSpotify::queries(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto it = queryLog_.find(op);
  return it == queryLog_.end() ? 0 : it->second.size();
}

// Returns a copy, so the caller can read it while the server adds further entries. Variables that
// were not valid JSON are recorded as a discarded value.
std::vector<Json> FakeSpotify::queryVariables(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto it = queryLog_.find(op);
  return it == queryLog_.end() ? std::vector<Json>{} : it->second;
}

size_t FakeSpotify::embedRequests(const std::string& kind, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = embedLog_.find(kind + ":" + id);
  return it == embedLog_.end() ? 0 : it->second;
}

// The code must fit the route in install(): letters, digits, '_' and '-'. The target is sent
// unchanged as the Location header with the given status. If the code also has a page, the
// redirect wins.
void FakeSpotify::addShortLink(const std::string& code, const std::string& target, int status) {
  std::lock_guard lock(mutex_);
  shortLinks_[code] = {target, status};
}

void FakeSpotify::addShortLinkPage(const std::string& code, std::string html) {
  std::lock_guard lock(mutex_);
  shortLinkPages_[code] = std::move(html);
}

// --- answers -------------------------------------------------------------------------------------

Json FakeSpotify::albumOfTrackLocked(const std::string& albumId, bool full) const {
  // An unknown album gives JSON null, so callers test for an object before changing the result.
  // Without `full` the answer holds address and cover but no name, artists or date.
  auto it = albums_.find(albumId);
  if (it == albums_.end()) return nullptr;
  const auto& a = it->second;
  Json j = {{"uri", "spotify:album:" + a.id}};
  if (full) {
    j["name"] = a.name;
    j["artists"] = artistItems(a.artists);
    j["date"] = {{"isoString", a.releaseDate}, {"precision", "DAY"}};
  }
  j["coverArt"] = {{"sources", coverSources(a.id)}};
  return j;
}

Json FakeSpotify::trackRowLocked(const SpotifyTrackDef& t, bool withAlbum) const {
  // Play and save counts are sent as text while duration, disc and track number are numbers; a
  // reader has to handle both. The save count is an integer division: 103571 plays give "2589".
  Json row = {{"saves", std::to_string(t.playcount / 40)},
              {"uri", "spotify:track:" + t.id},
              {"name", t.name},
              {"playcount", std::to_string(t.playcount)},
              {"discNumber", t.discNumber},
              {"trackNumber", t.trackNumber},
              {"contentRating", {{"label", t.explicit_ ? "EXPLICIT" : "NONE"}}},
              {"relinkingInformation", nullptr},
              {"duration", {{"totalMilliseconds", t.durationMs}}},
              {"playability", {{"playable", true}, {"reason", "PLAYABLE"}}},
              {"artists", artistItems(t.artists)}};
  if (withAlbum) row["albumOfTrack"] = albumOfTrackLocked(t.albumId, true);
  return row;
}

Json FakeSpotify::releaseLocked(const SpotifyAlbumDef& a) const {
  // Takes the first four characters: "2021-09-17T00:00:00Z" gives 2021, and a bare "2020" works as
  // well. An empty date gives 0.
  int year = std::atoi(a.releaseDate.substr(0, 4).c_str());
  return {{"id", a.id},
          {"uri", "spotify:album:" + a.id},
          {"name", a.name},
          {"type", a.type},
          {"date", {{"year", year}, {"isoString", a.releaseDate}, {"precision", "DAY"}}},
          {"coverArt", {{"sources", coverSources(a.id)}}},
          {"playability", {{"playable", true}, {"reason", "PLAYABLE"}}},
          {"sharingInfo", {{"shareId", hexOf(a.id, 16)}, {"shareUrl", "https://open.spotify.com/album/" + a.id}}},
          {"tracks", {{"totalCount", a.tracks.size()}}}};
}

Json FakeSpotify::embedListLocked(const std::vector<std::string>& trackIds) const {
  Json list = Json::array();
  for (const auto& id : trackIds) {
    // The limit counts entries already written, not ids looked at, so unknown ids are skipped
    // without using it up. A limit of zero gives an empty list.
    if (list.size() >= embedListLimit_) break;
    auto it = tracks_.find(id);
    if (it == tracks_.end()) continue;
    const auto& t = it->second;
    list.push_back({{"uri", "spotify:track:" + t.id},
                    {"uid", hexOf("uid" + t.id, 20)},
                    {"title", t.name},
                    {"subtitle", names(t.artists)},
                    {"isExplicit", t.explicit_},
                    {"isPlayable", true},
                    {"duration", t.durationMs},
                    {"audioPreview", {{"url", "https://p.scdn.co/mp3-preview/" + hexOf("pv" + t.id, 40)}}},
                    {"entityType", "track"}});
  }
  return list;
}

// This getter and the three below return the entity that an embed page would carry at this moment,
// setEntity() overrides included. An unknown item gives JSON null.
Json FakeSpotify::albumEntity(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto e = entityLocked("album", id);
  return e ? *e : Json();
}
Json FakeSpotify::trackEntity(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto e = entityLocked("track", id);
  return e ? *e : Json();
}
Json FakeSpotify::playlistEntity(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto e = entityLocked("playlist", id);
  return e ? *e : Json();
}
Json FakeSpotify::artistEntity(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto e = entityLocked("artist", id);
  return e ? *e : Json();
}

// Overrides come first, then the catalogue map for the kind. An empty result means "no such item"
// and covers kinds without a branch here, such as "show"; answerEmbed() then sends the missing
// page.
std::optional<Json> FakeSpotify::entityLocked(const std::string& kind, const std::string& id) const {
  if (auto it = entityOverrides_.find(kind + ":" + id); it != entityOverrides_.end()) return it->second;
  if (kind == "album") {
    auto it = albums_.find(id);
    if (it == albums_.end()) return std::nullopt;
    const auto& a = it->second;
    std::vector<std::string> ids;
    // Only the ids are taken from the album; embedListLocked() reads the tracks themselves from
    // tracks_, where addTrack() may have replaced one.
    for (const auto& t : a.tracks) ids.push_back(t.id);
    Json e = {{"type", "album"},
              {"name", a.name},
              {"uri", "spotify:album:" + a.id},
              {"id", a.id},
              {"title", a.name},
              {"subtitle", names(a.artists)},
              {"isPlayable", true},
              {"isExplicit", std::any_of(a.tracks.begin(), a.tracks.end(), [](auto& t) { return t.explicit_; })},
              {"hasVideo", false},
              {"relatedEntityUri", a.artists.empty() ? "" : "spotify:artist:" + a.artists.front().id},
              {"visualIdentity", visualIdentity(a.id, a.red, a.green, a.blue)},
              {"trackList", embedListLocked(ids)}};
    // Three outcomes a reader must cope with: the key present but null in the recorded shape, an
    // object with the date otherwise, and no key when the album has no date.
    if (shapes_ == SpotifyShapes::Recorded)
      e["releaseDate"] = nullptr;
    else if (!a.releaseDate.empty())
      e["releaseDate"] = {{"isoString", a.releaseDate}};
    return e;
  }
  if (kind == "track") {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    const auto& t = it->second;
    Json artists = Json::array();
    for (const auto& a : t.artists) artists.push_back({{"name", a.name}, {"uri", "spotify:artist:" + a.id}});
    // The track may stand alone. Then the related address is empty and the cover is drawn from the
    // track's own id; with a known album the cover has the album's seed, so track and album pages
    // show the same picture.
    auto album = albums_.find(t.albumId);
    Json e = {{"type", "track"},
              {"name", t.name},
              {"uri", "spotify:track:" + t.id},
              {"id", t.id},
              {"title", t.name},
              {"artists", artists},
              {"subtitle", names(t.artists)},
              {"duration", t.durationMs},
              {"isExplicit", t.explicit_},
              {"isPlayable", true},
              {"hasVideo", false},
              {"audioPreview", {{"url", "https://p.scdn.co/mp3-preview/" + hexOf("pv" + t.id, 40)}, {"format", "MP3_96"}}},
              {"relatedEntityUri", album == albums_.end() ? "" : "spotify:album:" + t.albumId},
              {"visualIdentity", visualIdentity(album == albums_.end() ? t.id : t.albumId, 40, 40, 40)}};
    if (album != albums_.end() && !album->second.releaseDate.empty())
      e["releaseDate"] = {{"isoString", album->second.releaseDate}};
    return e;
  }
  if (kind == "playlist") {
    auto it = playlists_.find(id);
    if (it == playlists_.end()) return std::nullopt;
    const auto& p = it->second;
    // Entries with an empty id are left out because an embed list holds only tracks. The list can
    // thus be shorter than the total that playlistData() reports.
    std::vector<std::string> ids;
    for (const auto& item : p.items)
      if (!item.trackId.empty()) ids.push_back(item.trackId);
    return Json{{"type", "playlist"},
                {"name", p.name},
                {"uri", "spotify:playlist:" + p.id},
                {"id", p.id},
                {"title", p.name},
                {"subtitle", p.owner},
                {"authors", Json::array({{{"name", p.owner}}})},
                {"coverArt", {{"sources", Json::array({{{"url", "https://image-cdn-ak.spotifycdn.com/image/ab67706c0000da84" +
                                                                       hexOf(p.id, 24)},
                                                              {"width", 640},
                                                              {"height", 640}}})}}},
                {"visualIdentity", visualIdentity(p.id, 80, 24, 24)},
                {"trackList", embedListLocked(ids)}};
  }
  if (kind == "artist") {
    auto it = artists_.find(id);
    if (it == artists_.end()) return std::nullopt;
    const auto& a = it->second;
    return Json{{"type", "artist"},
                {"name", a.name},
                {"uri", "spotify:artist:" + a.id},
                {"id", a.id},
                {"title", a.name},
                {"subtitle", "Top tracks"},
                {"visualIdentity",
                 {{"backgroundBase", rgb(83, 83, 83)},
                  {"image", Json::array({{{"url", image("ab6761610000e5eb", a.id)}, {"maxHeight", 640}, {"maxWidth", 640}},
                                         {{"url", image("ab67616100005174", a.id)}, {"maxHeight", 320}, {"maxWidth", 320}},
                                         {{"url", image("ab6761610000f178", a.id)}, {"maxHeight", 160}, {"maxWidth", 160}}})}}},
                {"trackList", embedListLocked(a.topTrackIds)}};
  }
  return std::nullopt;
}

Json FakeSpotify::albumTracksData(const std::string& id, int offset, int limit) const {
  std::lock_guard lock(mutex_);
  auto it = albums_.find(id);
  if (it == albums_.end()) return {{"albumUnion", {{"__typename", "NotFound"}, {"message", "Album not found"}}}};
  const auto& a = it->second;
  Json items = Json::array();
  // A page covers offset up to offset + limit: for 12 tracks, offset 10 and limit 5 give the last
  // two. An offset past the end gives no items, while totalCount still tells the full number. A
  // negative offset starts at 0 but keeps its end, so -2 with limit 5 gives three items.
  for (int i = std::max(offset, 0); i < static_cast<int>(a.tracks.size()) && i < offset + limit; ++i)
    items.push_back({{"uid", hexOf("uid" + a.tracks[i].id, 20)}, {"track", trackRowLocked(a.tracks[i], false)}});
  return {{"albumUnion",
           {{"__typename", "Album"},
            {"playability", {{"playable", true}}},
            {"tracksV2", {{"totalCount", a.tracks.size()}, {"items", items}}}}}};
}

Json FakeSpotify::playlistData(const std::string& id, int offset, int limit) const {
  std::lock_guard lock(mutex_);
  auto it = playlists_.find(id);
  if (it == playlists_.end()) return {{"playlistV2", {{"__typename", "NotFound"}, {"message", "Playlist not found"}}}};
  const auto& p = it->second;
  Json items = Json::array();
  for (int i = std::max(offset, 0); i < static_cast<int>(p.items.size()) && i < offset + limit; ++i) {
    const auto& item = p.items[i];
    // The remainder keeps the day to one digit, as the text "2024-01-0" needs: item 8 gets the 9th
    // and item 9 the 1st again.
    Json entry = {{"addedAt", {{"isoString", "2024-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z"}}},
                  {"addedBy", {{"__typename", "User"}, {"data", {{"name", p.owner}, {"uri", "spotify:user:tester"}}}}},
                  {"attributes", Json::array()},
                  {"uid", hexOf("puid" + std::to_string(i) + p.id, 16)}};
    auto t = tracks_.find(item.trackId);
    // An entry without a known track still takes its position, as an episode. Dropping it would
    // shift later items and make the page disagree with totalCount. This also lets tests check
    // that clients skip entries that are not songs.
    if (item.trackId.empty() || t == tracks_.end()) {
      std::string ep = makeId("episode:" + p.id + std::to_string(i));
      entry["itemV2"] = {{"__typename", "EpisodeOrChapterResponseWrapper"},
                         {"data",
                          {{"__typename", "Episode"},
                           {"uri", "spotify:episode:" + ep},
                           {"name", "Episode " + std::to_string(i)},
                           {"episodeDuration", {{"totalMilliseconds", 1800000}}}}}};
    } else {
      Json data = trackRowLocked(t->second, true);
      // Playlist rows carry the length under "trackDuration", so the field that other rows use is
      // removed and added again under that name.
      data.erase("duration");
      data["trackDuration"] = {{"totalMilliseconds", t->second.durationMs}};
      data["__typename"] = "Track";
      // The test for an object is needed because the album is null for a track without one, and
      // erasing a key from null throws.
      if (shapes_ == SpotifyShapes::Recorded && data["albumOfTrack"].is_object()) data["albumOfTrack"].erase("date");
      entry["itemV2"] = {{"__typename", "TrackResponseWrapper"}, {"data", data}};
    }
    items.push_back(std::move(entry));
  }
  return {{"playlistV2",
           {{"__typename", "Playlist"},
            {"content",
             {{"__typename", "PlaylistItemsPage"},
              {"items", items},
              {"pagingInfo", {{"offset", offset}, {"limit", limit}}},
              {"totalCount", p.items.size()}}}}}};
}

Json FakeSpotify::artistOverviewData(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = artists_.find(id);
  if (it == artists_.end()) return {{"artistUnion", {{"__typename", "NotFound"}, {"message", "Artist not found"}}}};
  const auto& a = it->second;
  Json avatar = {{"sources", Json::array({{{"url", image("ab6761610000e5eb", a.id)}, {"width", 640}, {"height", 640}},
                                          {{"url", image("ab6761610000f178", a.id)}, {"width", 160}, {"height", 160}},
                                          {{"url", image("ab67616100005174", a.id)}, {"width", 320}, {"height", 320}}})},
                 {"extractedColors", {{"colorRaw", {{"hex", "#535353"}, {"isFallback", false}}}}}};
  // The three groups exist from the start, so an empty one is an empty array. Each release becomes
  // a group of its own holding one item; singles and EPs share a group, and a type not named below
  // counts as an album. Ids without an album are skipped.
  Json groups = {{"albums", Json::array()}, {"singles", Json::array()}, {"compilations", Json::array()}};
  for (const auto& albumId : a.albumIds) {
    auto al = albums_.find(albumId);
    if (al == albums_.end()) continue;
    const char* group = al->second.type == "SINGLE" || al->second.type == "EP" ? "singles"
                        : al->second.type == "COMPILATION"                     ? "compilations"
                                                                               : "albums";
    groups[group].push_back({{"releases", {{"totalCount", 1}, {"items", Json::array({releaseLocked(al->second)})}}}});
  }
  Json topTracks = Json::array();
  for (const auto& tid : a.topTrackIds) {
    auto t = tracks_.find(tid);
    if (t == tracks_.end()) continue;
    Json row = trackRowLocked(t->second, false);
    row["id"] = t->second.id;
    // Top tracks name the album by address and cover only.
    row["albumOfTrack"] = albumOfTrackLocked(t->second.albumId, false);
    // The recorded shape leaves width and height out of the covers. As above, an unknown album is
    // null and must not be indexed.
    if (shapes_ == SpotifyShapes::Recorded && row["albumOfTrack"].is_object()) {
      // Bare addresses: the width is known from the address alone.
      row["albumOfTrack"]["coverArt"]["sources"] = Json::array({{{"url", image("ab67616d00004851", t->second.albumId)}},
                                                                {{"url", image("ab67616d0000b273", t->second.albumId)}},
                                                                {{"url", image("ab67616d00001e02", t->second.albumId)}}});
    }
    topTracks.push_back({{"uid", hexOf("tt" + tid, 20)}, {"track", row}});
  }
  Json related = Json::array();
  // The other artists stand in as related ones, in the order they were added. artists_.at() cannot
  // miss, since addArtist() writes both containers and nothing removes entries.
  for (const auto& other : artistOrder_) {
    if (other == a.id) continue;
    const auto& o = artists_.at(other);
    related.push_back({{"id", o.id},
                       {"uri", "spotify:artist:" + o.id},
                       {"profile", {{"name", o.name}}},
                       {"visuals", {{"avatarImage", {{"sources", Json::array()}}}}}});
  }
  // "latest" is the first id in the artist's list, not the newest by date, and is null when that
  // album is unknown. Both branches there must have the type Json, hence Json(nullptr).
  // "popularReleasesAlbums" gives a count with no items, so the releases have to be read from the
  // groups.
  Json artist = {
      {"__typename", "Artist"},
      {"id", a.id},
      {"uri", "spotify:artist:" + a.id},
      {"saved", false},
      {"sharingInfo", {{"shareId", hexOf(a.id, 16)}, {"shareUrl", "https://open.spotify.com/artist/" + a.id}}},
      {"preRelease", nullptr},
      {"profile",
       {{"name", a.name},
        {"verified", a.verified},
        {"pinnedItem", nullptr},
        {"biography", {{"type", "AUTOBIOGRAPHY"}, {"text", a.name + " makes records. " + std::string(400, '.')}}},
        {"externalLinks", {{"items", Json::array({{{"name", "WIKIPEDIA"}, {"url", "https://en.wikipedia.org/"}}})}}},
        {"playlistsV2", {{"totalCount", 0}, {"items", Json::array()}}}}},
      {"visuals",
       {{"gallery", {{"items", Json::array({{{"sources", Json::array({{{"url", image("ab6761670000ecd4", a.id)},
                                                                        {"width", 1280},
                                                                        {"height", 1280}}})}}})}}},
        {"avatarImage", avatar}}},
      {"stats",
       {{"followers", a.monthlyListeners / 3},
        {"monthlyListeners", a.monthlyListeners},
        {"worldRank", 0},
        {"topCities", {{"items", Json::array({{{"numberOfListeners", a.monthlyListeners / 10},
                                               {"city", "Lisbon"},
                                               {"country", "PT"},
                                               {"region", "11"}}})}}}}},
      {"discography",
       {{"latest", a.albumIds.empty() || !albums_.count(a.albumIds.front()) ? Json(nullptr)
                                                                             : releaseLocked(albums_.at(a.albumIds.front()))},
        {"popularReleasesAlbums", {{"totalCount", groups["albums"].size()}, {"items", Json::array()}}},
        {"albums", {{"totalCount", groups["albums"].size()}, {"items", groups["albums"]}}},
        {"singles", {{"totalCount", groups["singles"].size()}, {"items", groups["singles"]}}},
        {"compilations", {{"totalCount", groups["compilations"].size()}, {"items", groups["compilations"]}}},
        {"topTracks", {{"items", topTracks}}}}},
      {"relatedContent",
       {{"relatedArtists", {{"totalCount", related.size()}, {"items", related}}},
        {"appearsOn", {{"totalCount", 0}, {"items", Json::array()}}},
        {"featuringV2", {{"totalCount", 0}, {"items", Json::array()}}}}},
      {"goods", {{"events", {{"userLocation", nullptr}, {"concerts", {{"totalCount", 0}, {"items", Json::array()}}}}}}}};
  // The recorded header has two sources with "maxWidth" and no height; the other shape has one
  // with width and height. An artist without a header gets null, so the key is present in each
  // case.
  if (a.headerImage && shapes_ == SpotifyShapes::Recorded)
    artist["headerImage"] = {
        {"data",
         {{"sources", Json::array({{{"url", image("ab67618600000d3a", a.id)}, {"maxWidth", 1280}},
                                   {{"url", image("ab67618600001016", a.id)}, {"maxWidth", 2660}}})},
          {"extractedColors", {{"colorRaw", {{"hex", "#A04020"}, {"isFallback", false}}}}}}}};
  else if (a.headerImage)
    artist["headerImage"] = {
        {"data",
         {{"sources", Json::array({{{"url", image("ab67618600001016", a.id)}, {"width", 2660}, {"height", 1140}}})},
          {"extractedColors", {{"colorRaw", {{"hex", "#A04020"}, {"isFallback", false}}}}}}}};
  else
    artist["headerImage"] = nullptr;
  // In the recorded shape the verified mark moves out of the profile into an object of its own, so
  // a reader must look in both places.
  if (shapes_ == SpotifyShapes::Recorded) {
    artist["profile"].erase("verified");
    artist["onPlatformReputationTrait"] = {{"__typename", "OnPlatformReputationTrait"},
                                           {"verification", {{"isVerified", a.verified}}}};
  }
  return {{"artistUnion", artist}};
}

Json FakeSpotify::discographyData(const std::string& id, int offset, int limit) const {
  std::lock_guard lock(mutex_);
  auto it = artists_.find(id);
  if (it == artists_.end()) return {{"artistUnion", {{"__typename", "NotFound"}}}};
  // Pointers into albums_ avoid copying whole albums for the sort. They stay valid because mutex_
  // is held until the answer is built. Unknown ids are dropped before paging, so totalCount counts
  // only releases that can be returned.
  std::vector<const SpotifyAlbumDef*> releases;
  for (const auto& albumId : it->second.albumIds)
    if (auto al = albums_.find(albumId); al != albums_.end()) releases.push_back(&al->second);
  // Dates are compared as text, which for ISO dates equals the order in time. The demo artist
  // comes out as 2024, 2023, 2022, 2021, 2018, so offset 1 with limit 2 gives 2023 and 2022. Equal
  // dates keep the artist's own order, which keeps pages consistent.
  std::stable_sort(releases.begin(), releases.end(),
                   [](auto* x, auto* y) { return x->releaseDate > y->releaseDate; });  // DATE_DESC
  Json items = Json::array();
  for (int i = std::max(offset, 0); i < static_cast<int>(releases.size()) && i < offset + limit; ++i)
    items.push_back({{"releases", {{"totalCount", 1}, {"items", Json::array({releaseLocked(*releases[i])})}}}});
  return {{"artistUnion",
           {{"__typename", "Artist"}, {"discography", {{"all", {{"totalCount", releases.size()}, {"items", items}}}}}}}};
}

// The limit applies to tracks, artists and albums separately, and each totalCount is the number
// returned, not the number that would match. Walking the order lists gives results in the order of
// adding; the maps would sort them by id.
Json FakeSpotify::searchData(const std::string& term, int limit) const {
  std::lock_guard lock(mutex_);
  Json tracks = Json::array();
  for (const auto& id : trackOrder_) {
    if (static_cast<int>(tracks.size()) >= limit) break;
    const auto& t = tracks_.at(id);
    if (!matchesTerm(t.name + " " + names(t.artists), term)) continue;
    Json data = trackRowLocked(t, true);
    data["__typename"] = "Track";
    data["id"] = t.id;
    // Without this test, indexing null with a key would turn it into an object holding just an id.
    if (data["albumOfTrack"].is_object()) data["albumOfTrack"]["id"] = t.albumId;
    tracks.push_back({{"matchedFields", Json::array()}, {"item", {{"__typename", "TrackResponseWrapper"}, {"data", data}}}});
  }
  Json artists = Json::array();
  for (const auto& id : artistOrder_) {
    if (static_cast<int>(artists.size()) >= limit) break;
    const auto& a = artists_.at(id);
    if (!matchesTerm(a.name, term)) continue;
    artists.push_back(
        {{"__typename", "ArtistResponseWrapper"},
         {"data",
          {{"__typename", "Artist"},
           {"uri", "spotify:artist:" + a.id},
           {"profile", {{"name", a.name}, {"verified", a.verified}}},
           {"visuals",
            {{"avatarImage",
              {{"sources", Json::array({{{"url", image("ab6761610000e5eb", a.id)}, {"width", 640}, {"height", 640}},
                                        {{"url", image("ab6761610000f178", a.id)}, {"width", 160}, {"height", 160}}})}}}}}}}});
  }
  Json albums = Json::array();
  for (const auto& id : albumOrder_) {
    if (static_cast<int>(albums.size()) >= limit) break;
    const auto& a = albums_.at(id);
    if (!matchesTerm(a.name + " " + names(a.artists), term)) continue;
    int year = std::atoi(a.releaseDate.substr(0, 4).c_str());
    Json data = {{"__typename", "Album"},
                 {"uri", "spotify:album:" + a.id},
                 {"name", a.name},
                 {"artists", artistItems(a.artists)},
                 {"coverArt", {{"sources", coverSources(a.id)}}},
                 {"type", a.type}};
    // An album without a date gives year 0, and the field is then left out rather than sent as a
    // false year.
    if (year > 0) data["date"] = {{"year", year}};
    albums.push_back({{"__typename", "AlbumResponseWrapper"}, {"data", data}});
  }
  return {{"searchV2",
           {{"tracksV2", {{"totalCount", tracks.size()}, {"items", tracks}}},
            {"artists", {{"totalCount", artists.size()}, {"items", artists}}},
            {"albumsV2", {{"totalCount", albums.size()}, {"items", albums}}},
            {"playlists", {{"totalCount", 0}, {"items", Json::array()}}},
            {"podcasts", {{"totalCount", 0}, {"items", Json::array()}}},
            {"topResultsV2", {{"itemsV2", Json::array()}}}}}};
}

// Puts the document into the script with the id "__NEXT_DATA__", between other scripts, so a
// reader must find it by that id and not by position. The text is escaped because it sits inside
// HTML.
std::string FakeSpotify::embedHtml(const Json& nextData) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charSet=\"utf-8\"/>"
         "<meta name=\"viewport\" content=\"width=device-width\"/><title>Spotify Embed</title>"
         "<link rel=\"preload\" href=\"https://embed-cdn.spotifycdn.com/_next/static/css/a1b2c3.css\" as=\"style\"/>"
         "<script src=\"https://embed-cdn.spotifycdn.com/_next/static/chunks/webpack-1a2b.js\" defer=\"\"></script>"
         "</head><body><div id=\"__next\"><div class=\"EmbedWidget\" data-testid=\"embed-widget-container\">"
         "<script>window.__embedStart = Date.now();</script></div></div>\n"
         "<script id=\"__NEXT_DATA__\" type=\"application/json\">" +
         htmlEscapeJson(nextData.dump()) +
         "</script><script type=\"module\">import('/static/x.js')</script></body></html>";
}

// Builds the data document of an embed page, with the entity and the anonymous session. It reads
// the token state without locking, so mutex_ must be held, as answerEmbed() does.
Json FakeSpotify::sessionDocument(const std::string& kind, const std::string& id, const Json& entity,
                                  int status) const {
  Json session = {{"isAnonymous", true}};
  // Token and expiry appear or vanish together, so a reader never finds an expiry without a token.
  if (pagesCarryToken_) {
    session["accessToken"] = tokens_.back().value;
    session["accessTokenExpirationTimestampMs"] = tokenExpiry_;
  }
  Json pageProps = {{"state",
                     {{"data", {{"entity", entity}, {"embeded_entity_uri", "spotify:" + kind + ":" + id}}},
                      {"settings",
                       {{"rtl", false},
                        {"session", session},
                        {"entityContext", kind},
                        {"clientId", hexOf("client", 32)},
                        {"isMobile", false},
                        {"isSafari", false},
                        {"isIOS", false},
                        {"isTablet", false},
                        {"isDarkMode", true}}},
                      {"machineState", {{"initialized", false}, {"showOverflowMenu", false}}}}},
                    {"config",
                     {{"correlationId", hexOf(kind + id, 32)},
                      {"clientId", hexOf("client", 32)},
                      {"restrictionId", ""},
                      {"strings", {{"en", {{"translation", {{"play", "Play"}, {"pause", "Pause"}}}}}}},
                      {"locale", "en"}}},
                    {"_sentryTraceData", hexOf("trace" + id, 32) + "-" + hexOf("span", 16) + "-0"}};
  // For a missing item the whole block is replaced: the entity goes and a status comes in. The
  // session stays at state, settings, session, so a client can still read the token from such a
  // page.
  if (status >= 400) pageProps = {{"status", status}, {"state", {{"settings", {{"session", session}}}}}};
  return {{"props", {{"pageProps", pageProps}, {"__N_SSP", true}}},
          {"page", "/embed/" + kind + "/[id]"},
          {"query", {{"id", id}}},
          {"buildId", hexOf("build", 20)},
          {"assetPrefix", "https://embed-cdn.spotifycdn.com"},
          {"isFallback", false},
          {"gssp", true},
          {"scriptLoader", Json::array()}};
}

void FakeSpotify::answerEmbed(const httplib::Request&, httplib::Response& res, const std::string& kind,
                              const std::string& id) {
  std::lock_guard lock(mutex_);
  // Counted before anything else, so overridden and missing pages are included in embedRequests().
  embedLog_[kind + ":" + id]++;
  if (auto it = htmlOverrides_.find(kind + ":" + id); it != htmlOverrides_.end()) {
    res.set_content(it->second, "text/html; charset=utf-8");
    return;
  }
  auto entity = entityLocked(kind, id);
  if (!entity) {
    if (missingAsDataStatus_) {
      // The HTTP status is left as success here; the 404 is found only inside the document.
      res.set_content(embedHtml(sessionDocument(kind, id, nullptr, 404)), "text/html; charset=utf-8");
    } else {
      res.status = 404;
      res.set_content("<!DOCTYPE html><html><body><h1>Page not found</h1></body></html>", "text/html");
    }
    return;
  }
  res.set_content(embedHtml(sessionDocument(kind, id, *entity, 200)), "text/html; charset=utf-8");
}

// Handles one query in stages: count it and perhaps hold it, log it, then check token, faults,
// variables and hash in that order, and finally build the answer. The order decides which error a
// request with several problems gets.
void FakeSpotify::answerQuery(const httplib::Request& req, httplib::Response& res) {
  const std::string op = req.get_param_value("operationName");
  // With exceptions switched off, missing or malformed JSON gives a discarded value instead of
  // throwing, so the request can still be logged and answered with 400.
  Json variables = Json::parse(req.get_param_value("variables"), nullptr, false);
  Json extensions = Json::parse(req.get_param_value("extensions"), nullptr, false);
  std::string auth = req.get_header_value("Authorization");
  std::string body;
  // Counted while it is being answered; a held operation waits here for its companions.
  std::unique_lock counting(mutex_);
  int& now = inFlight_[op];
  peak_[op] = std::max(peak_[op], ++now);
  held_.notify_all();
  // With `together` at 3, two requests wait below and the third opens the hold. `opening` keeps a
  // fourth from opening it again; that one waits with the others.
  if (auto hold = holds_.find(op); hold != holds_.end()) {
    if (now >= hold->second.together && !hold->second.opening) {
      // Together at last: after the pause, these and all later ones go on. A caller that sends
      // more than `together` at once shows it during the pause.
      hold->second.opening = true;
      auto settle = hold->second.settle;
      // The lock is released during the pause so that further requests can come in and raise the
      // peak. The hold is then erased by key, since the map may have changed meanwhile.
      counting.unlock();
      std::this_thread::sleep_for(settle);
      counting.lock();
      holds_.erase(op);
      held_.notify_all();
    } else {
      // Waits until the hold is gone or the limit has passed. After the limit this request goes on
      // alone and the hold stays, so a client that sends one at a time is slowed but not stuck.
      held_.wait_for(counting, hold->second.limit, [&] { return !holds_.count(op); });
    }
  }
  counting.unlock();
  // Lowers the in-flight count on every way out, early returns included. It is declared outside
  // the next block so that the block's lock is already released when the destructor takes mutex_.
  struct Leave {
    FakeSpotify* self;
    std::string op;
    ~Leave() {
      std::lock_guard lock(self->mutex_);
      --self->inFlight_[op];
    }
  } leave{this, op};
  {
    std::lock_guard lock(mutex_);
    queryLog_[op].push_back(variables);
    bool tokenOk = false;
    // Any issued token that is not revoked will do, not just the newest.
    for (const auto& t : tokens_)
      if (auth == "Bearer " + t.value && !t.revoked) tokenOk = true;
    if (!tokenOk) {
      res.status = 401;
      res.set_content(R"({"error":{"status":401,"message":"The access token expired"}})", "application/json");
      return;
    }
    if (auto f = opFaults_.find(op); f != opFaults_.end() && f->second.remaining != 0) {
      if (f->second.remaining > 0) f->second.remaining--;
      res.status = f->second.status;
      res.set_content(R"({"error":{"status":)" + std::to_string(f->second.status) + "}}", "application/json");
      return;
    }
    // Looks for "uri" only when the variables are an object, since value() throws on other types;
    // the check for malformed input comes after this one.
    if (variables.is_object()) {
      if (auto f = itemFaults_.find({op, variables.value("uri", std::string())}); f != itemFaults_.end()) {
        res.status = f->second;
        res.set_content(R"({"error":{"status":)" + std::to_string(f->second) + "}}", "application/json");
        return;
      }
    }
    if (variables.is_discarded() || !variables.is_object() || extensions.is_discarded()) {
      res.status = 400;
      res.set_content(R"({"errors":[{"message":"Invalid variables"}]})", "application/json");
      return;
    }
    std::string hash = extensions.value("/persistedQuery/sha256Hash"_json_pointer, std::string());
    auto accepted = acceptedHashes_.find(op);
    // An unknown or retired hash is reported in the body while the HTTP status stays a success, so
    // a client must read "errors" to notice it. This is the sign to fetch the script again.
    if (accepted == acceptedHashes_.end() || accepted->second != hash) {
      res.set_content(R"({"errors":[{"message":"PersistedQueryNotFound","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}]})",
                      "application/json");
      return;
    }
    if (auto raw = rawAnswers_.find(op); raw != rawAnswers_.end()) {
      res.set_content(raw->second, "application/json");
      return;
    }
  }
  // The block above has released mutex_ by now, which is necessary because the data methods called
  // below take it themselves. A missing or non-integer number falls back to the default given.
  auto num = [&](const char* key, int def) {
    auto it = variables.find(key);
    return it != variables.end() && it->is_number_integer() ? it->get<int>() : def;
  };
  // Cuts the prefix off: "spotify:album:abc" gives "abc". An address of another kind gives an
  // empty id, which leads to the "NotFound" answer.
  auto idOf = [&](const char* prefix) {
    std::string uri = variables.value("uri", std::string());
    return uri.rfind(prefix, 0) == 0 ? uri.substr(std::string(prefix).size()) : std::string();
  };
  Json data;
  // The default page sizes differ by operation: 300 album tracks, 25 playlist entries, 50 releases
  // and 10 results per search section. An accepted operation without a branch gets an empty
  // object.
  if (op == "queryAlbumTracks")
    data = albumTracksData(idOf("spotify:album:"), num("offset", 0), num("limit", 300));
  else if (op == "fetchPlaylistContents")
    data = playlistData(idOf("spotify:playlist:"), num("offset", 0), num("limit", 25));
  else if (op == "queryArtistOverview")
    data = artistOverviewData(idOf("spotify:artist:"));
  else if (op == "queryArtistDiscographyAll")
    data = discographyData(idOf("spotify:artist:"), num("offset", 0), num("limit", 50));
  else if (op == "searchDesktop")
    data = searchData(variables.value("searchTerm", std::string()), num("limit", 10));
  else
    data = Json::object();
  Json answer = {{"data", data}, {"extensions", {{"requestIds", {{"/", hexOf(op, 32)}}}}}};
  res.set_content(answer.dump(), "application/json; charset=utf-8");
}

void FakeSpotify::install() {
  // Takes any lower-case kind, so unsupported kinds reach answerEmbed() as well, are counted and
  // get the missing page.
  server_.get(R"(/embed/([a-z]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    answerEmbed(req, res, req.matches[1], req.matches[2]);
  });
  server_.get(kQueryPath, [this](const httplib::Request& req, httplib::Response& res) { answerQuery(req, res); });
  server_.get("/", [this](const httplib::Request&, httplib::Response& res) {
    // Fetched without a lock held, since scriptAddress() takes mutex_. The page also names a
    // vendor script with a similar name, so a client has to pick the right one.
    std::string script = scriptAddress();
    res.set_content(
        "<!DOCTYPE html><html><head><title>Spotify - Web Player</title>"
        "<link rel=\"stylesheet\" href=\"https://open.spotifycdn.com/cdn/build/web-player/web-player.3c1f.css\"/>"
        "<script src=\"https://open.spotifycdn.com/cdn/build/web-player/vendor~web-player.77ab.js\"></script>"
        "<script src=\"" + script + "\"></script></head><body><div id=\"main\"></div></body></html>",
        "text/html; charset=utf-8");
  });
  server_.get(R"(/cdn/build/web-player/web-player\.([a-z0-9]+)\.js)",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                // Only the current build is served. After retireHash() a remembered address gives
                // 404 and the client must read the front page again.
                if (req.matches[1] != buildHash_) {
                  res.status = 404;
                  return;
                }
                // A minified bundle: the persisted queries appear as ("name","query","hash",null).
                std::string js = "\"use strict\";(self.webpackChunkopen=self.webpackChunkopen||[]).push([[3042],{";
                int n = 0;
                // Appends one module holding a query definition. The numbers count up from 41000,
                // so the neighbours take 41000 to 41002 and the operations in scriptHashes_
                // follow.
                auto def = [&](const std::string& name, const std::string& kind, const std::string& hash) {
                  js += std::to_string(41000 + n++) + ":(e,t,a)=>{a.d(t,{u:()=>r});const r=new s.l(\"" + name +
                        "\",\"" + kind + "\",\"" + hash + "\",null)},";
                  js += std::string(300, ' ');  // bulk between definitions
                };
                for (const auto& [name, hash] : kOtherOperations) def(name, "query", hash);
                for (const auto& [name, hash] : scriptHashes_) def(name, "query", hash);
                // A mutation has the same form as a query except for its second argument, so a
                // reader that ignores the kind would pick it up too.
                def("addToLibrary", "mutation", hexOf("mut", 64));
                js += "}]);";
                res.set_content(js, "text/javascript");
              });
  // Plain web pages of items (where short links lead).
  server_.get(R"(/(intl-[a-z-]+/)?(track|album|playlist|artist|show|episode)/([A-Za-z0-9]+))",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_content("<!DOCTYPE html><html><head><title>Spotify</title></head><body></body></html>",
                                "text/html");
              });
  // Short links.
  server_.get(R"(/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    std::string code = req.matches[1];
    if (auto it = shortLinks_.find(code); it != shortLinks_.end()) {
      res.status = it->second.second;
      res.set_header("Location", it->second.first);
      return;
    }
    if (auto it = shortLinkPages_.find(code); it != shortLinkPages_.end()) {
      res.set_content(it->second, "text/html");
      return;
    }
    res.status = 404;
    res.set_content("Not found", "text/plain");
  });
}

// Adds six albums, two artists and a playlist, and returns one id for each kind as a starting
// point for callers. The names are fixed, so the ids are the same on every run.
std::map<std::string, std::string> FakeSpotify::addDemoCatalogue() {
  SpotifyArtistRef artist{makeId("artist:Marlow Vance"), "Marlow Vance"};
  SpotifyArtistRef guest{makeId("artist:Ines Okafor"), "Ines Okafor"};
  auto first = makeAlbum("Harbour Lights", artist, 12, "2021-09-17T00:00:00Z");
  // Changes such as this guest on the fourth track must be made before addAlbum() below, which
  // copies the tracks into the catalogue.
  first.tracks[3].artists.push_back(guest);
  auto second = makeAlbum("Paper Satellites", artist, 10, "2018-03-02T00:00:00Z");
  second.red = 120, second.green = 30, second.blue = 60;
  auto single = makeAlbum("Night Ferry", artist, 1, "2023-06-09T00:00:00Z");
  single.type = "SINGLE";
  auto ep = makeAlbum("Low Tide EP", artist, 4, "2022-11-25T00:00:00Z");
  ep.type = "EP";
  auto compilation = makeAlbum("Collected Weather", artist, 18, "2024-02-14T00:00:00Z");
  compilation.type = "COMPILATION";
  // Moves tracks 10 to 18 to a second disc while they are still unnumbered, so addAlbum() numbers
  // both discs from 1 to 9.
  for (size_t i = 9; i < compilation.tracks.size(); ++i) compilation.tracks[i].discNumber = 2;
  // A date of just a year, unlike the others, exercises readers that expect a full timestamp.
  auto guestAlbum = makeAlbum("Salt and Signal", guest, 9, "2020");

  std::vector<std::string> playlistTracks;
  for (const auto* a : {&first, &second, &single, &ep, &compilation, &guestAlbum})
    for (const auto& t : a->tracks) playlistTracks.push_back(t.id);

  SpotifyArtistDef mainArtist;
  mainArtist.id = artist.id;
  mainArtist.name = artist.name;
  mainArtist.monthlyListeners = 2483117;
  // Takes tracks 1, 3, 5, 7, 9 and 11 of the first album and then 7 to 10 of the second. The
  // indexes reach 10 and 9, so these albums need at least 11 and 10 tracks.
  for (size_t i = 0; i < 10; ++i)
    mainArtist.topTrackIds.push_back(i < 6 ? first.tracks[i * 2].id : second.tracks[i].id);
  mainArtist.albumIds = {first.id, second.id, single.id, ep.id, compilation.id};
  // The values are given by position and must follow the order of the fields in SpotifyArtistDef.
  SpotifyArtistDef guestArtist{guest.id, guest.name, false, 40211, false, {guestAlbum.tracks[0].id}, {guestAlbum.id}};

  SpotifyPlaylistDef playlist;
  playlist.id = makeId("playlist:Long Drive");
  playlist.name = "Long Drive";
  // A hundred entries exceed the default page of 25, so a client has to page to see them all.
  for (int i = 0; i < 100; ++i) {
    if (i == 37) {
      playlist.items.push_back({""});  // a podcast episode among the songs
      continue;
    }
    // The six albums hold 54 tracks. Steps of 7 share no factor with 54, so the songs are mixed
    // across albums and none repeats within 54 positions: entry 8 is index 56 % 54 = 2, and entry
    // 54 begins again at index 0.
    playlist.items.push_back({playlistTracks[(static_cast<size_t>(i) * 7) % playlistTracks.size()]});
  }

  std::map<std::string, std::string> ids = {{"artist", artist.id},
                                            {"album", first.id},
                                            {"playlist", playlist.id},
                                            {"track", first.tracks[0].id}};
  // The order of these calls sets the order of search results. Links between items are resolved
  // when a request is answered, so artists and playlist could also be added first.
  for (auto* a : {&first, &second, &single, &ep, &compilation, &guestAlbum}) addAlbum(*a);
  addArtist(mainArtist);
  addArtist(guestArtist);
  addPlaylist(playlist);
  return ids;
}

}  // namespace kelvora::fakes
