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
/// collection_tracks {page, offset?, job?} -> {tracks, next}: the tracks of an album or playlist
///   page (a Collection as resolved) from `offset` (default its nextOffset) to the end, a few
///   pages at a time, in order (see app/collection_tracks.h); an album's with its defaults under
///   them. `next` is none when the end was reached. While it runs, `collection-pages` events
///   {job, loaded, total}. With a job id, `cancel` of it stops the fetch ("cancelled").
/// album_names {ids} -> {albumId: name}
/// enrich_track {track} -> Track
/// Failures read as the screens show them: "That link isn’t supported" for an unsupported
/// address; "Couldn’t reach Spotify. Check your connection." (or Apple Music, for its links)
/// when a request got no answer, "Spotify isn’t answering right now. …" for an HTTP failure;
/// the failure's own message otherwise, and the no-connection text for a failure without one.
void registerCatalogueCommands(Application& app);

}  // namespace kelvora::app
