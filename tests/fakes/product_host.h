// A fake of Kelvora's own web site: the release manifest at /downloads/latest.json and the
// packages beside it. Also a minisign key pair made in memory, to sign packages the way a
// release is signed (the secret half lives only as long as the object).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fakes/fake_server.h"

namespace kelvora::fakes {

class MinisignKey {
 public:
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  /// The public key as a configuration holds it: Base64 of the key file text.
  std::string publicKeyConfig() const;
  /// The key file text ("untrusted comment: …" and the key line).
  std::string publicKeyFile() const;
  /// A .minisig text over `message`; `prehashed` signs its BLAKE2b-512 digest ("ED").
  std::string sign(const std::string& message, bool prehashed = true,
                   const std::string& trustedComment = "timestamp:1780000000\tfile:package") const;

 private:
  std::array<uint8_t, 8> id_{};
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
};

class ProductHost {
 public:
  ProductHost();

  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }
  /// The product host mapped here.
  std::map<std::string, std::string> hostMap() const;
  std::string hostMapJson() const;

  /// Serves `text` as the manifest (any text, JSON or not).
  void setManifest(std::string text);
  /// Serves a package at /downloads/<name>; answers its real (https) address.
  std::string publishPackage(const std::string& name, std::string bytes);
  /// A manifest offering `version` for this machine's platform with `url` and `signature`.
  static std::string manifestFor(const std::string& version, const std::string& url, const std::string& signature,
                                 const std::string& notes = "Faster downloads.");

  static std::string manifestPath() { return "/downloads/latest.json"; }
  static std::string packagePath(const std::string& name) { return "/downloads/" + name; }

 private:
  FakeServer server_;
  std::mutex mutex_;
  std::string manifest_;
};

}  // namespace kelvora::fakes
