/*
 * Makes minisign keys and signatures in memory and serves a release manifest with packages beside
 * it. A package is published first, which yields its address; that address and a signature go into
 * manifestFor, whose text setManifest then puts on offer. Publishing alone leaves the manifest as
 * it was. The mutex guards the manifest text, which the request handler reads.
 */
#include "fakes/product_host.h"

#include <fmt/format.h>
#include <sodium.h>

#include <stdexcept>

#include "host/json.h"
#include "update/minisign.h"
#include "update/release.h"

namespace kelvora::fakes {

MinisignKey::MinisignKey() {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure and several keys can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(id_.data(), id_.size());
}

MinisignKey::~MinisignKey() { sodium_memzero(sk_.data(), sk_.size()); }

std::string MinisignKey::publicKeyFile() const {
  // The key line encodes 42 bytes: the 2-byte algorithm tag, the 8-byte key id and the 32-byte
  // public key.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", update::keyIdText(id_),
                     update::base64Encode(raw));
}

std::string MinisignKey::publicKeyConfig() const { return update::base64Encode(publicKeyFile()); }

std::string MinisignKey::sign(const std::string& message, bool prehashed, const std::string& trustedComment) const {
  std::array<unsigned char, 64> digest{};
  const unsigned char* signedBytes = reinterpret_cast<const unsigned char*>(message.data());
  size_t len = message.size();
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), signedBytes, len, nullptr, 0);
    signedBytes = digest.data();
    len = digest.size();
  }
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, signedBytes, len, sk_.data());
  // The tag tells a verifier whether to hash the message first. With the key id and the signature,
  // the line encodes 2 + 8 + 64 = 74 bytes.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  // The second signature covers the first one followed by the trusted comment, so the comment
  // printed below must match these bytes exactly. The untrusted comment is covered by neither.
  std::string global(reinterpret_cast<const char*>(sig.data()), sig.size());
  global += trustedComment;
  std::array<unsigned char, 64> globalSig{};
  crypto_sign_detached(globalSig.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       sk_.data());
  return fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      update::base64Encode(line), trustedComment,
      update::base64Encode(std::string(reinterpret_cast<const char*>(globalSig.data()), globalSig.size())));
}

ProductHost::ProductHost() {
  manifest_ = manifestFor("0.2.1", "https://get.kelvora.app/downloads/none", "");
  server_.get(manifestPath(), [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(manifest_, "application/json");
  });
}

std::map<std::string, std::string> ProductHost::hostMap() const {
  return {{std::string(update::kProductHost), server_.base()}};
}

std::string ProductHost::hostMapJson() const { return Json(hostMap()).dump(); }

void ProductHost::setManifest(std::string text) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(text);
}

std::string ProductHost::publishPackage(const std::string& name, std::string bytes) {
  server_.serveBytes(packagePath(name), std::move(bytes), "application/gzip");
  // This address leads to the fake only for a client that applies hostMap.
  return "https://" + std::string(update::kProductHost) + packagePath(name);
}

std::string ProductHost::manifestFor(const std::string& version, const std::string& url, const std::string& signature,
                                     const std::string& notes) {
  Json m{{"version", version},
         {"notes", notes},
         {"pub_date", "2026-12-01T10:00:00Z"},
         {"platforms", Json{{update::platformKey(), Json{{"url", url}, {"signature", signature}}}}}};
  return m.dump(2);
}

}  // namespace kelvora::fakes
