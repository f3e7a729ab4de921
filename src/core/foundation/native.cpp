#include "foundation/native.h"

#include <chrono>

#include <fmt/format.h>

#include "host/files.h"

namespace kelvora::foundation {

std::string Native::makeId(const char* prefix, std::atomic<uint64_t>& counter) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}-{}", prefix, ++counter, ms.count());
}

host::RunResult Native::run(const std::string& program, const std::vector<std::string>& args,
                            const std::function<void(const std::string&)>& onLine, const host::CancelToken& signal,
                            const host::EnvironmentChanges& environment) {
  const std::string id = makeId("run", runs_);
  // An abort that happened before the call sends no cancel: the job runs to its end.
  const bool alreadyCancelled = signal.cancelled();
  host::CancelToken::Subscription sub;
  if (!alreadyCancelled) sub = signal.onCancel([this, id] { cancels_.cancel(id); });
  host::DirectoryRecord d = host::dirs();
  host::RunResult result =
      host::runTool(cancels_, host::RunRequest{id, program, args, environment}, {d.tools, d.resources},
                    host::LineFn([&](host::Stream, const std::string& line, bool cut) {
                      events_.emit("run-line", host::runLinePayload(id, line, cut));
                      if (onLine) onLine(line);
                    }));
  // A cancel that landed before the job was registered found nothing to stop; the run went on.
  return result;
}

uint64_t Native::download(const std::string& url, const std::string& dest, const DownloadOptions& options) {
  const std::string id = makeId("dl", downloads_);
  host::CancelToken::Subscription sub;
  if (!options.signal.cancelled()) sub = options.signal.onCancel([this, id] { cancels_.cancel(id); });
  host::DownloadHooks hooks;
  if (options.pause) {
    // A caller's own pause (tests) replaces the wait; the job's cancel is checked right after it.
    hooks.pause = [pause = options.pause](std::chrono::milliseconds d, const host::CancelToken&) { pause(d); };
  }
  hooks.onProgress = [&](uint64_t received, std::optional<uint64_t> total) {
    events_.emit("download-progress",
                 Json::object({{"id", id}, {"received", received}, {"total", total ? Json(*total) : Json()}}));
    if (options.onProgress) options.onProgress(received, total);
  };
  return host::download(cancels_,
                        host::DownloadRequest{id, url, dest, options.sha256, options.headers, options.maxBytes}, hooks);
}

}  // namespace kelvora::foundation
