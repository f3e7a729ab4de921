// The system's side of self-updates: unpacking a verified package beside the running
// installation, switching to it atomically, and starting it in place of this process.
//
// Linux installation layout (docs/updates.md):
//   ROOT/current            symbolic link to the version folder in use, e.g. "kelvora-0.2.1"
//   ROOT/kelvora-0.2.1/bin/kelvora
// An update is unpacked into a hidden folder of ROOT, moved to its version folder, and the
// link is replaced in one rename: a crash before that rename leaves the old version in use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/release.h"

namespace kelvora::platform {

class LocalPackageInstaller final : public update::PackageInstaller {
 public:
  struct Options {
    /// The installation root; none: found from the running executable (see installationRoot).
    std::optional<std::string> root;
    /// The arguments the restarted program gets after its name; none: this process's.
    std::optional<std::vector<std::string>> arguments;
    /// Runs after unpacking, just before the switch (tests crash the process here).
    std::function<void()> beforeSwitch;
  };

  LocalPackageInstaller();
  explicit LocalPackageInstaller(Options options);

  void install(const std::string& package, const std::string& version) override;
  [[noreturn]] void restart() override;
  /// An installation root is found (or given), lies outside /usr and the user can write it.
  bool canInstall() const override;

  /// The program and arguments restart() executes.
  std::pair<std::string, std::vector<std::string>> restartCommand() const;

  /// The root of the installation this executable runs from: the executable is
  /// ROOT/<folder>/bin/kelvora and ROOT/current links to that folder. None for a copy that
  /// was not installed that way (a build tree).
  static std::optional<std::string> installationRoot();
  /// The same for a given executable path (links are followed).
  static std::optional<std::string> installationRootOf(const std::string& executable);

 private:
  std::string root() const;
  Options options_;
};

}  // namespace kelvora::platform
