// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commons/crypto/es_sign.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/stick/envelope.hpp"
#include "test_keys.hpp"

namespace commons {
namespace {

using namespace testsupport;

const Status kOk{};
const Status kMismatch = Fail("signature mismatch");
// 132 is twice 66, the bytes of r and of s for P-521. The length is checked on the decoded
// signature.
Status lengthMismatch(int actual) { return Fail("signature length mismatch. " + std::to_string(actual) + " != 132"); }

constexpr std::string_view kPayload = R"({"command":"/usr/bin/true","args":[]})";

// The two keys are made once and shared by the tests of the suite, which only sign and verify with
// them.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p521_ = NewEcKey("P-521");
    p256_ = NewEcKey("P-256");
  }
  static void TearDownTestSuite() {
    p521_.reset();
    p256_.reset();
  }
  // OpenSSL keeps its error queue per thread, so errors from an earlier test would still be there
  // and fail the check for an empty queue.
  void SetUp() override { ERR_clear_error(); }

  static inline EvpPkeyPtr p521_;
  static inline EvpPkeyPtr p256_;
};

TEST_F(SignatureTest, CheckES512SignTable) {
  const auto key = LoadedKey(*p521_);
  const std::string good = SignRaw(*p521_, kPayload);
  // The signature is r then s, 66 bytes each and big-endian, so either half can be swapped alone
  // while the length stays 132.
  const std::string r = good.substr(0, 66), s = good.substr(66);
  const std::string zero(66, '\0');
  // Valid values of r and s run from 1 to n - 1. As n has 521 bits, r + n stays below 2^522 and
  // still fits in 66 bytes, so those rows get past the length check and reach the range check.
  const std::string n = CurveOrder(NID_secp521r1, 66);
  const std::string der = SignDer(*p521_, kPayload);
  std::string flipped = good;
  // Byte 100 lies in s, which starts at 66, and the XOR flips a single bit.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x10);
  std::string changedPayload(kPayload);
  // Index 3 is the "o" of "command", after the brace, the quote and the "c".
  changedPayload[3] = 'C';
  struct Case {
    const char* name;
    std::string payload;
    std::string signature;
    Status expected;
  };
  const Case cases[] = {
      {"valid", std::string(kPayload), good, kOk},
      {"empty", std::string(kPayload), "", lengthMismatch(0)},
      {"131 bytes", std::string(kPayload), good.substr(0, 131), lengthMismatch(131)},
      {"133 bytes", std::string(kPayload), good + '\0', lengthMismatch(133)},
      {"DER form", std::string(kPayload), der, lengthMismatch(static_cast<int>(der.size()))},
      {"payload byte changed", changedPayload, good, kMismatch},
      {"line end appended to payload", std::string(kPayload) + "\n", good, kMismatch},
      {"signature bit changed", std::string(kPayload), flipped, kMismatch},
      {"r zero", std::string(kPayload), zero + s, kMismatch},
      {"s zero", std::string(kPayload), r + zero, kMismatch},
      {"r equal to n", std::string(kPayload), n + s, kMismatch},
      {"s equal to n", std::string(kPayload), r + n, kMismatch},
      // Congruent to the good value mod n: accepted only by a verifier that reduces first.
      {"r plus n", std::string(kPayload), AddBigEndian(r, n, 66) + s, kMismatch},
      {"s plus n", std::string(kPayload), r + AddBigEndian(s, n, 66), kMismatch},
      {"r all ones", std::string(kPayload), std::string(66, '\xff') + s, kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckES512Sign(*key, c.payload, c.signature), c.expected);
    // Peeking leaves the error in the queue, so once one row leaves an error behind, the rows
    // after it fail here too.
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
  }
}

// Keys on the smaller curves are used with the same 66-byte halves and SHA-512 digest.
TEST_F(SignatureTest, P256KeyTakesES512SizedSignatures) {
  const auto key = LoadedKey(*p256_);
  // A P-256 value needs 32 bytes, so each half is padded to 66. The same signature in halves of 32
  // makes 64 bytes and is refused on its length.
  EXPECT_EQ(CheckES512Sign(*key, kPayload, SignRaw(*p256_, kPayload, 66)), kOk);
  EXPECT_EQ(CheckES512Sign(*key, kPayload, SignRaw(*p256_, kPayload, 32)), lengthMismatch(64));
  // Signed over SHA-256: the digest differs, so the check fails.
  EXPECT_EQ(CheckES512Sign(*key, kPayload, SignRaw(*p256_, kPayload, 66, EVP_sha256())), kMismatch);
}

TEST_F(SignatureTest, CheckESSignUsesItsKeySizeAndHasher) {
  const auto key = LoadedKey(*p256_);
  auto sha256 = [] { return EvpMdPtr(EVP_MD_fetch(nullptr, "SHA256", nullptr)); };
  const std::string sig = SignRaw(*p256_, kPayload, 32, EVP_sha256());
  EXPECT_EQ(checkESSign(*key, kPayload, sig, 32, sha256()), kOk);
  // The first 64 bytes are a good signature, but the whole length must be twice the key size, so
  // nothing after them is ignored.
  EXPECT_EQ(checkESSign(*key, kPayload, sig + sig, 32, sha256()), Status(Fail("signature length mismatch. 128 != 64")));
}

TEST_F(SignatureTest, CheckSignDecodesThenVerifies) {
  const auto key = LoadedKey(*p521_);
  const std::string sign = Base64UrlEncode(SignRaw(*p521_, kPayload));
  // 132 bytes are 1056 bits, which make 176 characters of 6 bits with none left over. An added "="
  // therefore stands at index 176, the position its error names.
  ASSERT_EQ(sign.size(), 176u);
  std::string brokenLines;
  // Gives lines of 64, 64 and 48 characters, each ended by CR LF, the last one too. The decoder
  // must skip these line ends.
  for (std::size_t i = 0; i < sign.size(); i += 64) brokenLines += sign.substr(i, 64) + "\r\n";
  struct Case {
    const char* name;
    std::string payload;
    std::string sign;
    Status expected;
  };
  const Case cases[] = {
      {"valid", std::string(kPayload), sign, kOk},
      {"broken over CR LF lines", std::string(kPayload), brokenLines, kOk},
      {"empty", std::string(kPayload), "", lengthMismatch(0)},
      {"padding", std::string(kPayload), sign + "=", Fail("illegal base64 data at input byte 176")},
      {"standard alphabet", std::string(kPayload), "+" + sign.substr(1), Fail("illegal base64 data at input byte 0")},
      {"other payload", std::string(kPayload) + " ", sign, kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((OrvanJson{c.payload, c.sign}.CheckSign(*key)), c.expected);
  }
}

// The key is shared read-only by every verification; results must not depend on what other
// threads verify at the same moment.
TEST_F(SignatureTest, ConcurrentChecksOnOneKeyKeepTheirOwnResults) {
  const auto key = LoadedKey(*p521_);
  const std::string good = SignRaw(*p521_, kPayload);
  std::string bad = good;
  bad[0] = static_cast<char>(bad[0] ^ 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it. The rest is taken by reference, which
    // holds because the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Makes good and bad signatures alternate within a thread, with neighbouring threads
        // starting on opposite kinds.
        const bool valid = (i + t) % 2 == 0;
        const Status got = CheckES512Sign(*key, kPayload, valid ? good : bad);
        if (got != (valid ? kOk : kMismatch)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Sha256B64, DigestTextOfTheExactBytes) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a char pointer, so that "a\0b"s keeps its three bytes; a pointer
    // would end at the NUL and hash "a" alone.
    std::string toHash;
    const char* expected;
  };
  const Case cases[] = {
      {"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"abc", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {"a\0b"s, "WbJxrhu8sdMdQZKYF_Sxb7Q5608xUgta0dXOmJIKcTg"},
      {"p\xc3\xa4ss word\n", "wnXTloY3ab96hE38ywvHTMNumz09FJvXw_CeREWE-BM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The 32 bytes of the digest give 43 base64url characters, without padding.
    EXPECT_EQ(sha256_B64(c.toHash), c.expected);
  }
}

}  // namespace
}  // namespace commons
