// Ed25519 signatures in the minisign file format, checked with libsodium.
//
// Public key: an optional "untrusted comment: …" line and one Base64 line of
// "Ed" + key id (8 bytes) + public key (32 bytes). The configured form is either that text,
// its bare key line, or the whole text in Base64 (152 characters for a usual comment).
//
// Signature (.minisig): "untrusted comment: …", one Base64 line of algorithm (2 bytes: "Ed"
// signs the file itself, "ED" signs its BLAKE2b-512 digest) + key id (8) + signature (64),
// "trusted comment: …", and one Base64 line of the global signature (64 bytes) over the
// signature followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora::update {

/// A signature that does not hold; what() is the text for the user.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> key{};
};

/// Throws SignatureError when the text is not a minisign public key in any of its forms.
PublicKey parsePublicKey(std::string_view text);

/// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string keyIdText(const std::array<uint8_t, 8>& id);

struct VerifiedSignature {
  std::string trustedComment;
  bool prehashed = false;
};

/// Checks `signature` (the .minisig text, or that text in Base64) over `message`. Throws
/// SignatureError when it is malformed, made by another key, or does not match.
VerifiedSignature verifySignature(const PublicKey& key, std::string_view signature, std::string_view message);

/// The largest file a legacy "Ed" signature (over the whole file, which must then be held in
/// memory) is checked for; larger packages need the prehashed "ED" form.
inline constexpr uint64_t kLegacySignedMaxBytes = 32ull << 20;

/// As verifySignature, reading the message from a file in blocks (for large packages). A
/// legacy "Ed" signature over a file larger than kLegacySignedMaxBytes is refused unread.
VerifiedSignature verifyFileSignature(const PublicKey& key, std::string_view signature, const std::string& path);

/// Standard Base64 (with padding) of bytes, and back; decoding throws SignatureError.
std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);

}  // namespace kelvora::update
