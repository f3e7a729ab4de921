// Directory layout and whole-file operations. Paths are taken exactly as given: no sandbox,
// no normalisation. Every failure is a HostError with the operating system's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.h"

namespace kelvora::host {

/// Where the application keeps its things. Computed on every call of `dirs()`; nothing is created.
struct DirectoryRecord {
  std::string data;       ///< KELVORA_DATA_DIR, else the per-user data directory
  std::string tools;      ///< data/tools
  std::string resources;  ///< the application's resource directory
  std::optional<std::string> music;  ///< the user's music directory, when known
  std::string temp;       ///< (KELVORA_DATA_DIR or the per-user cache directory)/work
};
void to_json(Json& j, const DirectoryRecord& d);
void from_json(const Json& j, DirectoryRecord& d);

/// The bundle identifier that names the per-user data and cache directories.
inline constexpr std::string_view kBundleId = "app.kelvora.desktop";

DirectoryRecord dirs();

/// Per-platform locations (dirs_<os>.cpp). Throws HostError when one cannot be resolved. With
/// `needDataAndCache` false (KELVORA_DATA_DIR replaces both) those two are neither looked up
/// nor required, so a process without a home directory still has its directories.
struct PlatformDirs {
  std::string data;
  std::string cache;
  std::string resources;
  std::optional<std::string> music;
};
PlatformDirs platformDirs(bool needDataAndCache = true);

/// Value of a variable whose name starts with "KELVORA_"; nullopt for other names, unset
/// variables and values that are not UTF-8.
std::optional<std::string> envVar(std::string_view name);

/// Whole file as UTF-8 text; nullopt when it does not exist.
std::optional<std::string> readText(const std::string& path);
/// Atomic, durable replace: parent directories, "<stem>.tmp", fsync, rename.
void writeText(const std::string& path, std::string_view text);
std::string readFile(const std::string& path);
/// Whole file, not atomic; parent directories created.
void writeFile(const std::string& path, std::string_view bytes);
/// Rename; across volumes copy to "<stem>.part", rename, then remove the source.
void moveFile(const std::string& from, const std::string& to);
/// Removes a file or a directory tree; nothing there is not an error.
void removePath(const std::string& path);
bool exists(const std::string& path);
/// Creates the directory and its missing parents; an existing directory is fine.
void makeDir(const std::string& path);
std::vector<std::string> listDir(const std::string& path);
void makeExecutable(const std::string& path);

/// The "x-path" header of write_file: only tabs and visible ASCII, then %XX decoding.
/// Throws HostError("x-path header missing") for an absent or unusable value.
std::string decodeXPath(const std::optional<std::string>& header);

/// The path with its extension replaced by (or extended with) `ext`: settings.json -> settings.tmp.
std::string withExtension(const std::string& path, std::string_view ext);
/// The parent directory as written, or nullopt for a bare name or the root.
std::optional<std::string> parentOf(const std::string& path);
/// Resolves every link; throws HostError with the OS text.
std::string canonicalPath(const std::string& path);
/// Directory of the running executable.
std::string executableDir();

}  // namespace kelvora::host
