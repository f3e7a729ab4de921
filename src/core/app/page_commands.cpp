#include "app/page_commands.h"

#include <algorithm>

namespace kelvora::app {

namespace {

// Sorted; tests/server/page_commands_test.cpp checks that every command the page's sources
// name is here and that each of these is a command of the table.
constexpr std::string_view kPageCommands[] = {
    "album_names",
    "album_tracks_page",
    "app_version",
    "batch_items",
    "batch_of_track",
    "cancel",
    "cancel_batch",
    "clear_finished",
    "clear_play_cache",
    "collection_tracks",
    "discography_gather",
    "discography_page",
    "engine_ensure",
    "engine_state",
    "enqueue_tracks",
    "exists",
    "follow_add",
    "follow_check",
    "follow_remove",
    "follows_list",
    "latest_items",
    "library_files",
    "lyrics",
    "make_dir",
    "pick",
    "play_batch",
    "player_mute",
    "player_next",
    "player_play",
    "player_prev",
    "player_seek",
    "player_state",
    "player_toggle",
    "player_volume",
    "playlist_page",
    "queue_records",
    "queue_snapshot",
    "remove_batch",
    "resolve",
    "retry",
    "retry_failed",
    "settings_get",
    "settings_update",
    "shell_clipboard_text",
    "shell_full_screen",
    "shell_open",
    "shell_pick_folder",
    "shell_reveal",
    "shell_set_full_screen",
    "shell_set_theme",
    "spotify_link",
    "start_link",
    "update_check",
    "update_install",
    "update_start",
    "update_state",  // a snapshot the browser tests read; changes nothing
};

}  // namespace

std::span<const std::string_view> pageCommands() { return kPageCommands; }

bool isPageCommand(std::string_view name) {
  return std::find(std::begin(kPageCommands), std::end(kPageCommands), name) != std::end(kPageCommands);
}

}  // namespace kelvora::app
