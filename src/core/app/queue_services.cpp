/*
 * Carries out the work the download queue needs for an item, from completing the track's data and
 * finding a source to encoding the tagged file. Each method of AppItemServices forwards to a
 * service held in `w_` or to a catalogue or HTTP function, and converts between the queue's types
 * and theirs where they differ. The function members of `w_` may be unset and then have a
 * fallback, while the matcher, engine, encoder and native pointers are used without a test and
 * must be set.
 */
#include "app/queue_services.h"

#include <fmt/format.h>

#include "catalogue/apple.h"
#include "catalogue/spotify_collections.h"
#include "engine/runner.h"
#include "foundation/http.h"
#include "foundation/paths.h"

namespace kelvora::app {

using catalogue::Track;

audio::TagSet tagSetFor(const Track& t, const std::optional<std::string>& coverBytes,
                        const std::optional<std::string>& lyrics) {
  audio::TagSet tags;
  tags.title = t.title;
  std::string artists = catalogue::artistNames(t);
  if (!artists.empty()) tags.artist = artists;
  tags.album = t.album;
  // An empty album artist counts as missing, so the first listed artist takes its place.
  if (t.albumArtist && !t.albumArtist->empty()) {
    tags.albumArtist = t.albumArtist;
  } else if (!t.artists.empty()) {
    tags.albumArtist = t.artists.front().name;
  }
  if (t.trackNumber && *t.trackNumber > 0) {
    // Track 3 of 12 gives "3/12"; without a positive count it gives just "3".
    tags.track = t.tracksCount && *t.tracksCount > 0 ? fmt::format("{}/{}", *t.trackNumber, *t.tracksCount)
                                                     : std::to_string(*t.trackNumber);
  }
  if (t.discNumber && *t.discNumber > 0) tags.disc = std::to_string(*t.discNumber);
  // The year field wins; otherwise a date such as "2024-04-02" gives "2024". The length test skips
  // dates too short to hold a four-digit year.
  if (t.year) {
    tags.year = std::to_string(*t.year);
  } else if (t.date && t.date->size() >= 4) {
    tags.year = t.date->substr(0, 4);
  }
  tags.isrc = t.isrc;
  // Empty bytes count as no cover. The image type is taken from the bytes themselves.
  if (coverBytes && !coverBytes->empty()) tags.cover = audio::Cover{audio::sniffImageMime(*coverBytes), *coverBytes};
  tags.lyrics = lyrics;
  return tags;
}

queue::SourceAnswer toSourceAnswer(const matching::MatchResult& r) {
  queue::SourceAnswer a;
  a.ok = r.ok;
  a.url = r.url;
  a.matchedBy = r.matchedBy;
  a.message = r.message;
  a.failureClass = r.failureClass;
  // Starts as an array so that a result without candidates is serialised as [] and not as null.
  a.candidates = Json::array();
  for (const auto& c : r.candidates) a.candidates.push_back(c);
  return a;
}

Track AppItemServices::enrich(const Track& track) {
  try {
    // rfind from position 0 can match only at the start, so this is a prefix test on the id.
    if (track.id.rfind("apple:", 0) == 0) return catalogue::enrichAppleTrack(track);
    return catalogue::enrichTrack(track);
  } catch (const std::exception&) {
    // Enrichment is optional: when the lookup throws, the item goes on with the track as it came.
    return track;
  }
}

std::optional<queue::PlayedFile> AppItemServices::playedFile(const std::string& trackId) {
  return w_.playedFile ? w_.playedFile(trackId) : std::nullopt;
}

queue::SourceAnswer AppItemServices::findSource(const Track& track, const host::CancelToken& signal) {
  return toSourceAnswer(w_.matcher->findSource(track, signal));
}

std::string AppItemServices::runEngine(const std::string& url, const std::string& workDir,
                                       const queue::EngineProgress& onProgress, const host::CancelToken& signal) {
  // The network options are asked for at each run, so a change reaches the next run without
  // rebuilding this object.
  return engine::runEngine(*w_.engine, url, workDir, engine::AUDIO_FORMAT_SELECTOR, onProgress, signal,
                           w_.network ? w_.network() : engine::NetworkOptions{});
}

queue::FoundLyrics AppItemServices::lookupLyrics(const Track& track, const host::CancelToken& signal) {
  return w_.lyrics ? w_.lyrics(track, signal) : queue::FoundLyrics{};
}

std::optional<std::string> AppItemServices::fetchCover(const std::string& url) {
  try {
    foundation::RequestOptions o;
    o.retries = 1;
    o.maxBytes = foundation::kCoverMaxBytes;
    return foundation::getBytes(url, o);
  } catch (const std::exception&) {
    // A failed fetch is answered as no cover, which tagSetFor accepts, so it does not stop the
    // item.
    return std::nullopt;
  }
}

queue::EncodedFile AppItemServices::encode(const std::string& sourcePath, const Track& track,
                                           const std::optional<std::string>& coverBytes,
                                           const std::optional<std::string>& lyrics, const std::string& format,
                                           const std::string& workDir) {
  // The name is fixed, so encodes that may overlap need separate work directories. The real
  // extension is not in the staged name and is returned beside it.
  std::string staged = foundation::join({workDir, "out.encoded"});
  audio::EncodedFile r = w_.encoder
                             ->encodeTrackToFile(sourcePath, tagSetFor(track, coverBytes, lyrics), format, staged,
                                                 w_.encodeOptions ? w_.encodeOptions() : audio::EncodeOptions{})
                             .get();
  return {staged, std::move(r.ext)};
}

std::string AppItemServices::formatLrc(const Track& track, const std::string& synced) {
  // Without a formatter the synced text is passed through unchanged.
  return w_.formatLrc ? w_.formatLrc(track, synced) : synced;
}

uint64_t AppItemServices::download(const std::string& url, const std::string& dest,
                                   const queue::DownloadProgress& onProgress, const host::CancelToken& signal) {
  foundation::Native::DownloadOptions o;
  o.onProgress = onProgress;
  o.signal = signal;
  return w_.native->download(url, dest, o);
}

}  // namespace kelvora::app
