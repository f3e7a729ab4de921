#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "engine/installer.h"
#include "engine/runner.h"
#include "support/temp_dir.h"

namespace kelvora::engine {
namespace {

struct ClassCase {
  std::string stderrText;
  std::string failureClass;
  std::string message;
};

class ClassifyFailureTable : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyFailureTable, GivesClassAndMessage) {
  DownloadError e = classifyFailure(GetParam().stderrText);
  EXPECT_EQ(e.failureClass, GetParam().failureClass);
  EXPECT_EQ(std::string(e.what()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyFailureTable,
    ::testing::Values(
        // The age text also asks to "sign in to confirm": the age rule comes first.
        ClassCase{"ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate for some users.\n",
                  "age_restricted", "This video is age-restricted."},
        ClassCase{"ERROR: [youtube] x: Sign in to confirm you\u2019re not a bot. Use --cookies\n", "bot_block",
                  std::string(BOT_CHECK_MESSAGE)},
        ClassCase{"ERROR: [youtube] x: Video unavailable. The uploader has not made this video available in your country\n",
                  "region_blocked", "This recording is not available in your country."},
        ClassCase{"ERROR: unable to download video data: HTTP Error 403: Forbidden\nERROR: VIDEO UNAVAILABLE\n",
                  "unavailable", "The source video is no longer available."},
        ClassCase{"ERROR: [youtube] x: Private video. Sign in if you've been granted access\n", "unavailable",
                  "The source video is no longer available."},
        ClassCase{"ERROR: unable to download video data: HTTP Error 403: Forbidden\n", "download_refused",
                  "YouTube refused the download."},
        ClassCase{"ERROR: HTTP Error 429: Too Many Requests\n", "rate_limited", "YouTube is rate limiting this connection."},
        ClassCase{"ERROR: [download] Got error: The read operation timed out\n", "network", "The connection dropped."},
        ClassCase{"ERROR: <urlopen error [Errno -3] Temporary failure in name resolution>\n", "network",
                  "The connection dropped."},
        // An offline machine, as the engine reports it.
        ClassCase{"ERROR: [youtube] x: Unable to download API page: <urlopen error [Errno -2] Name or service not "
                  "known> (caused by TransportError('<urlopen error [Errno -2] Name or service not known>'))\n",
                  "network", "The connection dropped."},
        ClassCase{"ERROR: [youtube] x: Unable to download webpage: <urlopen error [Errno 111] Connection refused>\n",
                  "network", "The connection dropped."},
        ClassCase{"ERROR: unable to download video data: <urlopen error [Errno 101] Network is unreachable>\n",
                  "network", "The connection dropped."},
        ClassCase{"ERROR: unable to download video data: <urlopen error [Errno 113] No route to host>\n", "network",
                  "The connection dropped."},
        ClassCase{"WARNING: something\nERROR: first\nERROR: second one\n", "unknown", "Download failed: second one"},
        ClassCase{"Traceback (most recent call last):\nKeyError: 'formats'\n", "unknown", "Download failed."},
        ClassCase{"", "unknown", "Download failed."},
        // Only lines that begin with ERROR count; "ERROR:" and the white space after it go.
        ClassCase{"  ERROR: indented\nERROR:\t tabbed detail\n", "unknown", "Download failed: tabbed detail"}));

// The rules in the order in which they are tried, each with a text that only it matches.
struct Rule {
  const char* text;
  const char* failureClass;
};
constexpr Rule kRules[] = {
    {"This video is age-restricted", "age_restricted"},
    {"confirm you are not a bot", "bot_block"},
    {"not made this video available in your country", "region_blocked"},
    {"Video unavailable", "unavailable"},
    {"HTTP Error 403: Forbidden", "download_refused"},
    {"HTTP Error 429: Too Many Requests", "rate_limited"},
    {"The read operation timed out", "network"},
};

TEST(ClassifyFailure, EachSampleMatchesItsOwnRuleOnly) {
  for (const Rule& r : kRules)
    EXPECT_EQ(classifyFailure(std::string("ERROR: ") + r.text + "\n").failureClass, r.failureClass) << r.text;
}

// One line that matches two rules, for every pair: the earlier rule wins, wherever its text
// stands in the line.
TEST(ClassifyFailure, EarlierRuleWinsForEveryPair) {
  constexpr size_t n = std::size(kRules);
  for (size_t first = 0; first < n; ++first) {
    for (size_t later = first + 1; later < n; ++later) {
      for (const std::string& line : {std::string("ERROR: ") + kRules[later].text + "; " + kRules[first].text + "\n",
                                      std::string("ERROR: ") + kRules[first].text + "; " + kRules[later].text + "\n"})
        EXPECT_EQ(classifyFailure(line).failureClass, kRules[first].failureClass) << line;
    }
  }
}

TEST(ClassifyFailure, DetailIsCutTo180Characters) {
  std::string detail(300, 'x');
  DownloadError e = classifyFailure("ERROR: " + detail + "\n");
  EXPECT_EQ(std::string(e.what()), "Download failed: " + std::string(180, 'x'));
  // Characters, not bytes: a multi-byte character is never split.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "\u00e9";
  EXPECT_EQ(std::string(classifyFailure("ERROR: " + wide).what()), "Download failed: " + expected);
}

TEST(ClassifyFailure, RetriedClasses) {
  for (const char* c : {"download_refused", "rate_limited", "network", "unknown", "missing_file", "decode"})
    EXPECT_TRUE(isRetried(c)) << c;
  for (const char* c : {"age_restricted", "bot_block", "region_blocked", "unavailable", "cancelled", "no_match",
                        "search_failed"})
    EXPECT_FALSE(isRetried(c)) << c;
}

struct ProgressCase {
  std::string line;
  bool marker;
  double percent;
  std::optional<std::string> speed;
};

class ProgressLineTable : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLineTable, ReadsPaddedMarkers) {
  auto m = parseProgressLine(GetParam().line);
  ASSERT_EQ(m.has_value(), GetParam().marker) << GetParam().line;
  if (!m) return;
  EXPECT_DOUBLE_EQ(m->percent, GetParam().percent);
  EXPECT_EQ(m->speed, GetParam().speed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressLineTable,
    ::testing::Values(ProgressCase{"KELVORA   0.0%  Unknown B/s", true, 0.0, std::nullopt},
                      ProgressCase{"KELVORA  57.7%  387.83MiB/s", true, 57.7, "387.83MiB/s"},
                      ProgressCase{"KELVORA   0.1%    6.38MiB/s", true, 0.1, "6.38MiB/s"},
                      ProgressCase{"KELVORA 100.0% 300.65MiB/s", true, 100.0, "300.65MiB/s"},
                      ProgressCase{"KELVORA  100.0% 2.10MiB/s", true, 100.0, "2.10MiB/s"},
                      ProgressCase{"KELVORA 12.5% NA", true, 12.5, std::nullopt},
                      ProgressCase{"  KELVORA\t12.5%\tNA  ", true, 12.5, std::nullopt},
                      ProgressCase{"KELVORA    N/A%          NA", false, 0, std::nullopt},
                      ProgressCase{"KELVORA 12.5%", false, 0, std::nullopt},
                      ProgressCase{"KELVORA 12.5 NA", false, 0, std::nullopt},
                      ProgressCase{"KELVORA -1.0% NA", false, 0, std::nullopt},
                      ProgressCase{"KELVORAFILE /tmp/x", false, 0, std::nullopt},
                      ProgressCase{"[download] 12.5% of 3.00MiB", false, 0, std::nullopt}));

TEST(FileLine, TakesThePathTrimmed) {
  EXPECT_EQ(parseFileLine("KELVORAFILE /w/source.m4a  \t"), "/w/source.m4a");
  EXPECT_EQ(parseFileLine("KELVORAFILE /w/with space/source.webm"), "/w/with space/source.webm");
  EXPECT_EQ(parseFileLine(" KELVORAFILE /w/x"), std::nullopt);  // untrimmed: must begin the line
  EXPECT_EQ(parseFileLine("KELVORAFILE"), std::nullopt);
}

TEST(EngineArguments, ExactOrder) {
  auto args = engineArguments("https://www.youtube.com/watch?v=abc", "/work/item", AUDIO_FORMAT_SELECTOR,
                              std::string("quickjs:/res/qjs"));
  std::vector<std::string> expected = {"--no-playlist",
                                       "--no-warnings",
                                       "--newline",
                                       "--progress",
                                       "--color",
                                       "never",
                                       "--progress-template",
                                       "download:KELVORA %(progress._percent_str)s %(progress._speed_str)s",
                                       "-f",
                                       "bestaudio[ext=m4a]/bestaudio[acodec=opus]/bestaudio",
                                       "-o",
                                       "/work/item/source.%(ext)s",
                                       "--no-mtime",
                                       "--retries",
                                       "3",
                                       "--fragment-retries",
                                       "3",
                                       "--socket-timeout",
                                       "20",
                                       "--throttled-rate",
                                       "100K",
                                       "--no-js-runtimes",
                                       "--js-runtimes",
                                       "quickjs:/res/qjs",
                                       "--print",
                                       "after_move:KELVORAFILE %(filepath)s",
                                       "--no-simulate",
                                       "--",
                                       "https://www.youtube.com/watch?v=abc"};
  EXPECT_EQ(args, expected);
  // The work directory is taken literally: its "%" are doubled for the engine's template.
  auto odd = engineArguments("u", "/tmp/a%(id)s/100%", "bestaudio", std::nullopt);
  EXPECT_EQ(odd[11], "/tmp/a%%(id)s/100%%/source.%(ext)s");
  auto bare = engineArguments("u", "/w", "bestaudio", std::nullopt);
  EXPECT_EQ(bare.size(), expected.size() - 2);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "--js-runtimes"), 0);
  EXPECT_EQ(bare[21], "--no-js-runtimes");
  EXPECT_EQ(bare[22], "--print");
}

// A "link" that looks like an option is still the link: it comes after "--", which ends the
// engine's options.
TEST(EngineArguments, TheLinkComesLastAfterTheEndOfTheOptions) {
  for (const std::string link : {"--exec=touch /tmp/owned", "-o/etc/x", "https://www.youtube.com/watch?v=abc"}) {
    auto args = engineArguments(link, "/w", "bestaudio", std::nullopt);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--") << link;
    EXPECT_EQ(args.back(), link);
    EXPECT_EQ(std::count(args.begin(), args.end(), link), 1) << link;
  }
  EXPECT_TRUE(isWebAddress("https://www.youtube.com/watch?v=abc"));
  EXPECT_TRUE(isWebAddress("http://127.0.0.1:8000/watch"));
  for (const char* bad : {"--exec=x", "-ohttps://x", "ftp://x", "file:///etc/passwd", "ytsearch:song", "", "HTTPS:x"})
    EXPECT_FALSE(isWebAddress(bad)) << bad;
}

// The cookie browser is an argument; the proxy, whose address may hold a password, goes only
// through the environment, where other users of the machine cannot read it.
TEST(EngineArguments, CookieBrowserComesBeforeThePrintPairAndTheProxyThroughTheEnvironment) {
  NetworkOptions net{std::string("firefox"), std::string("socks5://user:p%40ss@127.0.0.1:1080")};
  auto args = engineArguments("u", "/w", "bestaudio", std::string("node:/bin/node"), net);
  auto at = std::find(args.begin(), args.end(), "--js-runtimes");
  ASSERT_NE(at, args.end());
  std::vector<std::string> tail(at, args.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"--js-runtimes", "node:/bin/node", "--cookies-from-browser", "firefox", "--print",
                                      "after_move:KELVORAFILE %(filepath)s", "--no-simulate", "--", "u"}));
  for (const auto& a : args) EXPECT_EQ(a.find("p%40ss"), std::string::npos) << a;
  const std::string proxy = "socks5://user:p%40ss@127.0.0.1:1080";
  EXPECT_EQ(engineEnvironment(net), (host::EnvironmentChanges{{"http_proxy", proxy},
                                                              {"https_proxy", proxy},
                                                              {"all_proxy", proxy},
                                                              {"no_proxy", std::nullopt},
                                                              {"NO_PROXY", std::nullopt}}));
  EXPECT_TRUE(engineEnvironment({}).empty());
}

TEST(EngineArguments, ValuesThatAreNotWellFormedAreNeverPassed) {
  // A hand-edited settings file: nothing of these may reach the engine, least of all as options.
  for (NetworkOptions net : {NetworkOptions{std::string("--exec"), std::string("--exec=rm")},
                             NetworkOptions{std::string("safari"), std::string("ftp://h:21")},
                             NetworkOptions{std::string(""), std::string("http://h:1 --exec x")}}) {
    auto args = engineArguments("u", "/w", "bestaudio", std::nullopt, net);
    EXPECT_EQ(args, engineArguments("u", "/w", "bestaudio", std::nullopt)) << *net.proxy;
    EXPECT_TRUE(engineEnvironment(net).empty()) << *net.proxy;
  }
  Json settings = {{"cookiesFromBrowser", "vivaldi"}, {"proxy", "http://proxy.lan:3128"}};
  NetworkOptions read = networkOptions(settings);
  EXPECT_EQ(read.cookiesFromBrowser, "vivaldi");
  EXPECT_EQ(read.proxy, "http://proxy.lan:3128");
  NetworkOptions none = networkOptions(Json{{"cookiesFromBrowser", nullptr}, {"proxy", 7}});
  EXPECT_FALSE(none.cookiesFromBrowser);
  EXPECT_FALSE(none.proxy);
}

TEST(JsRuntime, BundledInterpreterFirstThenASupportedOneOnPathThenTheInstalled) {
  kelvora::testing::TempDir tmp;
  auto script = [&](const std::string& path, const std::string& text) {
    std::string file = tmp.write(path, "#!/bin/sh\n" + text);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  };
  std::string qjs = script("res/qjs", "echo 'QuickJS version 2024-01-13'\nexit 1\n");
  std::string deno = script("bin/deno", "echo 'deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)'\n");
  std::string installed = script("tools/qjs", "echo 'QuickJS-ng version 0.10.1'\n");
  tmp.write("bin/node", "not executable");
  kelvora::testing::ScopedEnv path("PATH", tmp / "empty" + ":" + tmp / "bin");
  EnginePaths paths{tmp / "tools/yt-dlp", tmp / "tools/yt-dlp.json", qjs, installed, tmp / "tools/qjs.json"};
  EXPECT_EQ(jsRuntimeArgument(paths), "quickjs:" + qjs);
  EXPECT_EQ(findRuntime({paths.qjs, paths.runtime}), (ScriptRuntime{"quickjs", qjs, "2024-01-13"}));
  paths.qjs = tmp / "res/missing";
  EXPECT_EQ(jsRuntimeArgument(paths), "deno:" + deno);
  kelvora::testing::ScopedEnv none("PATH", tmp / "empty");
  EXPECT_EQ(jsRuntimeArgument(paths), "quickjs:" + installed);
  EXPECT_EQ(findRuntime({paths.qjs, paths.runtime}), (ScriptRuntime{"quickjs-ng", installed, "0.10.1"}));
  paths.runtime = tmp / "tools/missing";
  EXPECT_EQ(jsRuntimeArgument(paths), std::nullopt);
}

TEST(JsRuntime, VersionAnswersAndTheLowestSupportedVersions) {
  struct Case {
    const char* program;
    const char* output;
    const char* kind;  ///< none: not this program's answer
    const char* version;
    bool supported;
  };
  const Case cases[] = {
      {"qjs", "QuickJS-ng version 0.10.1\nusage: qjs [options] [file [args]]\n", "quickjs-ng", "0.10.1", true},
      {"qjs", "QuickJS-ng version 0.5.0\n", "quickjs-ng", "0.5.0", true},  // any QuickJS-ng
      {"qjs", "QuickJS version 2023-12-09\nusage: qjs [options]\n", "quickjs", "2023-12-09", true},
      {"qjs", "QuickJS version 2025-04-26\n", "quickjs", "2025-04-26", true},
      {"qjs", "QuickJS version 2021-03-27\n", "quickjs", "2021-03-27", false},
      {"qjs", "QuickJS version 2023-12-08\n", "quickjs", "2023-12-08", false},
      {"qjs", "usage: qjs [options]\n", nullptr, nullptr, false},
      {"node", "v18.19.0\n", "node", "18.19.0", false},
      {"node", "v20.0.0\n", "node", "20.0.0", true},
      {"node", "v22.11.0\n", "node", "22.11.0", true},
      {"node", "Welcome to Node.js\n", nullptr, nullptr, false},
      {"deno", "deno 1.46.3 (stable, release, x86_64-unknown-linux-gnu)\nv8 12.9\n", "deno", "1.46.3", false},
      {"deno", "deno 2.0.0 (stable, release, x86_64-unknown-linux-gnu)\n", "deno", "2.0.0", true},
      {"bun", "1.0.30\n", "bun", "1.0.30", false},
      {"bun", "1.1.38\n", "bun", "1.1.38", true},
      {"node", "", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.output);
    auto r = readVersionAnswer(c.program, c.output, "/bin/x");
    if (!c.kind) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(isSupported(r->kind, r->version), c.supported);
    EXPECT_EQ(jsRuntimesValue(*r), std::string(r->kind == "quickjs-ng" ? "quickjs" : r->kind) + ":/bin/x");
  }
}

TEST(RuntimeRelease, ReadsTheAssetOfThisSystemWithItsDigest) {
  auto asset = [](Json extra) {
    Json a{
        {"name", "qjs-linux-x86_64"},
        {"size", 1200000},
        {"browser_download_url", "https://github.com/quickjs-ng/quickjs/releases/download/v0.10.1/qjs-linux-x86_64"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return Json{{"tag_name", "v0.10.1"}, {"assets", Json::array({Json{{"name", "qjs-darwin"}}, a})}};
  };
  const std::string hex = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  RuntimeRelease r = readRuntimeRelease(asset({{"digest", "sha256:" + hex}}), "qjs-linux-x86_64");
  EXPECT_EQ(r.tag, "v0.10.1");
  EXPECT_EQ(r.size, 1200000u);
  EXPECT_EQ(r.sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.url, "https://github.com/quickjs-ng/quickjs/releases/download/v0.10.1/qjs-linux-x86_64");
  struct Bad {
    Json list;
    const char* message;
  };
  const Bad bad[] = {
      {asset(Json::object()), "No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1"},
      {asset({{"digest", nullptr}}), "No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1"},
      {asset({{"digest", "sha512:" + hex}}), "No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1"},
      {asset({{"digest", "sha256:" + hex.substr(1)}}), "No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1"},
      {asset({{"digest", "sha256:" + hex}, {"browser_download_url", "http://example.org/qjs"}}),
       "No download address for qjs-linux-x86_64 in QuickJS-ng v0.10.1"},
      {asset({{"digest", "sha256:" + hex}, {"size", 1ull << 40}}),
       "qjs-linux-x86_64 in QuickJS-ng v0.10.1 is larger than 64 MB"},
      {asset({{"digest", "sha256:" + hex}, {"name", "qjs-linux-x86"}}), "QuickJS-ng v0.10.1 has no qjs-linux-x86_64"},
      {Json{{"assets", Json::array()}}, "QuickJS-ng\u2019s release list names no release"},
      {Json::array(), "QuickJS-ng\u2019s release list names no release"},
  };
  for (const Bad& b : bad) {
    try {
      readRuntimeRelease(b.list, "qjs-linux-x86_64");
      ADD_FAILURE() << b.list.dump() << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), b.message) << b.list.dump();
    }
  }
  EXPECT_EQ(runtimeAssetName(), "qjs-linux-x86_64");
}

TEST(Checksums, FindsTheAssetLine) {
  const std::string sums =
      "aaa  yt-dlp\n"
      "bbb  yt-dlp.exe\r\n"
      "  ccc \t  yt-dlp_linux   \r\n"
      "ddd  yt-dlp_linux\n";
  EXPECT_EQ(checksumFor(sums, "yt-dlp_linux"), "ccc");
  EXPECT_EQ(checksumFor(sums, "yt-dlp.exe"), "bbb");
  EXPECT_EQ(checksumFor(sums, "yt-dlp_macos"), std::nullopt);
  EXPECT_EQ(checksumFor("", "yt-dlp_linux"), std::nullopt);
  EXPECT_EQ(checksumFor("yt-dlp_linux\n", "yt-dlp_linux"), std::nullopt);
}

TEST(EnginePathsTest, FromTheDirectoryRecord) {
  host::DirectoryRecord d;
  d.tools = "/data/tools";
  d.resources = "/app/resources";
  EnginePaths p = enginePaths(d);
  EXPECT_EQ(p.ytdlp, "/data/tools/yt-dlp");
  EXPECT_EQ(p.record, "/data/tools/yt-dlp.json");
  EXPECT_EQ(p.qjs, "/app/resources/qjs");
  EXPECT_EQ(p.runtime, "/data/tools/qjs");
  EXPECT_EQ(p.runtimeRecord, "/data/tools/qjs.json");
  EXPECT_EQ(assetName(), "yt-dlp_linux");
}

TEST(EngineRecordJson, WrittenWithoutWhitespace) {
  EXPECT_EQ(Json(EngineRecord{"2026.10.21", 1760000000000}).dump(),
            R"({"version":"2026.10.21","checkedAt":1760000000000})");
  EXPECT_THROW(Json::parse(R"({"version":1,"checkedAt":2})").get<EngineRecord>(), std::invalid_argument);
  EXPECT_THROW(Json::parse(R"([])").get<EngineRecord>(), std::invalid_argument);
  // A time no clock can hold is no record.
  for (const char* at : {"18446744073709551615", "1e300", "-1e300"})
    EXPECT_THROW(Json::parse(std::string(R"({"version":"1","checkedAt":)") + at + "}").get<EngineRecord>(),
                 std::invalid_argument)
        << at;
  EXPECT_EQ(Json::parse(R"({"version":"1","checkedAt":1760000000000.0})").get<EngineRecord>().checkedAt, 1760000000000);
}

}  // namespace
}  // namespace kelvora::engine
