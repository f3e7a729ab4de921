// Desktop notifications through the system's notification service; a click on one opens the
// download batch it names. One file per system: notifier_linux.cpp sends them as
// GNotifications of the application's GApplication (the desktop's notification server, or
// the portal inside a sandbox, shows them); a macOS port adds notifier_macos.cpp over
// UNUserNotificationCenter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/command_table.h"

namespace kelvora::platform {

struct Notice {
  std::string id;  ///< a notice with the id of one still shown replaces it
  std::string title;
  std::string body;
  std::string batchId;  ///< opened when the notice is clicked
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  /// Shows the notice; callable from any thread (the work is done on the main loop's thread).
  /// Never throws: a desktop without a notification service shows nothing.
  virtual void show(const Notice& notice) = 0;
};

/// The system's notifier for the application `appId` (its .desktop file's name). `onOpen` runs
/// on the main loop's thread with the batch id of a clicked notice. Needs a main loop on the
/// default context of the process (the window's).
std::unique_ptr<Notifier> makeNotifier(const std::string& appId, std::function<void(const std::string&)> onOpen);

/// Shows a notice for every check of a followed collection that found new songs or episodes
/// ("3 new songs from Summer Mix", from the "follow-check" event), except the first check of a
/// follow, which the person has just asked for. Answers the function that stops it.
std::function<void()> noticeFollowChecks(foundation::Events& events, Notifier& notifier);

}  // namespace kelvora::platform
