// Commands of the download queue and the play cache.
#pragma once

namespace kelvora::app {

class Application;

/// enqueue, retry, pick, retry_failed, cancel_batch, remove_batch, clear_finished,
/// queue_snapshot, queue_records {batches, items} (the named batch summaries and items that
/// still exist), batch_of_track {id, path?}, batch_items, latest_items, in_library, library_files, play_fetch, cancel_other_fetches, preview_url,
/// clear_play_cache; and the
/// coalesced `queue` event (see Application::queue).
void registerQueueCommands(Application& app);

}  // namespace kelvora::app
