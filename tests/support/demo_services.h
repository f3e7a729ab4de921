// The demo services (kelvora-fakes of the build tree) in a child process, for the lifetime of
// the object: the host map to hand to Kelvora and the demo catalogue's links by kind.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kelvora::testing {

class DemoServices {
 public:
  /// Starts kelvora-fakes with these arguments (e.g. {"--rate", "2000000"}) and reads its
  /// host map and links. `hostMap` stays empty when it did not start.
  explicit DemoServices(const std::vector<std::string>& args = {});
  /// Closes its standard input, which ends it, and waits for it.
  ~DemoServices();
  DemoServices(const DemoServices&) = delete;
  DemoServices& operator=(const DemoServices&) = delete;

  std::string hostMap;
  std::map<std::string, std::string> links;  ///< "album", "playlist", "artist", "track", "podcast"

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace kelvora::testing
