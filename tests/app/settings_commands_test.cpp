// The settings commands through the application's command table: refusals are sentences of the
// text table and change nothing.
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/strings.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

TEST(SettingsCommands, AWrongValueIsRefusedWithASentenceAndChangesNothing) {
  testing::TempDir dir;
  testing::ScopedEnv data{"KELVORA_DATA_DIR", dir / "data"};
  testing::ScopedEnv noOverride{"KELVORA_DOWNLOAD_DIR", ""};
  Application app;
  struct Case {
    Json change;
    // The whole message a page receives, compared exactly and not searched for a part.
    std::string sentence;
  };
  // One refused value for each setting. Some have the wrong type, such as text for a switch or a
  // number; others are text outside the accepted set or form, such as a relative folder.
  const Case cases[] = {
      {{{"format", "ogg"}}, "The format must be MP3, M4A, FLAC or WAV."},
      {{{"theme", "blue"}}, "The theme must be System, Light or Dark."},
      {{{"lyrics", "yes"}}, "The setting \u201clyrics\u201d must be true or false."},
      {{{"concurrency", "all"}}, "Downloads at once must be a number from 1 to 8."},
      {{{"downloadDir", "Music"}}, "The download folder must be a full path."},
      {{{"cookiesFromBrowser", "safari"}},
       "Cookies can come from Firefox, Chromium, Chrome, Brave, Edge, Opera or Vivaldi, or from no browser."},
      {{{"proxy", "--exec=true"}},
       "The proxy must be empty or an address like socks5://host:1080 (http, https, socks4 or socks5, with "
       "user:password@ if needed)."},
  };
  // A snapshot of all the settings, so that a change to any of them shows, not just to the one
  // under test.
  const Json before = std::get<Json>(app.commands().invoke("settings_get", Json::object()));
  int events = 0;
  // The comparison adds 1 for a settings event and 0 for others.
  auto off = app.events().subscribe([&](const std::string& name, const Json&) { events += name == "settings"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // The cases are const, so the extra member goes into a copy.
    Json change = c.change;
    change["sidebar"] = false;  // a good member beside the bad one does not land either
    try {
      app.commands().invoke("settings_update", Json{{"change", change}});
      ADD_FAILURE() << "taken";
    } catch (const foundation::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.sentence);
    }
    // Compared after each case, so a setting that slipped through is reported under the case that
    // caused it.
    EXPECT_EQ(std::get<Json>(app.commands().invoke("settings_get", Json::object())), before);
  }
  // Seven refused updates must not tell listeners that something changed.
  EXPECT_EQ(events, 0);
  off();
  // The text table holds every sentence the settings refer to.
  for (const char* key :
       {"settingFormatRefused", "settingThemeRefused", "settingSwitchRefused", "settingConcurrencyRefused",
        "settingFolderRefused", "settingCookiesRefused", "settingProxyRefused"})
    EXPECT_TRUE(hasText(key)) << key;
}

}  // namespace
}  // namespace kelvora::app
