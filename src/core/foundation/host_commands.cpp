/*
 * Fills a command table with handlers that let a caller reach the host's files, downloads and
 * tools by name. A typical handler reads its JSON arguments through Args, calls a host function
 * inside hostCall and returns the result as JSON, with null where there is nothing to report.
 * write_file differs: it takes a raw body and finds its path in a header. The two long jobs,
 * download and run_tool, publish events under the id their caller supplied, and cancel passes such
 * an id to the same Cancels registry.
 */
#include "foundation/host_commands.h"

#include "host/download.h"
#include "host/errors.h"
#include "host/files.h"
#include "host/tool_runner.h"

namespace kelvora::foundation {

namespace {

// An absent value becomes JSON null, which keeps it distinct from an empty string.
Json nullOr(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Runs a host operation, turning its failure into the command's error text.
template <typename F>
CommandResult hostCall(F&& f) {
  // Only HostError is translated; an exception unrelated to it leaves with its own type.
  try {
    return f();
  } catch (const host::HostError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

void registerHostCommands(CommandTable& table, Events& events, host::Cancels& cancels) {
  table.add("dirs", [](const Json&, const CallContext&) {
    return hostCall([] { return Json(host::dirs()); });
  });
  table.add("env_var", [](const Json& a, const CallContext&) {
    Args args("env_var", a);
    return CommandResult(nullOr(host::envVar(args.str("name"))));
  });
  table.add("read_text", [](const Json& a, const CallContext&) {
    Args args("read_text", a);
    return hostCall([&] { return nullOr(host::readText(args.str("path"))); });
  });
  table.add("write_text", [](const Json& a, const CallContext&) {
    Args args("write_text", a);
    std::string path = args.str("path"), text = args.str("text");
    return hostCall([&] {
      host::writeText(path, text);
      return Json();
    });
  });
  table.add("read_file", [](const Json& a, const CallContext&) {
    Args args("read_file", a);
    return hostCall([&] { return CommandResult(Bytes{host::readFile(args.str("path"))}); });
  });
  table.add("write_file", [](const Json&, const CallContext& ctx) {
    return hostCall([&] {
      std::optional<std::string> header;
      // A request without the header leaves `header` empty, and decodeXPath gets to decide what
      // that means.
      if (auto it = ctx.headers.find("x-path"); it != ctx.headers.end()) header = it->second;
      std::string path = host::decodeXPath(header);
      // Tested before the dereference below. Being thrown inside hostCall, this HostError reaches
      // the caller as a CommandError with the same text.
      if (!ctx.rawBody) throw host::HostError("expected a raw body");
      host::writeFile(path, *ctx.rawBody);
      return Json();
    });
  });
  table.add("move_file", [](const Json& a, const CallContext&) {
    Args args("move_file", a);
    std::string from = args.str("from"), to = args.str("to");
    return hostCall([&] {
      host::moveFile(from, to);
      return Json();
    });
  });
  table.add("remove_path", [](const Json& a, const CallContext&) {
    Args args("remove_path", a);
    return hostCall([&] {
      host::removePath(args.str("path"));
      return Json();
    });
  });
  table.add("exists", [](const Json& a, const CallContext&) {
    Args args("exists", a);
    return CommandResult(Json(host::exists(args.str("path"))));
  });
  table.add("make_dir", [](const Json& a, const CallContext&) {
    Args args("make_dir", a);
    return hostCall([&] {
      host::makeDir(args.str("path"));
      return Json();
    });
  });
  table.add("list_dir", [](const Json& a, const CallContext&) {
    Args args("list_dir", a);
    return hostCall([&] { return Json(host::listDir(args.str("path"))); });
  });
  table.add("make_executable", [](const Json& a, const CallContext&) {
    Args args("make_executable", a);
    return hostCall([&] {
      host::makeExecutable(args.str("path"));
      return Json();
    });
  });
  // The handler keeps references to `events` and `cancels`, so both must outlive the table's use
  // of it.
  table.add("download", [&events, &cancels](const Json& a, const CallContext&) {
    Args args("download", a);
    host::DownloadRequest req;
    req.id = args.str("id");
    req.url = args.str("url");
    req.dest = args.str("dest");
    req.sha256 = args.optStr("sha256");
    // An explicit null counts as no headers, the same as leaving the key out.
    if (args.has("headers") && !args.value("headers").is_null()) {
      for (auto& [k, v] : args.object("headers").items()) {
        // Checked first because get<std::string>() on another JSON type throws the JSON library's
        // own error instead of a CommandError.
        if (!v.is_string()) throw CommandError("invalid args `headers` for command `download`: expected strings");
        req.headers.emplace_back(k, v.get<std::string>());
      }
    }
    host::DownloadHooks hooks;
    // The id is copied into the callback, and an unknown total is sent as null.
    hooks.onProgress = [&events, id = req.id](uint64_t received, std::optional<uint64_t> total) {
      events.emit("download-progress",
                  Json::object({{"id", id}, {"received", received}, {"total", total ? Json(*total) : Json()}}));
    };
    return hostCall([&] { return Json(host::download(cancels, req, hooks)); });
  });
  table.add("run_tool", [&events, &cancels](const Json& a, const CallContext&) {
    Args args("run_tool", a);
    host::RunRequest req{args.str("id"), args.str("program"), args.strings("args")};
    return hostCall([&] {
      host::DirectoryRecord d = host::dirs();
      // The line callback borrows `req` and `events`, so it is valid only while this handler runs.
      auto result = host::runTool(cancels, req, {d.tools, d.resources},
                                  host::LineFn([&](host::Stream, const std::string& line, bool cut) {
                                    events.emit("run-line", host::runLinePayload(req.id, line, cut));
                                  }));
      return Json(result);
    });
  });
  table.add("cancel", [&cancels](const Json& a, const CallContext&) {
    Args args("cancel", a);
    return CommandResult(Json(cancels.cancel(args.str("id"))));
  });
}

}  // namespace kelvora::foundation
