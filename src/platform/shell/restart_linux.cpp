/*
 * Restarts the program by reading its arguments from /proc and executing its own binary over this
 * process.
 */
#include "shell/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/command_table.h"
#include "host/errors.h"
#include "host/files.h"

namespace kelvora::platform {

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  std::string text = host::readFile("/proc/self/cmdline");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    // Arguments end in a zero byte, so "a\0\0b\0" yields "a", "" and "b"; a last one without it
    // runs to the end.
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void restartProcess() {
  std::vector<std::string> args;
  try {
    args = processArguments();
  } catch (const std::exception& e) {
    throw foundation::CommandError(std::string("Kelvora could not restart: ") + e.what());
  }
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards unwritten stdio buffers.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  throw foundation::CommandError("Kelvora could not restart: " + host::osErrorText(errno));
}

}  // namespace kelvora::platform
