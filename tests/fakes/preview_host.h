// A fake of the catalogue's preview host (p.scdn.co): 30-second MP3 clips under
// /mp3-preview/<40 hex digits>, answered as the host answers them: audio/mpeg with its length,
// byte ranges (206), cacheable and open to pages of any origin. A path without a clip is 404.
// Clips are made at their first request, so a large catalogue starts at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_server.h"

namespace kelvora::fakes {

class PreviewHostFake {
 public:
  /// Makes one clip's MP3 bytes.
  using Maker = std::function<std::string()>;

  PreviewHostFake();

  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }
  /// {"p.scdn.co": base()}.
  std::map<std::string, std::string> hostMap() const { return {{"p.scdn.co", base()}}; }

  /// Serves the clip that `make` makes at the path of `url` (an address on the real host, as
  /// the catalogue hands it out). `make` runs once, at the clip's first request.
  void add(const std::string& url, Maker make);

  static constexpr const char* kPrefix = "/mp3-preview/";

 private:
  struct Clip {
    std::once_flag made;
    Maker make;
    std::string bytes;
  };
  FakeServer server_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Clip>> clips_;  // by path
};

}  // namespace kelvora::fakes
