/*
 * Polls the download queue and turns the state of the followed batches into a redrawn terminal
 * block, plain lines or JSON lines. run repeats draw until the batches are finished or an
 * interrupt is seen; a caller can also call draw itself, with clear before printing lines of its
 * own. Between draws the object remembers, by item key, the last state, the starting share, the
 * highest share and the present step, and from these draw works out what changed and how much time
 * is left.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/strings.h"
#include "app/time_left.h"
#include "collection_request.h"

namespace kelvora::cli {

namespace {

// The clamp keeps filled between 0 and width, so the subtraction cannot go negative before its
// cast to size_t. With width 30, a fraction of 0.25 is 7.5 and rounds to 8 marks and 22 dashes.
std::string bar(double fraction, int width) {
  int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-');
}

}  // namespace

std::string shorten(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // One byte is kept back for the "~", so n must be at least 1. The loop then steps back over
  // UTF-8 continuation bytes: "abécd" is 6 bytes, and with n = 4 the cut moves from 3, inside the
  // é, to 2 and gives "ab~".
  size_t cut = n - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "~";
}

Json itemEvent(const queue::QueueItem& it) {
  Json j = {{"event", "item"},
            {"state", it.state},
            {"batchId", it.batchId},
            {"title", it.track.title},
            {"artist", catalogue::artistNames(it.track)}};
  if (it.path && (it.state == queue::kStateDone || it.state == queue::kStateSkipped)) j["path"] = *it.path;
  if (it.state == queue::kStateFailed || it.state == queue::kStateCancelled) {
    // A failed or cancelled record has an error text in every case, the word for the state when
    // the item has none.
    j["error"] = it.error.value_or(app::stateWord(it.state));
    if (it.failureClass) j["failureClass"] = *it.failureClass;
  }
  return j;
}

// The queue and the Output are held by reference and must outlive this object. tty_ is false under
// --json even on a terminal, so escape sequences never mix with the JSON lines.
Progress::Progress(queue::DownloadQueue& q, std::vector<std::string> batchIds, const Output& out)
    : q_(q),
      batches_(std::move(batchIds)),
      out_(out),
      tty_(!out.json() && ::isatty(STDOUT_FILENO)),
      start_(std::chrono::steady_clock::now()) {}

bool Progress::run() {
  for (;;) {
    bool finished = draw();
    if (finished) return true;
    // Tested after the draw, so downloads that finished just as the interrupt came still count as
    // finished.
    if (gInterrupted) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(tty_ ? 150 : 250));
  }
}

void Progress::clear() {
  if (!tty_ || drawn_ == 0) return;
  std::string out;
  // Each pair moves the cursor up one line and erases it.
  for (int i = 0; i < drawn_; ++i) out += "\x1b[1A\x1b[2K";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  // Without this reset the next draw would erase lines printed since.
  drawn_ = 0;
}

void Progress::add(const std::string& batchId) {
  if (std::find(batches_.begin(), batches_.end(), batchId) == batches_.end()) batches_.push_back(batchId);
}

double Progress::workOf(const queue::QueueItem& it) {
  // Failed and cancelled items count as whole too, since no work is left in them.
  if (queue::isTerminal(it.state)) return 1.0;
  return std::clamp(it.progress, 0, 100) / 100.0;
}

bool Progress::draw() {
  std::vector<queue::QueueItem> items;
  for (const auto& id : batches_)
    for (auto& it : q_.batchItems(id)) items.push_back(std::move(it));
  int finished = 0;
  const auto now = std::chrono::steady_clock::now();
  std::vector<app::Pace> running;
  // The work of this run: each item from where it stood when first seen (items already
  // finished then, such as those already here, count for nothing).
  double workDone = 0, workTotal = 0;
  std::vector<std::string> lines;
  for (const auto& it : items) {
    if (queue::isTerminal(it.state)) ++finished;
    double work = workOf(it);
    // try_emplace keeps the first value. An item first seen at 40% adds 0.6 to the total; at 70%
    // it has done 0.3 of that, which is half.
    double base = baseline_.try_emplace(it.key, work).first->second;
    double& most = most_[it.key];
    // The highest share is kept, so a progress that starts again from 0 does not pull the total
    // back.
    most = std::max(most, work);
    workTotal += 1.0 - base;
    workDone += most - base;
    auto& seen = lastState_[it.key];
    // A new item has an empty last state, so its first draw counts as a change.
    bool changed = seen != it.state;
    seen = it.state;
    // A running item's own pace, measured from when it entered its present step.
    if (it.state == queue::kStateDownloading || it.state == queue::kStateEncoding) {
      auto& step = steps_[it.key];
      double progress = std::clamp(it.progress, 0, 100) / 100.0;
      // A new entry has an empty state and so starts its step here as well.
      if (step.state != it.state) step = {it.state, now, progress};
      running.push_back({std::chrono::duration<double>(now - step.since).count(),
                         std::max(0.0, progress - step.progress), 1.0 - step.progress});
    }
    if (out_.json()) {
      if (changed && queue::isTerminal(it.state)) out_.event(itemEvent(it));
      continue;
    }
    std::string name = shorten(terminalText(it.track.title), 40);
    if (tty_) {
      if (it.state == queue::kStateMatching || it.state == queue::kStateDownloading ||
          it.state == queue::kStateEncoding) {
        lines.push_back(
            shown("  {:<11} {:>3}% {:>11}  {}", app::stateWord(it.state), it.progress, it.speed.value_or(""), name));
      }
    } else if (changed) {
      // Plain output: one line whenever an item's state changes.
      std::string extra = it.state == queue::kStateFailed ? " — " + it.error.value_or("") : "";
      print(stdout, "{} {}{}\n", app::stateWord(it.state), it.track.title, extra);
    }
  }
  bool done = !items.empty() && finished == static_cast<int>(items.size());
  bool batchesDone = true;
  for (const auto& id : batches_) {
    auto b = q_.batch(id);
    if (b && !b->done) batchesDone = false;
  }
  double elapsed = std::chrono::duration<double>(now - start_).count();
  auto left = app::secondsLeft({elapsed, workDone, workTotal}, running);
  if (tty_) {
    std::string out;
    for (int i = 0; i < drawn_; ++i) out += "\x1b[1A\x1b[2K";
    // The bar counts finished tracks, while the JSON percent below is the share of work, so the
    // two can differ.
    double fraction = items.empty() ? 1.0 : static_cast<double>(finished) / static_cast<double>(items.size());
    for (const auto& l : lines) out += l + "\n";
    out += fmt::format("  [{}] {}/{} tracks  {} elapsed  {} left\n", bar(fraction, 30), finished, items.size(),
                       app::clockText(elapsed), left ? app::clockText(*left) : "—");
    std::fputs(out.c_str(), stdout);
    drawn_ = static_cast<int>(lines.size()) + 1;
  }
  if (out_.json()) {
    // A progress line when the count or the whole-percent share changed.
    int percent = workTotal > 0 ? static_cast<int>(workDone * 100.0 / workTotal) : 100;
    if (finished != shownFinished_ || percent != shownPercent_) {
      shownFinished_ = finished;
      shownPercent_ = percent;
      out_.event({{"event", "progress"},
                  {"finished", finished},
                  {"total", items.size()},
                  {"percent", percent},
                  {"elapsedSeconds", std::round(elapsed * 10.0) / 10.0},
                  {"secondsLeft", left ? Json(std::round(*left)) : Json(nullptr)}});
    }
  }
  std::fflush(stdout);
  // With no items at all, only a batch that exists and is not done keeps the loop going.
  return (done || items.empty()) && batchesDone;
}

}  // namespace kelvora::cli
