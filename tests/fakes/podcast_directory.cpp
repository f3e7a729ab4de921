/*
 * Plays a podcast directory over HTTP: a search finds shows, a hit can point to a feed on this
 * same server, and the feed's items point to audio here unless they carry their own address. Feeds
 * and audio are made on request from the list of shows, so a change to the list appears in the
 * next answer. Default audio addresses come from an episode's position, and the feed, the audio
 * route and publishEpisode must derive them the same way, through episodePath. mutex_ guards the
 * shows, the fixed search body and the recorded terms.
 */
#include "fakes/podcast_directory.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

namespace kelvora::fakes {

namespace {

// Escaping the quote as well makes the result fit for both element text and double-quoted
// attributes. Text that is already escaped gets its ampersands escaped again, so pass it in raw.
std::string xmlEscape(const std::string& s) {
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

std::string asciiLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits text into lower-case words of at least 3 bytes: "The Art of War" gives the, art and war.
// Bytes from 0x80 up count as letters, which keeps UTF-8 characters whole.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // The added space closes the last word, which is stored only when a separator follows.
  for (char c : asciiLower(s) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80)) {
      cur += c;
    } else if (!cur.empty()) {
      if (cur.size() >= 3) out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

}  // namespace

FakePodcastDirectory::FakePodcastDirectory() {
  server_.get("/search", [this](const httplib::Request& req, httplib::Response& res) {
    std::string term = req.get_param_value("term");
    int limit = 50;
    // atoi gives 0 for text that is no number, and max turns that into 1.
    if (req.has_param("limit")) limit = std::max(1, std::atoi(req.get_param_value("limit").c_str()));
    std::lock_guard lock(mutex_);
    // The term is recorded before a fixed body can end the handler, so searchTerms() sees such
    // searches too.
    terms_.push_back(term);
    if (searchBody_) {
      res.set_content(*searchBody_, "text/javascript; charset=utf-8");
      return;
    }
    Json results = Json::array();
    auto wanted = words(term);
    for (const auto& show : shows_) {
      if (static_cast<int>(results.size()) >= limit) break;
      auto have = words(show.name + " " + show.artist);
      // One shared word is enough: "daily news" finds "The Daily Show". A term with no word of 3
      // bytes finds nothing.
      bool hit = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(have.begin(), have.end(), w) != have.end();
      });
      if (!hit) continue;
      std::string id = std::to_string(show.collectionId);
      Json r = {{"wrapperType", "track"},
                {"kind", "podcast"},
                {"collectionId", show.collectionId},
                {"trackId", show.collectionId},
                {"artistName", show.artist},
                {"collectionName", show.name},
                {"trackName", show.name},
                {"collectionCensoredName", show.name},
                {"trackCensoredName", show.name},
                {"collectionViewUrl", "https://podcasts.apple.com/us/podcast/id" + id + "?uo=4"},
                {"trackViewUrl", "https://podcasts.apple.com/us/podcast/id" + id + "?uo=4"},
                {"artworkUrl30", "https://is1-ssl.mzstatic.com/image/thumb/Podcasts/" + id + "/30x30bb.jpg"},
                {"artworkUrl60", "https://is1-ssl.mzstatic.com/image/thumb/Podcasts/" + id + "/60x60bb.jpg"},
                {"collectionPrice", 0.0},
                {"trackPrice", 0.0},
                {"releaseDate", "2024-04-02T09:00:00Z"},
                {"collectionExplicitness", "notExplicit"},
                {"trackExplicitness", "cleaned"},
                {"trackCount", show.episodes.size()},
                {"country", "USA"},
                {"currency", "USD"},
                {"primaryGenreName", "Society & Culture"},
                {"contentAdvisoryRating", "Clean"},
                {"genreIds", {"1324", "26"}},
                {"genres", {"Society & Culture", "Podcasts"}}};
      // Empty artwork is left out, not sent as an empty string, so clients meet a missing key.
      if (!show.artwork100.empty()) r["artworkUrl100"] = show.artwork100;
      if (!show.artwork600.empty()) r["artworkUrl600"] = show.artwork600;
      // Without listFeed the hit carries no feedUrl, though the feed route still answers for the
      // show.
      if (show.listFeed) r["feedUrl"] = base() + "/feeds/" + id + ".xml";
      results.push_back(std::move(r));
    }
    Json answer = {{"resultCount", results.size()}, {"results", results}};
    // Blank lines around the JSON are legal whitespace, which a client's parser has to accept.
    res.set_content("\n\n\n" + answer.dump() + "\n\n\n", "text/javascript; charset=utf-8");
  });
  server_.get(R"(/feeds/(\d+)\.xml)", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t id = std::atoll(req.matches[1].str().c_str());
    std::lock_guard lock(mutex_);
    for (const auto& show : shows_) {
      if (show.collectionId != id) continue;
      res.set_content(show.rawFeed ? *show.rawFeed : feedXml(show, base()), "application/rss+xml; charset=utf-8");
      return;
    }
    res.status = 404;
  });
  server_.get(R"(/audio/(\d+)/episode-(\d+)\.mp3)", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t id = std::atoll(req.matches[1].str().c_str());
    // req.path has no query, so parameters added to an audio link do not spoil the comparison.
    const std::string address = base() + req.path;
    std::lock_guard lock(mutex_);
    for (const auto& show : shows_) {
      if (show.collectionId != id) continue;
      // An episode is found by its address: one published later pins the others' addresses.
      for (size_t n = 0; n < show.episodes.size(); ++n) {
        const auto& e = show.episodes[n];
        if ((e.url.empty() ? base() + episodePath(id, n) : e.url) != address) continue;
        // The body has exactly the length that the generated feed's enclosure announces.
        res.set_content(randomBytes(e.bytes, static_cast<uint32_t>(id) + static_cast<uint32_t>(n)), "audio/mpeg");
        return;
      }
    }
    res.status = 404;
  });
}

std::string FakePodcastDirectory::episodePath(int64_t collectionId, size_t n) {
  return fmt::format("/audio/{}/episode-{}.mp3", collectionId, n);
}

std::string FakePodcastDirectory::feedUrl(int64_t collectionId) const {
  return base() + "/feeds/" + std::to_string(collectionId) + ".xml";
}

// Takes no lock itself; the feed route calls it while holding mutex_.
std::string FakePodcastDirectory::feedXml(const PodcastShowDef& show, const std::string& base) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
       "xmlns:media=\"http://search.yahoo.com/mrss/\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
       "xmlns:atom=\"http://www.w3.org/2005/Atom\" xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n"
    << "<channel>\n"
    << "  <atom:link href=\"" << base << "/feeds/" << show.collectionId
    << ".xml\" rel=\"self\" type=\"application/rss+xml\"/>\n"
    << "  <title>" << xmlEscape(show.name) << "</title>\n"
    << "  <link>https://example.org/shows/" << show.collectionId << "</link>\n"
    << "  <language>en-us</language>\n"
    << "  <copyright>&#169; 2024 " << xmlEscape(show.artist) << "</copyright>\n"
    << "  <description><![CDATA[<p>Weekly conversations.</p>]]></description>\n"
    << "  <itunes:author>" << xmlEscape(show.artist) << "</itunes:author>\n"
    << "  <itunes:image href=\"" << xmlEscape(show.artwork600) << "\"/>\n"
    << "  <image><url>" << xmlEscape(show.artwork600) << "</url><title>" << xmlEscape(show.name)
    << "</title><link>https://example.org/</link></image>\n"
    << "  <itunes:category text=\"Society &amp; Culture\"><itunes:category text=\"Documentary\"/></itunes:category>\n"
    << "  <itunes:explicit>false</itunes:explicit>\n"
    << "  <podcast:locked>no</podcast:locked>\n";
  for (size_t i = 0; i < show.episodes.size(); ++i) {
    const auto& e = show.episodes[i];
    std::string url = e.url.empty() ? base + episodePath(show.collectionId, i) : e.url;
    x << "  <item>\n"
      << "    <title><![CDATA[" << e.title << "]]></title>\n"
      << "    <description><![CDATA[<p>In this episode: " << e.title << ".</p>]]></description>\n"
      << "    <content:encoded><![CDATA[<p>Show notes for " << e.title << "</p>]]></content:encoded>\n"
      << "    <guid isPermaLink=\"false\">" << show.collectionId << "-" << i << "</guid>\n";
    // Empty optional fields leave their element out, so a feed can lack a date, image or duration.
    if (!e.pubDate.empty()) x << "    <pubDate>" << xmlEscape(e.pubDate) << "</pubDate>\n";
    if (!e.image.empty()) x << "    <itunes:image href=\"" << xmlEscape(e.image) << "\"/>\n";
    x << "    <itunes:episodeType>full</itunes:episodeType>\n";
    if (!e.duration.empty()) x << "    <itunes:duration>" << xmlEscape(e.duration) << "</itunes:duration>\n";
    x << "    <enclosure url=\"" << xmlEscape(url) << "\" length=\"" << e.bytes << "\" type=\"" << xmlEscape(e.type)
      << "\"/>\n";
    if (e.mediaContent) {
      x << "    <media:content url=\"" << xmlEscape(url) << "\" medium=\"audio\" type=\"" << xmlEscape(e.type)
        << "\"/>\n";
    }
    x << "  </item>\n";
  }
  x << "</channel>\n</rss>\n";
  return x.str();
}

// The feed route looks from the front, so with a repeated id it serves the show added first.
std::string FakePodcastDirectory::addShow(const PodcastShowDef& show) {
  {
    std::lock_guard lock(mutex_);
    shows_.push_back(show);
  }
  return feedUrl(show.collectionId);
}

// Appending keeps the positions, and with them the default addresses, of earlier episodes. An
// unknown id is ignored.
void FakePodcastDirectory::addEpisode(int64_t collectionId, const PodcastEpisodeDef& episode) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(shows_.begin(), shows_.end(),
                           [&](const PodcastShowDef& s) { return s.collectionId == collectionId; });
    if (it == shows_.end()) return;
    it->episodes.push_back(episode);
  }
}

void FakePodcastDirectory::publishEpisode(int64_t collectionId, const PodcastEpisodeDef& episode) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(shows_.begin(), shows_.end(),
                         [&](const PodcastShowDef& s) { return s.collectionId == collectionId; });
  if (it == shows_.end()) return;
  // Inserting at the front moves every episode by one, so default addresses are fixed first. With
  // two episodes they stay at episode-0 and episode-1, and the new one, unless it has its own
  // address, gets episode-2, from the count before the insert. Without this, the old first episode
  // would turn up at episode-1.
  for (size_t n = 0; n < it->episodes.size(); ++n)
    if (it->episodes[n].url.empty()) it->episodes[n].url = base() + episodePath(collectionId, n);
  PodcastEpisodeDef first = episode;
  if (first.url.empty()) first.url = base() + episodePath(collectionId, it->episodes.size());
  it->episodes.insert(it->episodes.begin(), first);
}

// nullopt brings back answers built from the shows.
void FakePodcastDirectory::setSearchBody(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  searchBody_ = std::move(body);
}

// Returns a copy, so the caller can read it while searches go on.
std::vector<std::string> FakePodcastDirectory::searchTerms() const {
  std::lock_guard lock(mutex_);
  return terms_;
}

}  // namespace kelvora::fakes
