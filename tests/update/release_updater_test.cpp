/*
 * Takes a ReleaseUpdater through check, download and install against the fake product host. A test
 * sets the manifest before it calls check(), because the offer check() returns is what download()
 * and install() work from. Having nothing newer is an empty result, while a bad manifest,
 * signature or size is an exception, matched here by a piece of its message. The tests also look
 * at the disk and at the installer, so a rejected package has to leave no trace in either place.
 */
#include <filesystem>
#include <fstream>

#include "update/minisign.h"
#include "update_fixture.h"

namespace kelvora::update::testing {
namespace {

namespace fs = std::filesystem;

class ReleaseUpdaterTest : public UpdateFixture {};

TEST_F(ReleaseUpdaterTest, ANewerSignedReleaseDownloadsAndVerifies) {
  std::string package = makePackage(tmp_, "0.3.0");
  publish("0.3.0", package);
  auto updater = makeUpdater();
  auto found = updater->check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "0.3.0");
  EXPECT_EQ(found->currentVersion, "0.2.1");
  EXPECT_EQ(found->notes, "Faster downloads.");
  // The callback gets the size of each piece, not a running total, so the sum has to equal the
  // package size.
  uint64_t chunks = 0;
  std::string path = updater->download(
      *found, [&](uint64_t n) { chunks += n; }, host::CancelToken::none());
  EXPECT_EQ(kelvora::testing::TempDir::read(path), package);
  EXPECT_EQ(chunks, package.size());
  // Still one request after both calls: download() works from the offer and does not fetch the
  // manifest again.
  EXPECT_EQ(host_.server().count(fakes::ProductHost::manifestPath()), 1u);
}

TEST_F(ReleaseUpdaterTest, NoNewerVersionIsNoUpdate) {
  // Equal, older, and a pre-release of the running version: 0.2.1-rc.1 ranks below 0.2.1, so it is
  // no update either.
  for (const char* version : {"0.2.1", "0.2.0", "0.2.1-rc.1"}) {
    publish(version, "bytes");
    EXPECT_FALSE(makeUpdater()->check()) << version;
  }
  // A release without this machine's package is not an update for it.
  host_.setManifest(R"({"version":"0.3.0","platforms":{"plan9-mips":{"url":"https://x/y","signature":"s"}}})");
  EXPECT_FALSE(makeUpdater()->check());
}

TEST_F(ReleaseUpdaterTest, AManifestThatIsNotJsonFailsTheCheck) {
  // The cases go from the outside in: text that does not parse, JSON of the wrong type, then a bad
  // version, missing platforms, a missing signature and a URL that is not http.
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {"<html>Maintenance</html>", "The release manifest is not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"version":"soon","platforms":{}})", "is not a version"},
      {R"({"version":"0.3.0"})", "has no platforms"},
      {R"({"version":"0.3.0","platforms":{")" + platformKey() + R"(":{"url":"https://x/y"}}})", "signature"},
      {R"({"version":"0.3.0","platforms":{")" + platformKey() + R"(":{"url":"file:///etc/passwd","signature":"s"}}})",
       "is not a web address"},
  };
  for (const Case& c : cases) {
    host_.setManifest(c.manifest);
    try {
      makeUpdater()->check();
      ADD_FAILURE() << c.manifest << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST_F(ReleaseUpdaterTest, APackageThatFailsVerificationIsRemoved) {
  std::string package = makePackage(tmp_, "0.3.0");
  fakes::MinisignKey other;
  std::string bad = key_.sign(package);
  // Changes one character of the base64 line to another valid one. Its 20th character falls in
  // decoded byte 14, past the 2 bytes of algorithm and 8 of key id, so the key still matches and
  // the signature itself is what fails.
  bad[bad.find('\n') + 20] = bad[bad.find('\n') + 20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"bad signature", package, bad, "does not match the package"},
      {"another key", package, other.sign(package), "signed with another key"},
      {"truncated package", package.substr(0, package.size() / 2), key_.sign(package), "does not match the package"},
  };
  for (const Case& c : cases) {
    publish("0.3.0", c.served, c.signature);
    auto updater = makeUpdater();
    auto found = updater->check();
    ASSERT_TRUE(found) << c.name;
    try {
      updater->download(*found, {}, host::CancelToken::none());
      ADD_FAILURE() << c.name << " verified";
    } catch (const SignatureError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    // download() threw and gave no path back, so packagePath() tells where the file would have
    // been.
    EXPECT_FALSE(fs::exists(updater->packagePath(*found))) << c.name;
  }
}

// What the product host sends has its ceilings: a manifest over 1 MB fails the check, a package
// announced over 400 MB fails its download before a byte of it is kept.
TEST_F(ReleaseUpdaterTest, AManifestOrPackageOverItsCeilingFails) {
  std::string url = publish("0.3.0", makePackage(tmp_, "0.3.0"));
  std::string manifest = fakes::ProductHost::manifestFor("0.3.0", url, key_.sign("x"));
  // Index 1 is just after the opening brace, so the padded manifest is still valid JSON and its
  // size alone can fail it.
  manifest.insert(1, R"("padding":")" + std::string(kManifestMaxBytes, ' ') + R"(",)");
  host_.setManifest(manifest);
  try {
    makeUpdater()->check();
    ADD_FAILURE() << "a manifest over 1 MB was read";
  } catch (const foundation::TooLargeError& e) {
    EXPECT_NE(std::string(e.what()).find("is larger than 1 MB"), std::string::npos) << e.what();
  }

  // A package that says it is 500 MB long (and sends some of it, then stops).
  host_.server().get("/huge.tar.gz", [](const httplib::Request&, httplib::Response& res) {
    // Announces 500 MiB but sends 16 pieces of 64 KiB; at offset 1 MiB the provider returns false
    // and the response breaks off.
    res.set_content_provider(500ull << 20, "application/gzip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= (1u << 20)) return false;
      std::string piece(64 * 1024, 'p');
      return sink.write(piece.data(), piece.size());
    });
  });
  // Built by hand, without check(). The signature covers other bytes, which does not matter as the
  // size is refused first.
  AvailableUpdate huge{"0.2.1", "0.3.0", "", host_.base() + "/huge.tar.gz", key_.sign("x")};
  auto updater = makeUpdater();
  try {
    updater->download(huge, {}, host::CancelToken::none());
    ADD_FAILURE() << "a package over 400 MB was fetched";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("is larger than 400 MB"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(updater->packagePath(huge)));
  EXPECT_FALSE(fs::exists(updater->packagePath(huge) + ".part"));
}

// The package sat on disk since its download: a file changed there in the meantime (another
// program, another user with access to the folder) is refused, and the installer never sees it.
TEST_F(ReleaseUpdaterTest, InstallVerifiesThePackageAgain) {
  // Counts installs in place of a real installer. The updater gets a plain pointer to it, so it is
  // declared first and outlives the updater.
  struct CountingInstaller final : PackageInstaller {
    void install(const std::string&, const std::string&) override { ++installs; }
    void restart() override {}
    int installs = 0;
  } installer;
  std::string package = makePackage(tmp_, "0.3.0");
  publish("0.3.0", package);
  auto updater = makeUpdater(&installer);
  auto found = updater->check();
  ASSERT_TRUE(found);
  std::string path = updater->download(*found, {}, host::CancelToken::none());
  std::string changed = package;
  // One flipped bit keeps the length the same, so a size comparison could not notice the change.
  changed[changed.size() / 2] ^= 0x01;
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // install() reads them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_THROW(updater->install(*found, path), SignatureError);
  EXPECT_EQ(installer.installs, 0);
  // The file as it was downloaded installs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << package;
  updater->install(*found, path);
  EXPECT_EQ(installer.installs, 1);
}

}  // namespace
}  // namespace kelvora::update::testing
