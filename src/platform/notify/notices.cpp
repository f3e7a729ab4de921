/*
 * Turns "follow-check" events into desktop notices, dropping those marked first or lacking a
 * string batch id.
 */
#include "notify/notifier.h"

namespace kelvora::platform {

std::function<void()> noticeFollowChecks(foundation::Events& events, Notifier& notifier) {
  // The notifier is captured by reference, so it must outlive the subscription.
  return events.subscribe([&notifier](const std::string& name, const Json& p) {
    if (name != "follow-check" || p.value("state", "") != "found" || p.value("first", false)) return;
    if (!p.contains("batchId") || !p["batchId"].is_string()) return;
    Notice n;
    n.id = "follow-" + p.value("key", "");
    n.title = p.value("text", "");
    n.body = p.value("title", "");
    n.batchId = p["batchId"].get<std::string>();
    notifier.show(n);
  });
}

}  // namespace kelvora::platform
