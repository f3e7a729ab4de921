// Loading a JSON store and the settings from a file with arbitrary content, as a crash, a disk
// error or a hand edit could leave it. Loading never fails: it answers the stored members over
// the defaults, or the defaults alone.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json_store.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/files.h"

using namespace kelvora;
using namespace kelvora::foundation;

namespace {

const std::string& dataDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/kelvora-store-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = dataDir();
  host::writeFile(dir + "/settings.json", std::string_view(reinterpret_cast<const char*>(data), size));
  ManualScheduler clock;
  const Json defaults = Settings::defaults(dir, std::string("/m"));
  JsonStore store("settings.json", dir, clock);
  Json loaded = store.load(defaults);
  if (!loaded.is_object()) std::abort();
  for (const auto& [k, v] : defaults.items())
    if (!loaded.contains(k)) std::abort();
  if (jsonValueDepth(loaded) > kMaxJsonDepth) std::abort();

  Settings settings(dir, std::string("/m"), clock);
  Json record = settings.load();
  int c = Settings::concurrency(record);
  if (c < 1 || c > 8) std::abort();
  (void)Settings::format(record);
  (void)Settings::downloadDir(record);
  (void)Settings::lyrics(record);
  Json updated = settings.update({{"theme", "light"}});
  if (updated["theme"] != "light") std::abort();
  (void)updated.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
