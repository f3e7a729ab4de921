/*
 * Runs the kelvora binary's call command as a separate process and checks its exit status and both
 * output streams. Results arrive on standard output, error texts and event lines on standard
 * error. Each test points KELVORA_DATA_DIR into its own temporary folder, so runs within one test
 * share settings and files while tests stay apart.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "host/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::kelvoraBinary;
using testing::runProcess;
using testing::TempDir;

TEST(KelvoraCall, PrintsJsonResultsAndErrorTexts) {
  TempDir dir;
  std::map<std::string, std::string> env{{"KELVORA_DATA_DIR", dir / "data"}};
  auto r = runProcess({kelvoraBinary(), "call", "dirs"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  Json d = Json::parse(r.out);
  EXPECT_EQ(d["data"], dir / "data");
  EXPECT_EQ(d["tools"], dir / "data/tools");

  r = runProcess({kelvoraBinary(), "call", "read_text", "{\"path\":\"" + dir / "none" + "\"}"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\n");

  // The same missing path that read_text answers with null is an error for read_file, with status
  // 1; unusable arguments below give 2.
  r = runProcess({kelvoraBinary(), "call", "read_file", "{\"path\":\"" + dir / "none" + "\"}"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");

  r = runProcess({kelvoraBinary(), "call", "read_text", "{not json"}, env);
  EXPECT_EQ(r.status, 2);
}

TEST(KelvoraCall, DeeplyNestedJsonIsRefusedAndNeverCrashes) {
  TempDir dir;
  std::map<std::string, std::string> env{{"KELVORA_DATA_DIR", dir / "data"}};
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // nested(2) is "[[]]", so this argument holds 100000 brackets, still under the 128 KiB Linux
  // allows for one argument. The deeper nesting below goes through a file instead.
  auto r = runProcess({kelvoraBinary(), "call", "settings_update", R"({"change":{"x":)" + nested(50000) + "}}"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kelvora call: the arguments are nested deeper than 256 levels\n");
  // A settings file nested that deep is as unusable as a damaged one: the defaults stand in.
  dir.write("data/settings.json", R"({"format":"flac","x":)" + nested(300000) + "}");
  r = runProcess({kelvoraBinary(), "call", "settings_get"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // mp3 rather than the file's flac shows that the readable members are dropped along with the
  // nested one.
  EXPECT_EQ(Json::parse(r.out)["format"], "mp3");
  r = runProcess({kelvoraBinary(), "call", "settings_update", R"({"change":{"theme":"light"}})"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["theme"], "light");
}

TEST(KelvoraCall, RawBytesInAndOut) {
  TempDir dir;
  std::map<std::string, std::string> env{{"KELVORA_DATA_DIR", dir / "data"}};
  // The length is given because a plain C string would end at the leading zero byte: three raw
  // bytes and the seven of " binary" make 10.
  std::string bytes("\x00\xff\x01 binary", 10);
  // The header value is percent-encoded, so %2F and %20 become the slash and space of "/out
  // x.bin", the path read back below.
  auto w = runProcess({kelvoraBinary(), "call", "write_file", "--header", "x-path=" + dir.path() + "%2Fout%20x.bin",
                       "--body", "-"},
                      env, bytes);
  ASSERT_EQ(w.status, 0) << w.err;
  auto r = runProcess({kelvoraBinary(), "call", "read_file", "{\"path\":\"" + dir / "out x.bin" + "\"}"}, env);
  EXPECT_EQ(r.out, bytes);
}

TEST(KelvoraCall, RunToolStreamsLineEventsOnStandardError) {
  TempDir dir;
  std::string tool = dir.write("data/tools/hello", "#!/bin/sh\necho one\necho two >&2\nexit 4\n");
  ::chmod(tool.c_str(), 0755);
  auto r = runProcess({kelvoraBinary(), "call", "run_tool",
                       Json{{"id", "run-1"}, {"program", tool}, {"args", Json::array()}}.dump()},
                      {{"KELVORA_DATA_DIR", dir / "data"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The tool's exit code 4 is part of the result, while the call itself ends with 0. Standard
  // output of the tool is not in the result; "one" shows up as an event.
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"code":4,"stderr":"two\n","killed":false})"));
  std::vector<Json> events;
  size_t start = 0;
  // Each newline-ended line must parse as JSON on its own. The order of the two events is not
  // checked, since they come from separate streams.
  for (size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1)
    events.push_back(Json::parse(r.err.substr(start, nl - start)));
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e["event"], "run-line");
}

TEST(KelvoraCall, DownloadReportsProgressAndTheByteCount) {
  fakes::FakeServer server;
  server.serveBytes("/asset", fakes::randomBytes(100000));
  TempDir dir;
  // KELVORA_HOST_MAP maps example.org to the fake server's base, so the download gets the bytes
  // served above.
  auto r = runProcess({kelvoraBinary(), "call", "download",
                       Json{{"id", "dl-1"}, {"url", "https://example.org/asset"}, {"dest", dir / "a.bin"}}.dump()},
                      {{"KELVORA_DATA_DIR", dir / "data"},
                       {"KELVORA_HOST_MAP", Json{{"example.org", server.base()}}.dump()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "100000\n");
  // The search starts before the final newline and finds the one ahead of the last line: in
  // "a\nb\n" it finds index 1 and yields "b\n". With a single line, npos + 1 wraps to 0 and the
  // whole text is taken.
  auto last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_EQ(Json::parse(last)["payload"], Json::parse(R"({"id":"dl-1","received":100000,"total":100000})"));
}

}  // namespace
}  // namespace kelvora
