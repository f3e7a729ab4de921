/*
 * Turns song, album and playlist definitions into HTML shaped like Apple Music's web pages, and
 * answers requests for them and for short links through FakeServer. The helpers at the top build
 * JSON fragments; the page builders assemble these into a server-data document and a JSON-LD
 * document, which pageAround puts into one HTML shell. The add methods store the finished text in
 * a map by path, and the route handler looks it up at request time, so pages can be added or
 * replaced after construction. The map of pages and the map of short links are each guarded by
 * their owner's mutex. A page is a snapshot: changing a definition later has no effect until it is
 * added again.
 */
#include "fakes/apple_music.h"

#include <fmt/format.h>

namespace kelvora::fakes {

namespace {

// Keeps letters and digits in lower case, turns a run of spaces and hyphens into one hyphen and
// drops everything else. "Harbour Lights (Live)" gives "harbour-lights-live", and "A - B" gives
// "a-b". A title with nothing to keep becomes "untitled", so the address built from it has no
// empty segment.
std::string slug(const std::string& title) {
  std::string out;
  // The characters are read as unsigned because isalnum and tolower are undefined for negative
  // values, which the bytes of UTF-8 text can be where char is signed.
  for (unsigned char c : title) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if ((c == ' ' || c == '-') && !out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "untitled" : out;
}

std::string webUrl(const std::string& sf, const std::string& kind, const std::string& title, const std::string& id) {
  return fmt::format("https://music.apple.com/{}/{}/{}/{}", sf, kind, slug(title), id);
}

// The doubled braces are fmt's escape: the result holds a literal {w}x{h}{c}.{f}, left for the
// reader of the page to fill in. A given template is returned untouched.
std::string artworkOr(const std::string& art, const std::string& id) {
  if (!art.empty()) return art;
  return fmt::format("https://is1-ssl.mzstatic.com/image/thumb/Music126/v4/3f/a1/{}/cover.jpg/{{w}}x{{h}}{{c}}.{{f}}",
                     id);
}

// Drops the milliseconds and does not carry minutes into hours: 201500 ms is 201 s and gives
// PT3M21S, and 3600000 ms gives PT60M0S.
std::string isoDuration(int64_t ms) {
  int64_t s = ms / 1000;
  return fmt::format("PT{}M{}S", s / 60, s % 60);
}

// Any kind other than "song" and "album" gets the playlist descriptor. The url key is left out,
// not written empty, when no address is passed.
Json descriptor(const std::string& kind, const std::string& id, const std::string& url = {}) {
  Json d = {{"$kind", kind == "song" ? "SongDescriptor" : kind == "album" ? "AlbumDescriptor" : "PlaylistDescriptor"},
            {"kind", kind},
            {"identifiers", {{"storeAdamID", id}, {"deviceLocalID", nullptr}}}};
  if (!url.empty()) d["url"] = url;
  return d;
}

Json artwork(const std::string& tmpl, const std::string& bg) {
  return {{"dictionary",
           {{"width", 3000}, {"height", 3000}, {"url", tmpl}, {"bgColor", bg}, {"textColor1", "ffffff"},
            {"textColor2", "e0e0e0"}, {"hasP3", false}}}};
}

// The id comes from the artist's place in the list, not from the name: the first artist of every
// list has 900000000, the second 900000001. Ids therefore tell artists apart within one list only,
// and the same name can have different ids on two pages.
Json artistLink(const std::string& name, size_t n) {
  return {{"title", name},
          {"segue",
           {{"$kind", "intent"},
            {"actionMetrics", {{"data", Json::array()}}},
            {"destination",
             {{"$kind", "ArtistDetailPageIntent"},
              {"contentDescriptor",
               {{"kind", "artist"}, {"identifiers", {{"storeAdamID", std::to_string(900000000 + n)}}}}}}}}}};
}

Json artistLinks(const std::vector<std::string>& names) {
  // Starting from an explicit array keeps the result [] when there are no names; a default Json
  // would be null.
  Json out = Json::array();
  for (size_t i = 0; i < names.size(); ++i) out.push_back(artistLink(names[i], i));
  return out;
}

Json albumLink(const std::string& title, const std::string& id) {
  return {{"title", title},
          {"segue",
           {{"$kind", "intent"},
            {"destination", {{"$kind", "AlbumDetailPageIntent"}, {"contentDescriptor", descriptor("album", id)}}}}}};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " & ") + n;
  return out;
}

Json schemaArtists(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back({{"@type", "MusicGroup"}, {"name", n}});
  return out;
}

// List rows, schema tracks and song pages all take the address from here, so the blocks of a page
// agree on a song's preview.
std::string previewOf(const AppleSongDef& s) {
  if (!s.previewUrl.empty()) return s.previewUrl;
  return fmt::format("https://audio-ssl.itunes.apple.com/itunes-assets/AudioPreview116/v4/{}.p.m4a", s.id);
}

// Shelves of other albums that real pages carry below the list; readers must skip them.
Json fillerShelf(const std::string& name, int count, int seed) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) {
    // Each seed has a block of 100 ids: seed 2 and i = 3 give 1500000203. Shelves stay distinct as
    // long as their seeds differ and they hold at most 100 items.
    std::string id = std::to_string(1500000000 + seed * 100 + i);
    items.push_back({{"id", "lockup-" + id},
                     {"title", fmt::format("Other Record {}", i + 1)},
                     {"subtitleLinks", artistLinks({"Someone Else"})},
                     {"artwork", artwork(artworkOr("", id), "101010")},
                     {"contentDescriptor", descriptor("album", id)},
                     {"playAction", {{"$kind", "playAction"}, {"containerContentDescriptor", descriptor("album", id)}}}});
  }
  // The item kind differs from the "trackLockup" of the real track list, which is how the two can
  // be told apart in the sections.
  return {{"id", name}, {"itemKind", "squareLockup"}, {"header", {{"item", {{"title", name}}}}}, {"items", items}};
}

// The storefront appears in the server data here, in the descriptor's locale, besides being part
// of the page's addresses.
Json intentFor(const std::string& pageIntent, const std::string& kind, const std::string& id, const std::string& sf) {
  Json d = descriptor(kind, id);
  d["locale"] = {{"storefront", sf}, {"language", "en-US"}};
  return {{"$kind", pageIntent}, {"contentDescriptor", d}};
}

// The page ends up as the second entry of "data", after the navigation one. Both entries have
// sections, so a reader has to choose by the intent's $kind rather than take the first.
Json wrapServerData(Json page, Json intent) {
  // A navigation entry first, as on the service's pages.
  Json nav = {{"data", {{"sections", Json::array({fillerShelf("navigation", 2, 9)})}}},
              {"intent", {{"$kind", "NavigationIntent"}}}};
  return {{"data", Json::array({nav, {{"data", std::move(page)}, {"intent", std::move(intent)}}})},
          {"userTokenHash", "0f1e2d3c"}};
}

// Builds the rows of the track list. Album rows carry track and disc numbers and name the album as
// their container; playlist rows carry a link to each song's own album instead. Durations are in
// milliseconds here, while the schema block has whole seconds.
Json listRows(const std::vector<AppleSongDef>& songs, const std::string& sf, bool album, const std::string& listTitle,
              const std::string& listId) {
  Json rows = Json::array();
  for (size_t i = 0; i < songs.size(); ++i) {
    const auto& s = songs[i];
    Json row = {{"id", "track-lockup - " + listId + " - " + s.id},
                {"title", s.title},
                {"duration", s.durationMs},
                {"artistName", joined(s.artists)},
                {"subtitleLinks", artistLinks(s.artists)},
                {"contentDescriptor", descriptor("song", s.id, webUrl(sf, "song", s.title, s.id))},
                {"showExplicitBadge", s.explicit_},
                {"isDisabled", s.disabled},
                {"audioVariants", Json::array({"lossless"})},
                {"previewUrl", previewOf(s)}};
    if (album) {
      // The number is the position in the whole list, so it does not start again at 1 when
      // discNumber changes.
      row["trackNumber"] = static_cast<int>(i + 1);
      row["discNumber"] = s.discNumber;
      row["playAction"] = {{"$kind", "playAction"}, {"containerContentDescriptor", descriptor("album", listId)}};
    } else {
      row["albumLinks"] = Json::array();
      // The row's playAction names the playlist, so the album's id is found only in tertiaryLinks.
      // A song without an album id gets neither key.
      if (!s.albumId.empty()) {
        row["tertiaryLinks"] = Json::array({albumLink(s.albumTitle, s.albumId)});
        row["playAction"] = {{"$kind", "playAction"},
                             {"containerContentDescriptor", descriptor("playlist", listId)}};
      }
    }
    // Rows show only a song's own artwork. addAlbum draws the album page before it fills in
    // covers, so album rows without their own stay without the key.
    if (!s.artwork.empty()) row["artwork"] = artwork(s.artwork, "303030");
    rows.push_back(std::move(row));
  }
  (void)listTitle;
  return rows;
}

// Lists every song whatever the page's shape says about the server data's track section. The ISRC
// is written only in the JSON-LD, here and in songPage, and the key is absent when the song has
// none.
Json schemaTracks(const std::vector<AppleSongDef>& songs, const std::string& sf) {
  Json out = Json::array();
  for (const auto& s : songs) {
    Json t = {{"@type", "MusicRecording"},
              {"name", s.title},
              {"duration", isoDuration(s.durationMs)},
              {"url", webUrl(sf, "song", s.title, s.id)},
              {"byArtist", schemaArtists(s.artists)},
              {"audio", {{"@type", "AudioObject"}, {"name", s.title}, {"contentUrl", previewOf(s)}}}};
    if (!s.isrc.empty()) t["isrcCode"] = s.isrc;
    out.push_back(std::move(t));
  }
  return out;
}

// The text is used as given and not computed from the songs, so a footer can state a count that
// differs from the rows.
Json footerSection(const std::string& kind, const std::string& id, const std::string& text) {
  return {{"id", "track-list-footer"},
          {"itemKind", "containerDetailTracklistFooterLockup"},
          {"items", Json::array({{{"description", text}, {"contentDescriptor", descriptor(kind, id)}}})}};
}

// Writes "</" as "<\/", since a "</script" inside a title would end the script element early. In
// valid JSON that pair can occur only within strings, where \/ is an escape for /, so parsing
// gives back the original text.
std::string escapeForScript(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // The bounds check lets a "<" at the very end through unchanged; the extra ++i below skips the
    // slash already written.
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

// Works one character at a time from the input, so the "&" of an entity it has just written is not
// escaped again.
std::string escapeHtml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The route also accepts "artist", but no add method makes such a page; it answers 404 unless
// setPage has supplied one. The lookup uses the path alone, so a query string makes no difference
// to which page is sent.
FakeAppleMusic::FakeAppleMusic() {
  server_.get(R"(/([a-z]{2})/(song|album|playlist|artist)/([^/]+))", [this](const httplib::Request& req,
                                                                             httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(req.path);
    if (it == pages_.end()) {
      res.status = 404;
      res.set_content("<!DOCTYPE html><html><body>Not found</body></html>", "text/html");
      return;
    }
    res.set_content(it->second, "text/html; charset=utf-8");
  });
}

// The one form of key shared by setPage, pageRequests and the handler's lookup, such as
// /us/album/1700000100. Unlike the addresses webUrl writes into pages, it has no title slug.
std::string FakeAppleMusic::pagePath(const std::string& sf, const std::string& kind, const std::string& id) {
  return "/" + sf + "/" + kind + "/" + id;
}

// A second page for the same storefront, kind and id replaces the first. That lets a test swap in
// its own HTML after addAlbum, provided it calls this afterwards.
void FakeAppleMusic::setPage(const std::string& sf, const std::string& kind, const std::string& id, std::string html) {
  std::lock_guard lock(mutex_);
  pages_[pagePath(sf, kind, id)] = std::move(html);
}

// The count is kept by server_ under the same path; pages_ is not read, so no lock is taken.
size_t FakeAppleMusic::pageRequests(const std::string& sf, const std::string& kind, const std::string& id) const {
  return server_.count(pagePath(sf, kind, id));
}

void FakeAppleMusic::addAlbum(const AppleAlbumDef& album) {
  setPage(album.storefront, "album", album.id, albumPage(album));
  // Each song is copied because the definition is const and the song page needs album details the
  // caller did not give. The album's id and title always overwrite the song's; date and artwork
  // only fill gaps. A song id used in two albums of one storefront keeps the page of the album
  // added last.
  for (auto song : album.songs) {
    song.albumId = album.id;
    song.albumTitle = album.title;
    if (song.releaseDate.empty()) song.releaseDate = album.releaseDate;
    // Uses the album's id for the default cover, so the song page shows the same picture as the
    // album header. Left empty, songPage would derive a different one from the song's id.
    if (song.artwork.empty()) song.artwork = artworkOr(album.artwork, album.id);
    addSong(song, album.storefront);
  }
}

void FakeAppleMusic::addPlaylist(const ApplePlaylistDef& playlist) {
  setPage(playlist.storefront, "playlist", playlist.id, playlistPage(playlist));
}

void FakeAppleMusic::addSong(const AppleSongDef& song, const std::string& sf) {
  setPage(sf, "song", song.id, songPage(song, sf));
}

// Expects the raw title and unescaped documents, as all escaping happens here. Only a null
// document is left out; an empty object would still be written. The text must be valid UTF-8,
// because dump throws otherwise.
std::string FakeAppleMusic::pageAround(const std::string& title, const Json& serverData, const Json& jsonLd) {
  std::string html;
  html += "<!DOCTYPE html>\n<html dir=\"ltr\" lang=\"en-US\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  html += "<title>" + escapeHtml(title) + " - Apple Music</title>\n";
  html += "<link rel=\"preconnect\" href=\"https://amp-api.music.apple.com\" crossorigin>\n";
  html += "<link rel=\"stylesheet\" href=\"/assets/index~7d2f0c1e4b.css\">\n";
  html += "<script type=\"module\" crossorigin src=\"/assets/index~2b6e1f9a3c.js\"></script>\n";
  // HTML tag names ignore case, so this is a script like the others. It holds an object that is
  // neither of the data blocks, so a reader has to go by id or type.
  html += "<SCRIPT>window.__config = {\"env\":\"prod\",\"flags\":[\"a\",\"b\"]};</SCRIPT>\n";
  if (!jsonLd.is_null()) {
    html += "<script name=\"schema:music\" type=\"application/ld+json\">\n" + escapeForScript(jsonLd.dump(2)) +
            "\n</script>\n";
  }
  html += "</head>\n<body>\n<div id=\"app\"><div class=\"page-container\">";
  for (int i = 0; i < 40; ++i) html += fmt::format("<div class=\"shelf-{}\"><span>&nbsp;</span></div>", i);
  html += "</div></div>\n";
  if (!serverData.is_null()) {
    html += "<script type=\"fastboot/shoebox\" id=\"serialized-server-data\">" + escapeForScript(serverData.dump()) +
            "</script>\n";
  }
  html += "<script async src=\"https://js-cdn.music.apple.com/musickit/v3/musickit.js\"></script>\n";
  html += "</body>\n</html>\n";
  return html;
}

// Builds both documents in full, then passes a null in place of each one the shape switches off.
// With both off, only the bare shell remains.
std::string FakeAppleMusic::albumPage(const AppleAlbumDef& a) {
  std::string url = webUrl(a.storefront, "album", a.title, a.id);
  std::string art = artworkOr(a.artwork, a.id);
  Json header = {{"id", "album-detail-header - " + a.id},
                 {"title", a.title},
                 {"subtitleLinks", artistLinks(a.artists)},
                 {"artwork", artwork(art, a.bgColor)},
                 {"contentDescriptor", descriptor("album", a.id, url)},
                 {"contentRating", nullptr},
                 {"playAction", {{"$kind", "playAction"}, {"containerContentDescriptor", descriptor("album", a.id)}}}};
  // The count comes from the shape, not from the songs, so a page can claim more than it lists: a
  // header count of 5 over three songs stands for a partly listed album.
  if (a.shape.headerTrackCount) header["trackCount"] = *a.shape.headerTrackCount;
  Json sections = Json::array();
  sections.push_back({{"id", "album-detail"}, {"itemKind", "containerDetailHeaderLockup"}, {"items", {header}}});
  // Without this section the header, footer and filler shelves remain, and the JSON-LD still lists
  // the songs.
  if (a.shape.trackSection) {
    sections.push_back({{"id", "track-list - " + a.id},
                        {"itemKind", "trackLockup"},
                        {"containerContentDescriptor", descriptor("album", a.id)},
                        {"items", listRows(a.songs, a.storefront, true, a.title, a.id)}});
  }
  if (a.shape.footer) sections.push_back(footerSection("album", a.id, *a.shape.footer));
  sections.push_back(fillerShelf("more-by-artist", 8, 1));
  sections.push_back(fillerShelf("you-might-also-like", 10, 2));
  Json page = {{"canonicalURL", url}, {"sections", sections}, {"seoData", {{"pageTitle", a.title}, {"ogType", "music.album"}}}};

  Json ld = {{"@context", "http://schema.org"},
             {"@type", "MusicAlbum"},
             {"name", a.title},
             {"url", url},
             {"image", fmt::format("https://is1-ssl.mzstatic.com/image/thumb/{}/1200x630bf-60.jpg", a.id)},
             {"datePublished", a.releaseDate},
             {"byArtist", schemaArtists(a.artists)},
             {"tracks", schemaTracks(a.songs, a.storefront)}};
  if (a.shape.schemaNumTracks) ld["numTracks"] = *a.shape.schemaNumTracks;
  return pageAround(a.title, a.shape.serverData ? wrapServerData(page, intentFor("AlbumDetailPageIntent", "album",
                                                                                  a.id, a.storefront))
                                                : Json(),
                    a.shape.jsonLd ? ld : Json());
}

std::string FakeAppleMusic::playlistPage(const ApplePlaylistDef& p) {
  std::string url = webUrl(p.storefront, "playlist", p.title, p.id);
  std::string art = artworkOr(p.artwork, "playlist-" + p.id);
  Json header = {{"id", "playlist-detail-header - " + p.id},
                 {"title", p.title},
                 {"subtitleLinks", Json::array({{{"title", p.curator}, {"segue", {{"$kind", "intent"}}}}})},
                 {"artwork", artwork(art, p.bgColor)},
                 {"contentDescriptor", descriptor("playlist", p.id, url)}};
  if (p.shape.headerTrackCount) header["trackCount"] = *p.shape.headerTrackCount;
  Json sections = Json::array();
  sections.push_back({{"id", "playlist-detail"}, {"itemKind", "containerDetailHeaderLockup"}, {"items", {header}}});
  if (p.shape.trackSection) {
    sections.push_back({{"id", "track-list - " + p.id},
                        {"itemKind", "trackLockup"},
                        {"containerContentDescriptor", descriptor("playlist", p.id)},
                        {"items", listRows(p.songs, p.storefront, false, p.title, p.id)}});
  }
  if (p.shape.footer) sections.push_back(footerSection("playlist", p.id, *p.shape.footer));
  sections.push_back(fillerShelf("featured-artists", 6, 3));
  Json page = {{"canonicalURL", url}, {"sections", sections}};
  // The songs sit under "track" here but under "tracks" on an album page, so a reader has to know
  // both keys. The playlist's last change is given as datePublished.
  Json ld = {{"@context", "http://schema.org"},
             {"@type", "MusicPlaylist"},
             {"name", p.title},
             {"url", url},
             {"datePublished", p.lastModified},
             {"author", {{"@type", "Organization"}, {"name", p.curator}}},
             {"track", schemaTracks(p.songs, p.storefront)}};
  if (p.shape.schemaNumTracks) ld["numTracks"] = *p.shape.schemaNumTracks;
  return pageAround(p.title,
                    p.shape.serverData
                        ? wrapServerData(page, intentFor("PlaylistDetailPageIntent", "playlist", p.id, p.storefront))
                        : Json(),
                    p.shape.jsonLd ? ld : Json());
}

// Takes no shape, so both blocks are always present. The length, ISRC and preview address are only
// in the JSON-LD, inside the recording nested under the composition's "audio"; the server data's
// header has none of them.
std::string FakeAppleMusic::songPage(const AppleSongDef& s, const std::string& sf) {
  std::string url = webUrl(sf, "song", s.title, s.id);
  std::string art = artworkOr(s.artwork, s.id);
  Json header = {{"id", "song-detail-header - " + s.id},
                 {"title", s.title},
                 {"subtitleLinks", artistLinks(s.artists)},
                 {"artwork", artwork(art, "e0c0a0")},
                 {"contentDescriptor", descriptor("song", s.id, url)},
                 {"showExplicitBadge", s.explicit_}};
  if (!s.albumId.empty()) {
    header["tertiaryLinks"] = Json::array({albumLink(s.albumTitle, s.albumId)});
    // Here the container is the album, whereas a playlist row names its playlist under the same
    // key.
    header["playAction"] = {{"$kind", "playAction"}, {"containerContentDescriptor", descriptor("album", s.albumId)}};
  }
  Json sections = Json::array({{{"id", "song-detail"}, {"itemKind", "songDetailHeader"}, {"items", {header}}},
                               fillerShelf("more-by-artist", 6, 4)});
  Json recording = {{"@type", "MusicRecording"},
                    {"name", s.title},
                    {"url", url},
                    {"duration", isoDuration(s.durationMs)},
                    {"byArtist", schemaArtists(s.artists)},
                    {"image", fmt::format("https://is1-ssl.mzstatic.com/image/thumb/{}/1200x630bf-60.jpg", s.id)},
                    {"audio", {{"@type", "AudioObject"}, {"contentUrl", previewOf(s)}}}};
  if (!s.isrc.empty()) recording["isrcCode"] = s.isrc;
  // Adds a fixed time to the date: "2019-05-31" becomes "2019-05-31T07:00:00Z", while an album
  // page gives the bare date. The check keeps an empty date from leaving just the time.
  if (!s.releaseDate.empty()) recording["datePublished"] = s.releaseDate + "T07:00:00Z";
  // The definition holds no artists for the album itself, so the song's artists are written as the
  // album's too.
  if (!s.albumId.empty()) {
    recording["inAlbum"] = {{"@type", "MusicAlbum"},
                            {"name", s.albumTitle},
                            {"url", webUrl(sf, "album", s.albumTitle, s.albumId)},
                            {"byArtist", schemaArtists(s.artists)}};
  }
  Json ld = {{"@context", "http://schema.org"},
             {"@type", "MusicComposition"},
             {"name", s.title},
             {"url", url},
             {"audio", recording}};
  return pageAround(s.title, wrapServerData({{"sections", sections}}, intentFor("SongDetailPageIntent", "song", s.id, sf)),
                    ld);
}

FakeAppleShortLinks::FakeAppleShortLinks() {
  // The capture leaves out the optional trailing slash, so /abc and /abc/ find the same entry.
  server_.get(R"(/([A-Za-z0-9_-]+)/?)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(req.matches[1].str());
    if (it == links_.end()) {
      res.status = 404;
      res.set_content("<html><body>Not found</body></html>", "text/html");
      return;
    }
    res.status = it->second.second;
    res.set_header("Location", it->second.first);
    res.set_content("<html><body>Moved</body></html>", "text/html");
  });
}

// Adding a code again replaces its target and status. The code may use only letters, digits, "_"
// and "-", as the route's pattern matches nothing else.
void FakeAppleShortLinks::add(const std::string& code, const std::string& target, int status) {
  std::lock_guard lock(mutex_);
  links_[code] = {target, status};
}

}  // namespace kelvora::fakes
