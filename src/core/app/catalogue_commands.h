// Catalogue commands: resolve pasted text, load further pages of albums, playlists and artist
// releases, fill in album names, and enrich a track before download.
#pragma once

namespace kelvora::app {

class Application;

/// resolve {text} -> Collection
/// spotify_link {text} -> {kind, id} of the Spotify link in the text, or null
/// album_tracks_page {id, offset, limit?=100} -> {items, next, total}
/// playlist_page {id, offset, limit?=100} -> {items, next, total}
/// discography_page {id, offset, limit?=30} -> {items: [Release], next, total}
/// discography_gather {artistId, artistName, job?} -> {tracks, placements}: the artist's whole
///   discography ready for enqueue_tracks (see app/discography.h); while it runs, `discography`
///   events {artistId, releases, fetched}. With a job id, `cancel` of it stops the gathering.
/// album_names {ids} -> {albumId: name}
/// enrich_track {track} -> Track
/// Failures read as the screens show them: "That link isn’t supported" for an unsupported
/// address, the failure's own message otherwise, and "Couldn’t reach Spotify. Check your
/// connection." for a failure without one.
void registerCatalogueCommands(Application& app);

}  // namespace kelvora::app
