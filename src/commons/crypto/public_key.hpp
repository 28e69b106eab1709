// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "commons/util/file.hpp"

namespace commons {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The verification key: an ECDSA public key on P-224, P-256, P-384 or P-521. Never changed
// after it is loaded.
class PublicKey {
 public:
  explicit PublicKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key_;
};

class PublicKeySupplier {
 public:
  virtual ~PublicKeySupplier() = default;
  // The key file, opened for reading. The caller owns it.
  virtual Result<File> GetPublicKeyReader() = 0;
};

// The most LoadPublicKey reads: a real key file is well under 1 KiB, and a key path that names
// an endless device must not exhaust memory.
inline constexpr std::size_t kMaxPublicKeyBytes = 1 << 20;

// Closes the supplier's stream on every path. Errors: the supplier's open error or the read
// error unchanged, else "error when loading public key".
Result<std::shared_ptr<const PublicKey>> LoadPublicKey(PublicKeySupplier& sup);

// Keys are read at every load, but parsing and checking one costs more than the rest of a
// login's pass; so the keys parsed last are kept with the exact bytes they came from and reused
// only for those same bytes, the oldest dropped beyond capacity. Failures are not kept: a bad
// file is parsed (and refused) every time. Safe to share between threads.
class ParsedKeyCache {
 public:
  explicit ParsedKeyCache(std::size_t capacity) : capacity_(capacity) {}
  // ParsePublicKeyPem, or the key kept for these bytes.
  Result<std::shared_ptr<const PublicKey>> Parse(std::string pem);

 private:
  std::mutex mutex_;
  std::size_t capacity_;
  std::deque<std::pair<std::string, std::shared_ptr<const PublicKey>>> kept_;
};

// The key from PEM text (first well-formed block, whatever its label).
Result<std::shared_ptr<const PublicKey>> ParsePublicKeyPem(std::string_view pem);

}  // namespace commons
