#include "selftest.h"

#include <cstdio>
#include <memory>

#include "app/application.h"
#include "app/selftest.h"
#include "server/serve_shell.h"

namespace kelvora::cli {

int runSelfTestCommand(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("Usage: kelvora selftest FILE\n", stderr);
    return 2;
  }
  // The local machine's opener and file manager, as `kelvora serve` has them (the `reveal:`
  // scenario opens a folder). Made first: it outlives the application's command table.
  std::unique_ptr<app::Shell> shell = server::makeServeShell();
  app::Application application;
  app::registerShellCommands(application.commands(), *shell);
  app::SelfTestOptions options;
  options.userAgent = app::defaultUserAgent();
  if (auto whyNot = app::runSelfTest(application, args[0], options)) {
    std::fprintf(stderr, "kelvora: the self test did not run: %s\n", whyNot->c_str());
    return 1;
  }
  return 0;
}

}  // namespace kelvora::cli
