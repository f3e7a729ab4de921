#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/command_table.h"
#include "foundation/host_commands.h"
#include "host/files.h"
#include "support/temp_dir.h"

namespace kelvora::foundation {
namespace {

using testing::TempDir;

struct Table : ::testing::Test {
  host::Cancels cancels;
  Events events;
  CommandTable table;
  Table() { registerHostCommands(table, events, cancels); }
  std::string error(const std::string& name, const Json& args, const CallContext& ctx = {}) {
    try {
      table.invoke(name, args, ctx);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }
  Json json(const std::string& name, const Json& args, const CallContext& ctx = {}) {
    return std::get<Json>(table.invoke(name, args, ctx));
  }
};

TEST_F(Table, MalformedArgumentsAreRejectedWithAClearText) {
  EXPECT_EQ(error("read_text", Json::object()), "invalid args `path` for command `read_text`: missing field");
  EXPECT_EQ(error("read_text", {{"path", 5}}), "invalid args `path` for command `read_text`: expected a string");
  EXPECT_EQ(error("run_tool", {{"id", "r"}, {"program", "/x"}, {"args", {1}}}),
            "invalid args `args` for command `run_tool`: expected an array of strings");
  EXPECT_EQ(error("read_text", Json::array({1})), "invalid args for command read_text: expected an object");
  EXPECT_EQ(error("no_such_command", Json::object()), "command no_such_command not found");
}

TEST_F(Table, ArgumentsWithANulCharacterAreRefusedBeforeTheCommandRuns) {
  TempDir dir;
  std::string keep = dir.write("keep/sub/x", "precious");
  bool ran = false;
  table.add("probe", [&](const Json&, const CallContext&) {
    ran = true;
    return CommandResult(Json());
  });
  const std::string nul("\0", 1);
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"remove_path", {{"path", dir / "keep" + nul + "/sub/x"}}, "a string holds a NUL character"},
      {"write_text", {{"path", dir / "a" + nul + ".json"}, {"text", "{}"}}, "a string holds a NUL character"},
      {"run_tool", {{"id", "r"}, {"program", "/x"}, {"args", {"ok", "a" + nul}}}, "a string holds a NUL character"},
      {"env_var", {{"name", "KELVORA_OPEN" + nul}}, "a string holds a NUL character"},
      {"download", {{"id", "d"}, {"url", "http://127.0.0.1:1/"}, {"dest", dir / "keep" + nul}},
       "a string holds a NUL character"},
      {"probe", {{"deep", {{"list", {1, {{"k", "v" + nul}}}}}}}, "a string holds a NUL character"},
      {"probe", {{"a" + nul, 1}}, "a member name holds a NUL character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args), fmt::format("invalid args for command `{}`: {}", c.command, c.error))
        << c.command;
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(host::readFile(keep), "precious");
  EXPECT_FALSE(host::exists(dir / "a"));
  // x-path is decoded by the command itself.
  EXPECT_EQ(error("write_file", Json::object(), {{{"x-path", dir / "keep%00/sub/x"}}, std::string("x")}),
            "x-path holds a NUL character");
  EXPECT_EQ(host::readFile(keep), "precious");
}

TEST_F(Table, ArgumentsNestedTooDeepAreRefused) {
  Json seen;
  table.add("probe", [&](const Json& a, const CallContext&) {
    seen = a;
    return CommandResult(Json());
  });
  auto nested = [](size_t depth) {
    Json root = Json::array();
    Json* inner = &root;
    for (size_t i = 1; i < depth; ++i) {
      inner->push_back(Json::array());
      inner = &inner->back();
    }
    return root;
  };
  Json deep = Json::object();
  deep["change"] = nested(60000);
  EXPECT_EQ(error("probe", deep), fmt::format("invalid args for command `probe`: nested deeper than {} levels",
                                              kMaxJsonDepth));
  EXPECT_TRUE(seen.is_null());
  Json fine = Json::object();
  fine["change"] = nested(kMaxJsonDepth - 1);  // the argument object is one level itself
  EXPECT_EQ(error("probe", fine), "");
  EXPECT_EQ(seen, fine);
}

TEST_F(Table, FileCommandsRoundTrip) {
  TempDir dir;
  std::string path = dir / "a b/é.txt";
  EXPECT_EQ(json("write_text", {{"path", path}, {"text", "hi"}}), nullptr);
  EXPECT_EQ(json("read_text", {{"path", path}}), "hi");
  EXPECT_EQ(json("exists", {{"path", path}}), true);
  auto bytes = std::get<Bytes>(table.invoke("read_file", {{"path", path}}));
  EXPECT_EQ(bytes.data, "hi");
  EXPECT_EQ(json("remove_path", {{"path", dir / "a b"}}), nullptr);
  EXPECT_EQ(json("exists", {{"path", path}}), false);
  EXPECT_EQ(error("read_file", {{"path", path}}), "No such file or directory (os error 2)");
}

TEST_F(Table, WriteFileTakesARawBodyAndAnEncodedPath) {
  TempDir dir;
  CallContext ctx;
  ctx.headers["x-path"] = "%2F" + dir.path().substr(1) + "%2Fb%20c.bin";
  ctx.rawBody = std::string("\x00\x01", 2);
  EXPECT_EQ(json("write_file", Json::object(), ctx), nullptr);
  EXPECT_EQ(host::readFile(dir / "b c.bin"), std::string("\x00\x01", 2));
  CallContext noBody;
  noBody.headers["x-path"] = "%2Ftmp%2Fx";
  EXPECT_EQ(error("write_file", Json::object(), noBody), "expected a raw body");
  EXPECT_EQ(error("write_file", Json::object(), CallContext{}), "x-path header missing");
}

TEST_F(Table, RunToolRefusesWhatIsNotTheAppsTool) {
  EXPECT_EQ(error("run_tool", {{"id", "run-1"}, {"program", "/bin/sh"}, {"args", Json::array()}}),
            "/bin/sh is not one of the app's tools");
  EXPECT_EQ(json("cancel", {{"id", "run-1"}}), false);
}

TEST_F(Table, EventsReachEverySubscriberUntilItLeaves) {
  std::vector<std::string> a, b;
  auto offA = events.subscribe([&](const std::string& n, const Json&) { a.push_back(n); });
  auto offB = events.subscribe([&](const std::string& n, const Json&) {
    b.push_back(n);
    throw std::runtime_error("a listener that fails");
  });
  events.emit("one", Json::object());
  offA();
  events.emit("two", Json::object());
  offB();
  EXPECT_EQ(a, std::vector<std::string>{"one"});
  EXPECT_EQ(b, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace kelvora::foundation
