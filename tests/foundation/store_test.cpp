#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/json_store.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/files.h"
#include "support/temp_dir.h"

namespace kelvora::foundation {
namespace {

using ms = std::chrono::milliseconds;
using testing::ScopedEnv;
using testing::TempDir;

Json fileJson(const std::string& path) { return Json::parse(*host::readText(path)); }

// `depth` arrays, one inside the other.
std::string nestedText(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Json nestedValue(size_t depth) {
  Json root = Json::array();
  Json* inner = &root;
  for (size_t i = 1; i < depth; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  return root;
}

TEST(BoundedJson, DepthCountsOnlyArraysAndObjectsOutsideStrings) {
  struct Case {
    const char* text;
    size_t depth;
  } cases[] = {{"1", 0},
               {"[]", 1},
               {R"({"a":[{"b":[]}]})", 4},
               {R"(["[[[[", "\"[[", {}])", 2},
               {R"([1],[2],[[3]])", 2},
               {"]]]][", 1}};
  for (const auto& c : cases) EXPECT_EQ(jsonTextDepth(c.text), c.depth) << c.text;
  EXPECT_EQ(jsonValueDepth(Json::parse(R"({"a":[{"b":[]}],"c":1})")), 4u);
  EXPECT_EQ(jsonValueDepth(Json(3)), 0u);
  EXPECT_EQ(jsonValueDepth(nestedValue(kMaxJsonDepth)), kMaxJsonDepth);
  EXPECT_EQ(jsonValueDepth(nestedValue(5000)), kMaxJsonDepth + 1);  // stops counting
}

TEST(BoundedJson, TextNestedTooDeepIsMalformed) {
  EXPECT_EQ(jsonValueDepth(parseJsonBounded(nestedText(kMaxJsonDepth))), kMaxJsonDepth);
  EXPECT_THROW(parseJsonBounded(nestedText(kMaxJsonDepth + 1)), Json::parse_error);
  EXPECT_THROW(parseJsonBounded(nestedText(300000)), Json::parse_error);
  EXPECT_TRUE(parseJsonBounded(nestedText(300000), /*allowExceptions=*/false).is_discarded());
  EXPECT_TRUE(parseJsonBounded("{broken", /*allowExceptions=*/false).is_discarded());
  EXPECT_EQ(parseJsonBounded(R"({"a":"[[["})")["a"], "[[[");
}

TEST(JsonStore, LoadLaysTheFileOverTheDefaultsShallowly) {
  TempDir dir;
  ManualScheduler clock;
  JsonStore store("s.json", dir.path(), clock);
  Json defaults = {{"a", 1}, {"nested", {{"x", 1}, {"y", 2}}}};
  EXPECT_EQ(store.load(defaults), defaults);
  dir.write("s.json", R"({"nested":{"x":5},"extra":true})");
  Json loaded = store.load(defaults);
  EXPECT_EQ(loaded["a"], 1);
  EXPECT_EQ(loaded["nested"], Json({{"x", 5}}));
  EXPECT_EQ(loaded["extra"], true);
  for (const char* bad : {"", "{broken", "[1,2]", "null"}) {
    dir.write("s.json", bad);
    EXPECT_EQ(store.load(defaults), defaults) << bad;
  }
}

TEST(JsonStore, SavesAreCoalescedFromTheFirstChange) {
  TempDir dir;
  ManualScheduler clock;
  JsonStore store("queue.json", dir.path(), clock);
  store.save(Json{{"v", 1}});
  clock.advance(ms(50));
  store.save(Json{{"v", 2}});
  clock.advance(ms(50));
  store.save(Json{{"v", 3}});
  clock.advance(ms(499));
  EXPECT_FALSE(host::exists(store.path()));
  clock.advance(ms(1));
  EXPECT_EQ(host::readText(store.path()), R"({"v":3})");
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(JsonStore, TheLatestValueWinsWhenWritesOverlap) {
  TempDir dir;
  ManualScheduler clock;
  JsonStore store("settings.json", dir.path(), clock);
  std::vector<std::thread> writers;
  for (int i = 1; i <= 50; ++i) {
    store.save(Json{{"v", i}}, ms(0));
    writers.emplace_back([&] { store.flush(); });
  }
  for (auto& t : writers) t.join();
  store.flush();
  EXPECT_EQ(fileJson(store.path())["v"], 50);
}

TEST(JsonStore, DestroyingTheStoreWaitsForATimedWriteUnderWay) {
  TempDir dir;
  ThreadScheduler scheduler;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto store = std::make_unique<JsonStore>("queue.json", dir.path(), scheduler);
  store->saveLazy(
      [&] {
        started.set_value();
        std::this_thread::sleep_for(ms(200));
        finished = true;
        return Json{{"v", 1}};
      },
      ms(0));
  started.get_future().wait();
  store.reset();
  EXPECT_TRUE(finished) << "the store went away under its own write";
  EXPECT_EQ(fileJson(dir / "queue.json")["v"], 1);
}

TEST(JsonStore, AFailedWriteIsKeptAsTheLastError) {
  TempDir dir;
  dir.write("blocker", "file");
  ManualScheduler clock;
  JsonStore store("s.json", dir / "blocker", clock);
  store.save(Json{{"v", 1}}, ms(0));
  clock.runDue();
  EXPECT_TRUE(store.lastError().has_value());
}

struct SettingsFixture : ::testing::Test {
  TempDir dir;
  ManualScheduler clock;
  std::string data() { return dir / "data"; }
};

TEST_F(SettingsFixture, DefaultsPutDownloadsUnderTheMusicFolder) {
  ::unsetenv("KELVORA_DOWNLOAD_DIR");
  Settings s(data(), std::string("/home/u/Music"), clock);
  Json r = s.load();
  EXPECT_EQ(r["downloadDir"], "/home/u/Music/Kelvora");
  EXPECT_EQ(r["lyrics"], true);
  EXPECT_EQ(r["concurrency"], 3);
  EXPECT_EQ(r["theme"], "dark");
  EXPECT_EQ(r["sidebar"], true);
  EXPECT_EQ(r["format"], "mp3");
  Settings noMusic(data(), std::nullopt, clock);
  EXPECT_EQ(noMusic.load()["downloadDir"], data() + "/Kelvora");
}

TEST_F(SettingsFixture, StoredMembersSurviveIncludingUnknownOnes) {
  ::unsetenv("KELVORA_DOWNLOAD_DIR");
  dir.write("data/settings.json", R"({"format":"flac","future":{"x":1}})");
  Settings s(data(), std::string("/m"), clock);
  EXPECT_EQ(s.load()["format"], "flac");
  EXPECT_EQ(s.load()["concurrency"], 3);
  s.update({{"theme", "light"}});
  clock.runDue();
  Json onDisk = fileJson(data() + "/settings.json");
  EXPECT_EQ(onDisk["future"], Json({{"x", 1}}));
  EXPECT_EQ(onDisk["theme"], "light");
  EXPECT_EQ(onDisk["format"], "flac");
}

TEST_F(SettingsFixture, AStoreNestedTooDeepCountsAsMalformed) {
  ::unsetenv("KELVORA_DOWNLOAD_DIR");
  dir.write("data/settings.json", R"({"format":"flac","future":)" + nestedText(300000) + "}");
  Settings s(data(), std::string("/m"), clock);
  EXPECT_EQ(s.load(), Settings::defaults(data(), std::string("/m")));
  EXPECT_EQ(s.update({{"theme", "light"}})["format"], "mp3");
  clock.runDue();
  EXPECT_EQ(fileJson(data() + "/settings.json")["theme"], "light");
}

TEST_F(SettingsFixture, AChangeNestedTooDeepIsRefusedWithoutCopyingIt) {
  Settings s(data(), std::string("/m"), clock);
  Json change = Json::object();
  change["x"] = nestedValue(100000);
  EXPECT_THROW(s.update(change), std::invalid_argument);
  EXPECT_FALSE(s.load().contains("x"));
  Json fine = Json::object();
  fine["x"] = nestedValue(kMaxJsonDepth - 1);
  EXPECT_EQ(jsonValueDepth(s.update(fine)["x"]), kMaxJsonDepth - 1);
}

TEST_F(SettingsFixture, ConcurrencyIsRoundedAndClamped) {
  Settings s(data(), std::string("/m"), clock);
  struct Case {
    Json in;
    int out;
  } cases[] = {{0, 1}, {12, 8}, {2.6, 3}, {2.5, 3}, {-4, 1}, {1e300, 8}};
  for (const auto& c : cases) EXPECT_EQ(s.update({{"concurrency", c.in}})["concurrency"], c.out) << c.in.dump();
  // A value that is no number is refused (see EveryMemberOfTheTableRefusesWrongValues).
  EXPECT_THROW(s.update({{"concurrency", "many"}}), SettingRefused);
  EXPECT_EQ(s.load()["concurrency"], 8);
}

TEST_F(SettingsFixture, LoudnessTagsAreOffUnlessSetToTrue) {
  Settings s(data(), std::string("/m"), clock);
  EXPECT_EQ(s.load()["replayGain"], false);
  EXPECT_FALSE(Settings::replayGain(s.load()));
  struct Case {
    Json in;
    bool out;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) EXPECT_EQ(Settings::replayGain(s.update({{"replayGain", c.in}})), c.out) << c.in.dump();
  EXPECT_FALSE(Settings::replayGain(Json::object()));
  // A stored value that is not true (a hand-edited file) reads as off.
  for (Json stored : {Json("yes"), Json(1), Json(nullptr)})
    EXPECT_FALSE(Settings::replayGain({{"replayGain", stored}}));
}

TEST_F(SettingsFixture, CookieBrowserTakesOnlyTheKnownBrowsers) {
  Settings s(data(), std::string("/m"), clock);
  EXPECT_EQ(s.load()["cookiesFromBrowser"], nullptr);
  for (const char* name : {"firefox", "chromium", "chrome", "brave", "edge", "opera", "vivaldi"}) {
    EXPECT_EQ(s.update({{"cookiesFromBrowser", name}})["cookiesFromBrowser"], name);
    EXPECT_EQ(Settings::cookiesFromBrowser(s.load()), name);
  }
  for (Json bad : {Json("safari"), Json("Firefox"), Json("--exec"), Json("firefox:profile"), Json(3), Json(true),
                   Json::array({"firefox"})}) {
    try {
      s.update({{"cookiesFromBrowser", bad}});
      ADD_FAILURE() << bad.dump() << " was taken";
    } catch (const SettingRefused& e) {
      EXPECT_EQ(e.member, "cookiesFromBrowser");
      EXPECT_EQ(e.textKey, "settingCookiesRefused");
    }
    EXPECT_EQ(s.load()["cookiesFromBrowser"], "vivaldi") << bad.dump();
  }
  EXPECT_EQ(s.update({{"cookiesFromBrowser", ""}})["cookiesFromBrowser"], nullptr);
  s.update({{"cookiesFromBrowser", "brave"}});
  EXPECT_EQ(s.update({{"cookiesFromBrowser", nullptr}})["cookiesFromBrowser"], nullptr);
  EXPECT_FALSE(Settings::cookiesFromBrowser(s.load()));
}

TEST_F(SettingsFixture, EveryMemberOfTheTableRefusesWrongValues) {
  ::unsetenv("KELVORA_DOWNLOAD_DIR");
  struct Case {
    const char* member;
    Json value;
    const char* textKey;  ///< none: taken
  };
  const Case cases[] = {
      {"format", "ogg", "settingFormatRefused"},
      {"format", "MP3", "settingFormatRefused"},
      {"format", 3, "settingFormatRefused"},
      {"format", nullptr, "settingFormatRefused"},
      {"format", "flac", nullptr},
      {"theme", "blue", "settingThemeRefused"},
      {"theme", true, "settingThemeRefused"},
      {"theme", "system", nullptr},
      {"lyrics", "yes", "settingSwitchRefused"},
      {"lyrics", 1, "settingSwitchRefused"},
      {"lyrics", false, nullptr},
      {"sidebar", "no", "settingSwitchRefused"},
      {"playlistFile", nullptr, "settingSwitchRefused"},
      {"replayGain", Json::array(), "settingSwitchRefused"},
      {"concurrency", "many", "settingConcurrencyRefused"},
      {"concurrency", nullptr, "settingConcurrencyRefused"},
      {"concurrency", Json::object(), "settingConcurrencyRefused"},
      {"concurrency", 5, nullptr},
      {"downloadDir", 7, "settingFolderRefused"},
      {"downloadDir", "", "settingFolderRefused"},
      {"downloadDir", "Music/Kelvora", "settingFolderRefused"},
      {"downloadDir", "/home/me/Musique", nullptr},
      {"cookiesFromBrowser", "safari", "settingCookiesRefused"},
      {"proxy", "--exec=true", "settingProxyRefused"},
      {"future", "anything", nullptr},  // members the table does not name are kept as given
  };
  Settings s(data(), std::string("/m"), clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
    const Json before = s.load();
    // A refused member refuses the whole change: the other member does not land either.
    Json change{{c.member, c.value}, {"concurrency", 2}};
    if (std::string_view(c.member) == "concurrency") change = Json{{c.member, c.value}, {"format", "wav"}};
    if (!c.textKey) {
      EXPECT_EQ(s.update(change)[c.member], c.value);
      continue;
    }
    try {
      s.update(change);
      ADD_FAILURE() << "taken";
    } catch (const SettingRefused& e) {
      EXPECT_EQ(e.member, c.member);
      EXPECT_EQ(e.textKey, c.textKey);
    }
    EXPECT_EQ(s.load(), before);
  }
}

TEST_F(SettingsFixture, ProxyTakesOnlyWellFormedAddresses) {
  struct Case {
    const char* address;
    bool taken;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://proxy.example.org", true},
      {"socks4://10.0.0.1:1080/", true},
      {"socks5://user:pa%40ss@proxy-1.lan:1080", true},
      {"socks5://[::1]:9050", true},
      {"http://user@host", true},
      {"ftp://host:21", false},
      {"socks5h://host:1080", false},
      {"host:8080", false},
      {"--exec=rm", false},
      {"http://", false},
      {"http://host:0", false},
      {"http://host:65536", false},
      {"http://host:80x", false},
      {"http://host name:80", false},
      {"http://host:80 --exec x", false},
      {"http://host:80\n--exec", false},
      {"http://-host:80", false},
      {"http://host/path", false},
      {"http://:pw@host", false},
      {"http://[::1", false},
      {"HTTP://host", false},
  };
  Settings s(data(), std::string("/m"), clock);
  EXPECT_EQ(s.load()["proxy"], nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(Settings::isProxyAddress(c.address), c.taken) << c.address;
    if (c.taken) {
      EXPECT_EQ(s.update({{"proxy", c.address}})["proxy"], c.address);
    } else {
      EXPECT_THROW(s.update({{"proxy", c.address}}), std::invalid_argument) << c.address;
    }
  }
  EXPECT_EQ(s.load()["proxy"], "http://user@host");
  EXPECT_THROW(s.update({{"proxy", 8080}}), std::invalid_argument);
  EXPECT_EQ(s.update({{"proxy", ""}})["proxy"], nullptr);
  clock.runDue();
  EXPECT_EQ(fileJson(data() + "/settings.json")["proxy"], nullptr);
}

TEST_F(SettingsFixture, DownloadFolderFromTheEnvironmentWinsAndIsSavedOnUpdate) {
  ScopedEnv env("KELVORA_DOWNLOAD_DIR", "/override");
  dir.write("data/settings.json", R"({"downloadDir":"/stored"})");
  Settings s(data(), std::string("/m"), clock);
  EXPECT_EQ(s.load()["downloadDir"], "/override");
  EXPECT_EQ(fileJson(data() + "/settings.json")["downloadDir"], "/stored");
  s.update({{"theme", "system"}});
  clock.runDue();
  EXPECT_EQ(fileJson(data() + "/settings.json")["downloadDir"], "/override");
}

TEST_F(SettingsFixture, ListenersHearEveryUpdateUntilTheyLeave) {
  Settings s(data(), std::string("/m"), clock);
  std::vector<Json> heard;
  auto off = s.onSettings([&](const Json& r) { heard.push_back(r); });
  s.update({{"format", "wav"}});
  off();
  s.update({{"format", "m4a"}});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["format"], "wav");
  EXPECT_THROW(s.update(Json::array()), std::invalid_argument);
}

TEST(ManualScheduler, RunsDueTasksInTimeThenSchedulingOrder) {
  ManualScheduler clock;
  std::vector<int> order;
  clock.after(ms(20), [&] { order.push_back(3); });
  clock.after(ms(10), [&] { order.push_back(1); });
  auto dropped = clock.after(ms(10), [&] { order.push_back(99); });
  clock.after(ms(10), [&] { order.push_back(2); });
  EXPECT_TRUE(clock.cancel(dropped));
  clock.advance(ms(15));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  clock.advance(ms(5));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(clock.cancel(dropped));
}

TEST(ThreadScheduler, RunsTasksOnItsThread) {
  ThreadScheduler s;
  std::promise<std::thread::id> ran;
  s.after(ms(1), [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kelvora::foundation
