// Commands of following collections (follow_service.h):
//   follows_list {}                                            → {follows, problem}
//   follow_add {link, folder?, format?, prune?, allEpisodes?}  → the Follow (its first check starts)
//   follow_remove {key}                                        → {removed} (the files stay)
//   follow_check {key}                                         → null (the check starts)
//   follow_check_all {}                                        → null (every check starts)
// The "follows" and "follow-check" events tell how the checks go.
#pragma once

namespace kelvora::app {

class Application;

void registerFollowCommands(Application& app);

}  // namespace kelvora::app
