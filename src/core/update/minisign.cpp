/*
 * Parses minisign keys and signatures and checks them over a message in memory or a file on disk.
 * Both verify functions parse the signature first, because its algorithm decides what was signed:
 * the bytes themselves or their 64-byte digest. They hand that to finish, the one place that
 * builds a VerifiedSignature, and only after the key id, the message signature and the comment's
 * signature have all passed. Every failure found along the way is thrown as a SignatureError.
 * Parsing works on string views, so the text behind them has to outlive them.
 */
#include "update/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace kelvora::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Algorithm, key id and signature: 74 bytes once decoded. A key line has the same first two parts
// and then 32 key bytes, 42 in all.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kKeyBytes = 2 + 8 + 32;

void ensureSodium() {
  // The static runs sodium_init once, even with several threads, and keeps its result: after a
  // failure each later call throws too. A positive result means the library was already
  // initialised, so only negative values count as failure.
  static const int ready = sodium_init();
  if (ready < 0) throw SignatureError("The signature library could not start");
}

// Splits at '\n' and drops one '\r' before it, so files with Windows line ends parse alike. Empty
// lines in between are kept and count towards parseSignature's four, but a final newline adds no
// entry. The results are views into the given text.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> tryBase64(std::string_view text) {
  ensureSodium();
  text = trim(text);
  // Room for three bytes per four characters, plus three for an incomplete group. A key line of 56
  // characters gets 45 bytes, of which 42 are used; the resize below cuts off the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // With no ignored characters and no end pointer given, the whole text must be Base64: a line
  // break or space inside it makes decoding fail. Only the ends were trimmed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

PublicKey keyFromLine(std::string_view line) {
  auto raw = tryBase64(line);
  if (!raw || raw->size() != kKeyBytes || raw->compare(0, 2, "Ed") != 0)
    throw SignatureError("The update key is not a minisign public key");
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.keyId.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

PublicKey keyFromFileText(std::string_view text) {
  // The first line that is neither empty nor an untrusted comment is taken as the key; lines after
  // it are not looked at.
  for (auto line : lines(text)) {
    line = trim(line);
    if (line.empty() || line.substr(0, kUntrusted.size()) == kUntrusted) continue;
    return keyFromLine(line);
  }
  throw SignatureError("The update key is not a minisign public key");
}

// The fields of a signature as read, with nothing verified yet; finish does that.
struct ParsedSignature {
  bool prehashed = false;
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 64> sig{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSig{};
};

const char* kMalformed = "The update's signature is not a minisign signature";

ParsedSignature parseSignature(std::string_view text) {
  std::string decoded;
  if (trim(text).substr(0, kUntrusted.size()) != kUntrusted) {
    // The whole .minisig text in Base64.
    auto d = tryBase64(text);
    if (!d) throw SignatureError(kMalformed);
    decoded = std::move(*d);
    // The text now views the decoded string, which is declared at function level because the lines
    // below point into it until the end.
    text = decoded;
  }
  auto ls = lines(trim(text));
  // Trimming the whole text first removes blank lines around it, so exactly four lines must
  // remain.
  if (ls.size() != 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted ||
      ls[2].substr(0, kTrusted.size()) != kTrusted) {
    throw SignatureError(kMalformed);
  }
  auto raw = tryBase64(ls[1]);
  if (!raw || raw->size() != kSignatureBytes) throw SignatureError(kMalformed);
  ParsedSignature p;
  if (raw->compare(0, 2, "ED") == 0) {
    p.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    throw SignatureError("The update's signature uses an unknown algorithm");
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, p.keyId.begin());
  std::copy(raw->begin() + 10, raw->end(), p.sig.begin());
  // Taken without trimming, since the global signature covers the comment byte for byte; a lost
  // trailing space would make finish reject it.
  p.trustedComment = std::string(ls[2].substr(kTrusted.size()));
  auto global = tryBase64(ls[3]);
  if (!global || global->size() != 64) throw SignatureError(kMalformed);
  std::copy(global->begin(), global->end(), p.globalSig.begin());
  return p;
}

// Checks everything but the message itself; `signedBytes` is what the signature covers
// (the message, or its BLAKE2b-512 digest when prehashed).
VerifiedSignature finish(const PublicKey& key, const ParsedSignature& p, const unsigned char* signedBytes, size_t len) {
  // Neither signature covers the key id, so it proves nothing by itself. Comparing it first lets
  // the error name both keys instead of reporting a plain mismatch.
  if (p.keyId != key.keyId) {
    throw SignatureError(fmt::format("The update was signed with another key ({}, expected {})", keyIdText(p.keyId),
                                     keyIdText(key.keyId)));
  }
  if (crypto_sign_verify_detached(p.sig.data(), signedBytes, len, key.key.data()) != 0)
    throw SignatureError("The update's signature does not match the package");
  // The global signature covers the 64 raw signature bytes followed directly by the comment, so a
  // comment of 20 bytes gives 84 bytes to check. This ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(p.sig.data()), p.sig.size());
  global += p.trustedComment;
  if (crypto_sign_verify_detached(p.globalSig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    throw SignatureError("The update's trusted comment does not match its signature");
  }
  return VerifiedSignature{p.trustedComment, p.prehashed};
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  ensureSodium();
  // The encoded length includes the terminating NUL: three input bytes need 5 characters here, and
  // 4 remain after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64Decode(std::string_view text) {
  auto d = tryBase64(text);
  if (!d) throw SignatureError("not Base64 text");
  return *d;
}

std::string keyIdText(const std::array<uint8_t, 8>& id) {
  std::string s;
  // The index is unsigned, so it is tested before it is decremented; the loop ends after byte 0
  // without wrapping. Bytes 01 to 08 print as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) s += fmt::format("{:02X}", id[i]);
  return s;
}

PublicKey parsePublicKey(std::string_view text) {
  ensureSodium();
  std::string_view t = trim(text);
  // Base64 contains neither spaces nor colons, so finding the comment marker anywhere means that
  // this is the key file's plain text.
  if (t.find(kUntrusted) != std::string_view::npos) return keyFromFileText(t);
  auto decoded = tryBase64(t);
  // Both remaining forms are Base64 and differ in what they decode to: 42 bytes are a bare key
  // line, while a decoded comment marker means a whole key file.
  if (decoded && decoded->size() == kKeyBytes) return keyFromLine(t);
  if (decoded && decoded->find(kUntrusted) != std::string::npos) return keyFromFileText(*decoded);
  throw SignatureError("The update key is not a minisign public key");
}

VerifiedSignature verifySignature(const PublicKey& key, std::string_view signature, std::string_view message) {
  ensureSodium();
  ParsedSignature p = parseSignature(signature);
  if (!p.prehashed) return finish(key, p, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::array<unsigned char, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return finish(key, p, digest.data(), digest.size());
}

VerifiedSignature verifyFileSignature(const PublicKey& key, std::string_view signature, const std::string& path) {
  ensureSodium();
  ParsedSignature p = parseSignature(signature);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SignatureError("The downloaded update could not be read: " + path);
  if (!p.prehashed) {
    // The legacy form signs the whole file at once: it is read whole, so only a small one is.
    const std::string tooLarge = fmt::format(
        "The update is signed in minisign's legacy form, which Kelvora checks only for packages up to {} MB",
        kLegacySignedMaxBytes >> 20);
    std::error_code ec;
    // An error while asking for the size is passed over here, because the reading loop enforces
    // the same limit itself.
    if (auto size = std::filesystem::file_size(path, ec); !ec && size > kLegacySignedMaxBytes)
      throw SignatureError(tooLarge);
    std::string bytes;
    std::vector<char> block(1 << 16);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last block is usually short and sets the stream's fail state, so the count of bytes
      // read decides what is appended, not the stream's state.
      bytes.append(block.data(), static_cast<size_t>(in.gcount()));
      if (bytes.size() > kLegacySignedMaxBytes) throw SignatureError(tooLarge);  // it grew meanwhile
    }
    if (in.bad()) throw SignatureError("The downloaded update could not be read: " + path);
    return finish(key, p, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize n = in.gcount();
    if (n > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), static_cast<size_t>(n));
  }
  // End of file also stops the loop, so only bad() tells a read error apart. Without this check, a
  // digest of part of the file would be reported as a wrong signature.
  if (in.bad()) throw SignatureError("The downloaded update could not be read: " + path);
  std::array<unsigned char, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return finish(key, p, digest.data(), digest.size());
}

}  // namespace kelvora::update
