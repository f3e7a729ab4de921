#include "selftest.h"

#include <cstdio>

#include "app/application.h"
#include "app/selftest.h"
#include "terminal.h"

namespace kelvora::cli {

int runSelfTestCommand(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("Usage: kelvora selftest FILE\n", stderr);
    return 2;
  }
  app::Application application;
  app::SelfTestOptions options;
  options.userAgent = app::defaultUserAgent();
  if (auto whyNot = app::runSelfTest(application, args[0], options)) {
    print(stderr, "kelvora: the self test did not run: {}\n", *whyNot);
    return 1;
  }
  return 0;
}

}  // namespace kelvora::cli
