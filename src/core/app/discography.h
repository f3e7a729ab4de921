// An artist's whole discography as one download: every release, ordered by kind, its tracks
// fetched a few releases at a time, repeats dropped, each release filed into its own sub-folder.
// Shared by the artist page's "Download all releases" (the `discography_gather` command) and
// `kelvora get ARTIST --discography`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/spotify_collections.h"
#include "catalogue/track.h"
#include "host/cancel.h"
#include "queue/download_queue.h"

namespace kelvora::app {

/// Releases whose tracks are fetched at the same time.
inline constexpr int kDiscographyParallelReleases = 4;
/// Tracks of one title whose durations lie this close (inclusive) count as one song.
inline constexpr int64_t kSameSongWithinMs = 2000;
/// The first placement order of a discography download.
inline constexpr double kDiscographyFirstOrder = 1000;

/// Where a gathering stands: releases listed so far, and how many of them have their tracks.
struct DiscographyProgress {
  int releases = 0;
  int fetched = 0;
};

/// Tracks to enqueue with one placement each.
struct DiscographyDownload {
  std::vector<catalogue::Track> tracks;
  std::vector<queue::Placement> placements;
};

/// One release with its fetched tracks (empty when they could not be had).
struct ReleaseTracks {
  catalogue::Release release;
  std::vector<catalogue::Track> tracks;
};

/// ALBUM 0, SINGLE and EP 1, COMPILATION 2, anything else (or no type) 3.
int releaseRank(const std::optional<std::string>& type);

/// The releases by rank, keeping the catalogue's order within a rank.
std::vector<catalogue::Release> orderReleases(std::vector<catalogue::Release> releases);

/// The form in which titles are compared: Unicode compatibility normalisation (NFKC),
/// lower case, every run of white space one space, no white space at either end.
std::string comparableTitle(const std::string& title);

/// `track` with the release's fields under it (the track's own fields win): album, albumId,
/// albumArtist (the artist's name), cover and thumbnail (the release cover), year, and
/// tracksCount (`total`).
catalogue::Track withReleaseDefaults(catalogue::Track track, const catalogue::Release& release,
                                     const std::string& artistName, int total);

/// Walks the releases in order and each one's tracks in order, dropping a track whose id was
/// taken, or whose comparable title was taken with a duration within kSameSongWithinMs of its
/// own (a track without a duration matches nothing). A taken track's placement: order from
/// kDiscographyFirstOrder up, number = its position in its release + 1 (dropped ones counted),
/// subfolder = albumSubfolderName of its release, given when the release's first track is taken.
DiscographyDownload pickDiscography(const std::vector<ReleaseTracks>& releases);

/// What a gathering fetches from the catalogue. The defaults go to SpotifyCatalogue::shared().
struct DiscographySource {
  std::function<catalogue::Page<catalogue::Release>(const std::string& artistId, int offset)> releasesPage;
  std::function<catalogue::Page<catalogue::Track>(const std::string& albumId, int offset)> tracksPage;
  static DiscographySource of(catalogue::SpotifyCatalogue& catalogue);
};

/// Gathers the artist's discography: every page of releases (a failure is raised), ordered by
/// rank; the tracks of each release, kDiscographyParallelReleases releases at a time and each
/// release's pages one after another (a release whose tracks fail counts as empty), with the
/// release defaults; then pickDiscography. `progress` is called (from any thread, one call at a
/// time, `fetched` never going down) as releases are listed and as each one's tracks arrive.
/// A fired `cancel` stops the work before its next request and raises host::CancelledError.
DiscographyDownload gatherDiscography(const DiscographySource& source, const std::string& artistId,
                                      const std::string& artistName,
                                      const std::function<void(const DiscographyProgress&)>& progress = {},
                                      const host::CancelToken& cancel = host::CancelToken::none());

}  // namespace kelvora::app
