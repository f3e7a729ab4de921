// The entry point for pasted or typed text: links of either service, short links, or search
// words, resolved into a Collection.
#pragma once

#include <string>

#include "catalogue/spotify_collections.h"
#include "catalogue/track.h"

namespace kelvora::catalogue {

/// Resolves the text: Apple Music links (short ones followed first), Spotify links and URIs
/// anywhere in the text (short ones followed first), and plain words as a Spotify search.
/// Raises UnsupportedLinkError for any other address, and the resolvers' failures unchanged.
Collection resolveInput(const std::string& text);
/// The same over a given Spotify catalogue (Apple Music and podcasts use their shared readers).
Collection resolveInput(const std::string& text, SpotifyCatalogue& spotify);

/// A track enriched by the catalogue it came from: "apple:" ids through Apple Music, others
/// through Spotify. Never raises; a failure gives the track as it was.
Track enrichForDownload(const Track& track);
Track enrichForDownload(const Track& track, SpotifyCatalogue& spotify);

}  // namespace kelvora::catalogue
