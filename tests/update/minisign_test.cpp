/*
 * Checks key parsing and signature verification with keys and signatures that fakes::MinisignKey
 * makes on the spot. Each test parses the fake's public key, signs some bytes, and hands both to
 * verifySignature for bytes in memory or to verifyFileSignature for a file. Good input must pass
 * without throwing, and bad input must throw SignatureError. Where the cause matters, the test
 * also matches part of the message, so a refusal for another reason fails.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/product_host.h"
#include "support/temp_dir.h"
#include "update/release.h"

namespace kelvora::update {
namespace {

const std::string kMessage = "the bytes of a package\n" + std::string(1000, 'x');

TEST(Minisign, BothAlgorithmsVerify) {
  fakes::MinisignKey key;
  PublicKey pk = parsePublicKey(key.publicKeyConfig());
  // True signs the prehashed form, false the legacy one; the result must report which of them it
  // met.
  for (bool prehashed : {true, false}) {
    std::string sig = key.sign(kMessage, prehashed, "timestamp:1\tfile:kelvora.tar.gz");
    VerifiedSignature v = verifySignature(pk, sig, kMessage);
    EXPECT_EQ(v.prehashed, prehashed);
    EXPECT_EQ(v.trustedComment, "timestamp:1\tfile:kelvora.tar.gz");
    // The same .minisig text in Base64 (as some manifests carry it) verifies too.
    EXPECT_NO_THROW(verifySignature(pk, base64Encode(sig), kMessage));
  }
}

TEST(Minisign, FileVerificationMatchesMemory) {
  fakes::MinisignKey key;
  PublicKey pk = parsePublicKey(key.publicKeyConfig());
  kelvora::testing::TempDir tmp;
  std::string big = fakes::randomBytes(300'000, 7);
  std::string path = tmp.write("package", big);
  for (bool prehashed : {true, false}) {
    EXPECT_NO_THROW(verifyFileSignature(pk, key.sign(big, prehashed), path));
    // The signature is genuine but covers 299,999 bytes, the file without its first one, so the
    // contents alone must cause the refusal.
    EXPECT_THROW(verifyFileSignature(pk, key.sign(big.substr(1), prehashed), path), SignatureError);
  }
}

// The legacy form signs the whole file, which would have to be read into memory at once: a
// file larger than the ceiling is refused before it is read.
TEST(Minisign, ALegacySignatureOverALargeFileIsRefusedUnread) {
  fakes::MinisignKey key;
  PublicKey pk = parsePublicKey(key.publicKeyConfig());
  kelvora::testing::TempDir tmp;
  std::string path = tmp.write("package", "");
  std::filesystem::resize_file(path, kLegacySignedMaxBytes + 1);  // sparse: costs no disk
  try {
    // This signature would not fit the file's contents either, so a throw alone proves little.
    // Matching the size message below shows that the ceiling, passed here by one byte, was what
    // refused it.
    verifyFileSignature(pk, key.sign("another message", /*prehashed=*/false), path);
    ADD_FAILURE() << "verified";
  } catch (const SignatureError& e) {
    EXPECT_NE(std::string(e.what()).find("legacy form, which Kelvora checks only for packages up to 32 MB"),
              std::string::npos)
        << e.what();
  }
  // Up to the ceiling it is checked as before.
  std::string small = tmp.write("small", "the bytes of a small package");
  EXPECT_NO_THROW(verifyFileSignature(pk, key.sign("the bytes of a small package", false), small));
}

TEST(Minisign, PublicKeyInEveryConfiguredForm) {
  fakes::MinisignKey key;
  std::string file = key.publicKeyFile();
  // Drops the comment line, and the next line drops the final newline, which leaves the bare key
  // line as the third form.
  std::string line = file.substr(file.find('\n') + 1);
  line.pop_back();
  PublicKey a = parsePublicKey(key.publicKeyConfig());
  PublicKey b = parsePublicKey(file);
  PublicKey c = parsePublicKey(line);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key, c.key);
  EXPECT_EQ(a.keyId, c.keyId);
  EXPECT_EQ(key.publicKeyConfig().size(), 152u);
  // The built-in release key is one of them.
  EXPECT_EQ(std::string(kReleasePublicKey).size(), 152u);
  // Pins the identity of the built-in key: replacing that key means updating this ID as well.
  EXPECT_EQ(keyIdText(parsePublicKey(kReleasePublicKey).keyId), "30E2E364BF1ACFF0");
  EXPECT_THROW(parsePublicKey("not a key"), SignatureError);
}

TEST(Minisign, RefusesEveryBrokenSignature) {
  fakes::MinisignKey key;
  fakes::MinisignKey other;
  PublicKey pk = parsePublicKey(key.publicKeyConfig());
  std::string good = key.sign(kMessage);

  // The trusted comment changed after signing.
  std::string comment = good;
  // Turns "timestamp:" into "Timestamp:" and keeps the length. The signature over the package
  // still holds, so only the one that covers the comment can reveal the change. The text must
  // occur in the default comment of sign(), or replace() throws.
  comment.replace(comment.find("timestamp:"), 1, "T");

  // One bit of the signature flipped.
  std::string lineStart = good.substr(good.find('\n') + 1);
  std::string sigLine = lineStart.substr(0, lineStart.find('\n'));
  std::string raw = base64Decode(sigLine);
  // Decoded, the line holds two bytes of algorithm, eight of key ID and then the signature, so
  // index 20 falls inside the signature. An index below 10 would test another refusal.
  raw[20] ^= 1;
  std::string flipped = good;
  flipped.replace(flipped.find(sigLine), sigLine.size(), base64Encode(raw));

  // An algorithm minisign does not have.
  std::string alg = base64Decode(sigLine);
  // The first two bytes name the algorithm, "Ed" or "ED", so a leading X matches neither.
  alg[0] = 'X';
  std::string unknown = good;
  unknown.replace(unknown.find(sigLine), sigLine.size(), base64Encode(alg));

  struct Case {
    std::string name;
    std::string signature;
    std::string message;
    std::string error;
  } cases[] = {
      {"other message", good, kMessage + "!", "does not match the package"},
      {"another key", other.sign(kMessage), kMessage, "signed with another key"},
      {"trusted comment", comment, kMessage, "trusted comment does not match"},
      {"flipped bit", flipped, kMessage, "does not match the package"},
      {"unknown algorithm", unknown, kMessage, "unknown algorithm"},
      {"empty", "", kMessage, "not a minisign signature"},
      {"two lines", good.substr(0, good.find("trusted comment")), kMessage, "not a minisign signature"},
  };
  for (const Case& c : cases) {
    try {
      verifySignature(pk, c.signature, c.message);
      // Records the failure without leaving the loop, so the remaining cases still run. An
      // exception of another type is not caught here and fails the test.
      ADD_FAILURE() << c.name << " verified";
    } catch (const SignatureError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kelvora::update
