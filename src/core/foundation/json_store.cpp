#include "foundation/json_store.h"

#include "foundation/paths.h"
#include "host/errors.h"
#include "host/files.h"

namespace kelvora::foundation {

JsonStore::JsonStore(std::string name, const std::string& dataDir, Scheduler& scheduler)
    : name_(std::move(name)), path_(join({dataDir, name_})), scheduler_(scheduler) {}

JsonStore::~JsonStore() {
  life_.close();  // waits for a timed write that is running
  std::lock_guard lock(mutex_);
  if (timer_) scheduler_.cancel(*timer_);
}

Json JsonStore::load(const Json& defaults) const {
  Json out = defaults;
  try {
    auto text = host::readText(path_);
    if (!text || text->empty()) return out;
    // A file nested too deep to be handled safely is as unusable as a damaged one.
    auto parsed = parseJsonBounded(*text);
    if (!parsed.is_object()) return out;
    for (auto& [k, v] : parsed.items()) out[k] = std::move(v);
  } catch (const std::exception&) {
    return defaults;
  }
  return out;
}

void JsonStore::save(Json value, std::chrono::milliseconds delay) {
  saveLazy([v = std::make_shared<Json>(std::move(value))] { return *v; }, delay);
}

void JsonStore::saveLazy(std::function<Json()> produce, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(produce);
  pendingGeneration_ = ++generation_;
  if (!timer_) {
    timer_ = scheduler_.after(delay, life_.wrap([this] { flush(); }));
  }
}

void JsonStore::flush() {
  std::function<Json()> produce;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (timer_) {
      scheduler_.cancel(*timer_);
      timer_.reset();
    }
    if (!pending_) return;
    produce = std::move(pending_);
    pending_ = nullptr;
    generation = pendingGeneration_;
  }
  std::string text;
  try {
    text = produce().dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    lastError_ = e.what();
    return;
  }
  std::lock_guard write(writeMutex_);
  // A write that lost the race to a newer value is dropped, so the newest stays on disk.
  if (generation < written_) return;
  try {
    host::writeText(path_, text);
    written_ = generation;
    std::lock_guard lock(mutex_);
    lastError_.reset();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    lastError_ = e.what();
  }
}

std::optional<std::string> JsonStore::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

}  // namespace kelvora::foundation
