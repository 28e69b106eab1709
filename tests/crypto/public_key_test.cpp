// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "commons/crypto/public_key.hpp"
#include "commons/util/sys_error.hpp"
#include "support/test_support.hpp"
#include "test_keys.hpp"

namespace commons {
namespace {

using namespace testsupport;

// Rejected texts share this one error whatever the cause, so the tests tell the causes apart by
// their inputs and not by the message.
const Error kLoadError{"error when loading public key"};

// Both keys are made once for the suite and are only read by the tests. The cases hand a text to
// expectLoads together with the DER of the key it must give, or with nullopt if it must be
// refused.
class PublicKeyPemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = NewEcKey("P-521");
    other_ = NewEcKey("P-521");
  }
  // Frees the keys while the test program is still running, and not during static destruction,
  // when OpenSSL's own exit handler may already have run.
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
  }
  // OpenSSL's error queue belongs to the thread and outlives a call, so a leftover from earlier
  // work would be blamed on the loader by the check at the end of expectLoads.
  void SetUp() override { ERR_clear_error(); }

  // Loads text and checks that the key found is `expected`, or that loading failed.
  static void expectLoads(std::string_view text, const std::optional<std::string>& expectedDer) {
    auto loaded = ParsePublicKeyPem(text);
    if (expectedDer) {
      // A failed ASSERT returns from this helper alone, so the caller's table goes on with its
      // next row.
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      // Compares encodings, as the loaded key is a different object from the one that was
      // generated.
      EXPECT_EQ(SpkiDer(*(*loaded)->get()), *expectedDer);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), kLoadError);
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
  }

  static inline EvpPkeyPtr key_;
  static inline EvpPkeyPtr other_;
};

TEST_F(PublicKeyPemTest, FirstWellFormedBlockIsTaken) {
  const std::string der = SpkiDer(*key_);
  const std::string good = Pem("PUBLIC KEY", der);
  const std::string body = PemBody(der);
  // The skipped candidates carry this second key, so a loader that wrongly took one of them would
  // return another DER and fail the comparison.
  const std::string otherBody = PemBody(SpkiDer(*other_));
  struct Case {
    const char* name;
    std::string text;
  };
  // Every row must give key_. The rows with a spoilt first block show that a malformed candidate
  // is passed over and the search goes on. In the last row "QUI" would need a closing "=" to stand
  // for the two bytes "AB".
  const Case cases[] = {
      {"plain", good},
      {"text before and after", "operator key, made 2024\n" + good + "trailing words\n"},
      {"any label", Pem("EC PUBLIC KEY", der)},
      {"no final line end", good.substr(0, good.size() - 1)},
      {"CR LF", Pem("PUBLIC KEY", der, "\r\n")},
      {"headers and the blank line after them",
       "-----BEGIN PUBLIC KEY-----\nComment: the operator's\n  key, continued\nKey-Id: 7\n\n" + body +
           "-----END PUBLIC KEY-----\n"},
      // In the next two, the skipped candidate holds another valid key.
      {"a block without END line, then a good one", "-----BEGIN PUBLIC KEY-----\n" + otherBody + good},
      {"a block whose END line has another label, then a good one",
       "-----BEGIN PUBLIC KEY-----\n" + otherBody + "-----END OTHER-----\n" + good},
      {"a block whose body is not base64, then a good one",
       "-----BEGIN PUBLIC KEY-----\nnot base64!\n-----END PUBLIC KEY-----\n" + good},
      {"a block whose body lacks its padding, then a good one", "-----BEGIN X-----\nQUI\n-----END X-----\n" + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectLoads(c.text, der);
  }
}

TEST_F(PublicKeyPemTest, TextWithoutUsableBlockIsRejected) {
  const std::string der = SpkiDer(*key_);
  struct Case {
    const char* name;
    std::string text;
  };
  // Unlike the malformed blocks of the test before, a block that is well-formed PEM ends the
  // search even if its content is no key: the certificate row is refused although a good key
  // follows it. The extra zero byte is inside the base64, so the decoded body is one byte longer
  // than the structure it starts with.
  const Case cases[] = {
      {"empty file", ""},
      {"no block", "just words\n"},
      {"DER without PEM", der},
      {"BEGIN without END", "-----BEGIN PUBLIC KEY-----\n" + PemBody(der)},
      {"body is not DER", Pem("PUBLIC KEY", "hello, world")},
      {"empty body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"},
      {"data after the key structure", Pem("PUBLIC KEY", der + std::string(1, '\0'))},
      {"certificate first, then the key", Pem("CERTIFICATE", SelfSignedCertificateDer(*key_)) + Pem("PUBLIC KEY", der)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectLoads(c.text, std::nullopt);
  }
}

TEST_F(PublicKeyPemTest, EachSupportedCurveLoads) {
  for (const char* curve : {"P-224", "P-256", "P-384", "P-521"}) {
    SCOPED_TRACE(curve);
    EvpPkeyPtr key = NewEcKey(curve);
    expectLoads(PublicKeyPem(*key), SpkiDer(*key));
  }
}

// Each of these is taken by OpenSSL's plain SubjectPublicKeyInfo parser, or is another kind of
// key; none is a key file of ours.
TEST_F(PublicKeyPemTest, KeysOtherThanNamedCurveUncompressedPointsAreRejected) {
  // For P-521 this is 158 bytes: the header 30 81 9b, then 155 bytes of content. The last 133 are
  // the point, a form byte and two coordinates of 66 bytes each.
  const std::string der = SpkiDer(*key_);
  // The uncompressed point is the BIT STRING's content after its unused-bits byte.
  const std::string point = der.substr(der.size() - 133);
  // Shows that EcSpki rebuilds OpenSSL's encoding byte for byte. The rows that use it are then
  // refused for their point and not for a slip in the structure.
  ASSERT_EQ(EcSpki(kOidSecp521r1, point), der) << "hand-made structures would not match OpenSSL's";
  // Turns the lowest bit of y and leaves x alone. The curve has just one other y for that x,
  // namely p - y, so the changed point is off it.
  std::string offCurve = point;
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
  // Replaces 81 9b after the tag with 82 00 9b: the same length, 155, in one byte more than DER
  // allows. The explicit count of 3 is needed because the literal contains a zero byte.
  std::string longFormLength = der;
  longFormLength.replace(1, 2, std::string("\x82\x00\x9b", 3));  // 0x9b written in two bytes
  struct Case {
    const char* name;
    std::string der;
  };
  // The first six rows change how a P-521 key is written; the rest are sound keys of a curve or an
  // algorithm that is not supported. The point at infinity is encoded as a single zero byte.
  const Case cases[] = {
      {"compressed point", SpkiDerWith(*key_, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed")},
      {"hybrid point", SpkiDerWith(*key_, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "hybrid")},
      {"explicit curve parameters", SpkiDerWith(*key_, OSSL_PKEY_PARAM_EC_ENCODING, "explicit")},
      {"point at infinity", EcSpki(kOidSecp521r1, std::string(1, '\0'))},
      {"point not on the curve", EcSpki(kOidSecp521r1, offCurve)},
      {"length not in its shortest form", longFormLength},
      {"secp256k1", SpkiDer(*NewEcKey("secp256k1"))},
      {"brainpoolP256r1", SpkiDer(*NewEcKey("brainpoolP256r1"))},
      {"RSA", SpkiDer(*NewKey("RSA"))},
      {"Ed25519", SpkiDer(*NewKey("ED25519"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PEM wrapping is correct in every row, so the refusal comes from the DER inside.
    expectLoads(Pem("PUBLIC KEY", c.der), std::nullopt);
  }
}

// A supplier that hands out one prepared stream and remembers its descriptor.
class FakeSupplier : public PublicKeySupplier {
 public:
  // Notes the descriptor at once, because the stream is gone from here after it is handed out.
  // With an error instead of a stream, fd_ stays -1.
  explicit FakeSupplier(Result<File> reader) : reader_(std::move(reader)) {
    if (reader_) fd_ = reader_->fd.get();
  }
  // Moves the stream to the caller, so a supplier serves one load; a second load needs a new
  // supplier.
  Result<File> GetPublicKeyReader() override { return std::move(reader_); }
  int fd() const { return fd_; }

 private:
  Result<File> reader_;
  int fd_ = -1;
};

// fcntl answers EBADF for a closed descriptor; another error still counts as open. The system
// reuses descriptor numbers, so ask right after the load, before anything else is opened.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class LoadPublicKeyTest : public ::testing::Test {
 protected:
  // Replaces a file of the same name, which the reuse test relies on to change a key in place.
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    WriteFile(path, content);
    return path;
  }

  TempDir dir_{"crypto_test"};
};

TEST_F(LoadPublicKeyTest, SupplierErrorPassesThroughUnchanged) {
  const Error openError{"open /etc/korvel/public.pem: no such file or directory"};
  // No stream exists in this case, so the supplier's error is all that LoadPublicKey has to go on.
  FakeSupplier sup{std::unexpected(openError)};
  auto loaded = LoadPublicKey(sup);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), openError);
}

TEST_F(LoadPublicKeyTest, StreamIsClosedOnEveryPath) {
  EvpPkeyPtr key = NewEcKey("P-521");
  struct Case {
    const char* name;
    std::string path;
    std::optional<Error> expected;
  };
  // Every path here can be opened, the directory too: open accepts it for reading and the read
  // then fails with EISDIR. The errors therefore arise after the stream has been handed over,
  // which is when closing it matters.
  const Case cases[] = {
      {"a key", writeFile("public.pem", PublicKeyPem(*key)), std::nullopt},
      {"not a key", writeFile("garbage.pem", "garbage"), kLoadError},
      {"a directory", dir_.path(), SysError("read", dir_.path(), EISDIR)},
      // A key path naming an endless device must end in an error, not in exhausted memory.
      {"an endless stream", "/dev/zero", Error{"read /dev/zero: file is larger than 1048576 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> reader = OpenRead(c.path);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    FakeSupplier sup(std::move(reader));
    auto loaded = LoadPublicKey(sup);
    // Checked before the outcome, so it applies to success and failure alike.
    EXPECT_FALSE(isOpen(sup.fd()));
    if (c.expected) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), *c.expected);
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(SpkiDer(*(*loaded)->get()), SpkiDer(*key));
    }
  }
}

// The file is read at every load; a parsed key is reused only for the very same bytes, so a
// key replaced on disk, or broken, takes effect at the next load.
TEST_F(LoadPublicKeyTest, KeyIsReusedOnlyForTheSameFileBytes) {
  EvpPkeyPtr first = NewEcKey("P-521");
  EvpPkeyPtr second = NewEcKey("P-521");
  const std::string path = writeFile("public.pem", PublicKeyPem(*first));
  // Opens the file anew and makes a new supplier for each load, since a supplier gives its stream
  // away.
  auto load = [&path] {
    FakeSupplier sup(OpenRead(path));
    return LoadPublicKey(sup);
  };
  auto a = load();
  auto b = load();
  ASSERT_TRUE(a && b);
  // Compares addresses: the second load returned the same parsed object. Equal DER alone would not
  // show reuse.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(SpkiDer(*(*b)->get()), SpkiDer(*first));

  // Same path as before, so a key remembered by name would show up here as the old one.
  writeFile("public.pem", PublicKeyPem(*second));
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(SpkiDer(*(*c)->get()), SpkiDer(*second));

  writeFile("public.pem", PublicKeyPem(*second) + "\n");  // same key, other bytes: parsed again
  auto d = load();
  ASSERT_TRUE(d) << d.error().message;
  // c still holds its key, so that address cannot have been given to a new object, and a different
  // address means a second parse.
  EXPECT_NE(d->get(), c->get());

  // A broken file must give an error, not fall back on the key parsed last.
  writeFile("public.pem", "garbage");
  auto e = load();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), kLoadError);
}

}  // namespace
}  // namespace commons
