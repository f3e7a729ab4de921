// The command table's argument decoding over arbitrary text, as a page or a terminal could send
// it: bounded JSON parsing, the table's own checks (NUL characters, nesting) and every typed
// read of Args. None of them may crash, and no handler may see a string with a NUL in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/command_table.h"
#include "host/errors.h"
#include "host/files.h"

using namespace kelvora;
using namespace kelvora::foundation;

namespace {

bool holdsNul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object())
    for (const auto& [k, member] : v.items())
      if (k.find('\0') != std::string::npos || holdsNul(member)) return true;
  if (v.is_array())
    for (const auto& e : v)
      if (holdsNul(e)) return true;
  return false;
}

const CommandTable& table() {
  static CommandTable* t = [] {
    auto* table = new CommandTable;
    table->add("probe", [](const Json& a, const CallContext&) {
      if (holdsNul(a) || jsonValueDepth(a) > kMaxJsonDepth) std::abort();
      Args args("probe", a);
      Json out = Json::object();
      for (const char* key : {"a", "b", "c", "d", "path", "args", "headers"}) {
        auto attempt = [&](auto read) {
          try {
            read();
          } catch (const CommandError&) {
          }
        };
        attempt([&] { out[key] = args.str(key); });
        attempt([&] { (void)args.optStr(key); });
        attempt([&] { (void)args.boolean(key); });
        attempt([&] { (void)args.optBool(key); });
        attempt([&] { (void)args.number(key); });
        attempt([&] { (void)args.optNumber(key); });
        attempt([&] { (void)args.strings(key); });
        attempt([&] { (void)args.object(key).size(); });
        attempt([&] { (void)args.value(key).dump(-1, ' ', false, Json::error_handler_t::replace); });
        (void)args.has(key);
      }
      return CommandResult(out);
    });
    return table;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Json args = parseJsonBounded(in, /*allowExceptions=*/false);
  if (!args.is_discarded()) {
    if (jsonValueDepth(args) > kMaxJsonDepth) std::abort();  // the text bound holds for the value
    try {
      table().invoke("probe", args);
    } catch (const CommandError&) {
    }
  }
  // The path header of write_file: decoding never yields a NUL or invalid UTF-8.
  try {
    std::string path = host::decodeXPath(std::string(in));
    if (path.find('\0') != std::string::npos || !host::isValidUtf8(path)) std::abort();
  } catch (const host::HostError&) {
  }
  return 0;
}
