/*
 * Runs one command of the application from the command line and turns its outcome into output and
 * an exit status. Arguments are checked in full before the Application is built, so wrong usage
 * ends with 2 without starting it. The result goes to stdout, while events and command errors go
 * to stderr, so stdout can be piped; a CommandError gives status 1.
 */
#include "call.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "app/application.h"
#include "terminal.h"

namespace kelvora::cli {

namespace {

// Reads to the end as raw bytes; "-" means standard input. False means only that the file could
// not be opened.
bool readAll(const std::string& path, std::string& out) {
  if (path == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int runCall(const std::vector<std::string>& args) {
  std::string name;
  std::string jsonText;
  foundation::CallContext ctx;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // As the last argument, --header has no value and falls through to be taken as the name or the
    // JSON text.
    if (a == "--header" && i + 1 < args.size()) {
      const std::string& h = args[++i];
      auto eq = h.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "kelvora call: --header wants NAME=VALUE\n");
        return 2;
      }
      // Splits at the first '=', so "X-Path=a=b" gives the key "x-path" and the value "a=b". A
      // repeated name keeps the last value.
      std::string key = h.substr(0, eq);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ctx.headers[key] = h.substr(eq + 1);
    } else if (a == "--body" && i + 1 < args.size()) {
      std::string body;
      if (!readAll(args[++i], body)) {
        print(stderr, "kelvora call: cannot read {}\n", args[i]);
        return 2;
      }
      ctx.rawBody = std::move(body);
    } else if (name.empty()) {
      name = a;
    } else if (jsonText.empty()) {
      jsonText = a;
    } else {
      print(stderr, "kelvora call: unexpected argument '{}'\n", a);
      return 2;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "kelvora call: which command? (kelvora commands lists them)\n");
    return 2;
  }
  Json argsJson = Json::object();
  if (!jsonText.empty()) {
    argsJson = parseJsonBounded(jsonText, /*allowExceptions=*/false);
    if (argsJson.is_discarded()) {
      // The bounded parser discards both malformed and too deeply nested text; measuring the depth
      // tells which message fits.
      if (jsonTextDepth(jsonText) > kMaxJsonDepth) {
        std::fprintf(stderr, "kelvora call: the arguments are nested deeper than %zu levels\n", kMaxJsonDepth);
      } else {
        print(stderr, "kelvora call: the arguments are not JSON: {}\n", jsonText);
      }
      return 2;
    }
  }

  app::Application app;
  // Keeps an event line and the error text below from mixing if events arrive on another thread.
  std::mutex errMutex;
  auto unsubscribe = app.events().subscribe([&](const std::string& event, const Json& payload) {
    Json line = Json::object({{"event", event}, {"payload", payload}});
    std::lock_guard lock(errMutex);
    std::cerr << terminalJson(line) << '\n' << std::flush;
  });
  int status = 0;
  try {
    foundation::CommandResult result = app.commands().invoke(name, argsJson, ctx);
    if (auto* bytes = std::get_if<foundation::Bytes>(&result)) {
      std::fwrite(bytes->data.data(), 1, bytes->data.size(), stdout);
    } else {
      std::string out = terminalJson(std::get<Json>(result)) + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
  } catch (const foundation::CommandError& e) {
    std::lock_guard lock(errMutex);
    std::cerr << terminalText(e.what()) << '\n';
    status = 1;
  }
  std::fflush(stdout);
  // The subscriber refers to errMutex, which is destroyed before app, so it has to be detached
  // first.
  unsubscribe();
  return status;
}

}  // namespace kelvora::cli
