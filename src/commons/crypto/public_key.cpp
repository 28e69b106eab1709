// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/public_key.hpp"

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/ossl_errors.hpp"
#include "commons/crypto/pem.hpp"

namespace commons {
namespace {

std::unexpected<Error> loadError() { return Fail("error when loading public key"); }

std::optional<std::string> utf8Param(const EVP_PKEY& key, const char* name) {
  char value[80];
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(&key, name, value, sizeof value, &length) != 1) return std::nullopt;
  return std::string(value, length);
}

bool isSupportedCurve(int nid) {
  return nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

// The parser also takes explicit curve parameters and compressed or hybrid points, and keeps
// them as parsed; only a named curve with an uncompressed point is a key file of ours.
bool isNamedCurveKeyWithUncompressedPoint(const EVP_PKEY& key) {
  if (EVP_PKEY_get_base_id(&key) != EVP_PKEY_EC) return false;
  if (utf8Param(key, OSSL_PKEY_PARAM_EC_ENCODING) != OSSL_PKEY_EC_ENCODING_GROUP) return false;
  if (utf8Param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT) != OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED)
    return false;
  std::optional<std::string> group = utf8Param(key, OSSL_PKEY_PARAM_GROUP_NAME);
  return group && isSupportedCurve(OBJ_txt2nid(group->c_str()));
}

// DER has one encoding per value: anything the parser tolerated (long-form lengths and the
// like) shows up as a difference here.
bool reencodesTo(const EVP_PKEY& key, std::string_view der) {
  unsigned char* out = nullptr;
  int length = i2d_PUBKEY(&key, &out);
  OpensslBytesPtr owned(out);
  return length > 0 && std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length)) == der;
}

// Catches the point at infinity, which the parser lets through. The quick check (on the
// curve, not infinity) is complete here: every accepted curve has cofactor 1, so a point on
// it lies in the group of prime order, and the full check's n·Q test only costs time
// (a third of a login's pass).
bool passesPublicCheck(EVP_PKEY& key) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  return ctx && EVP_PKEY_public_check_quick(ctx.get()) == 1;
}

EvpPkeyPtr parseEcSubjectPublicKeyInfo(std::string_view der) {
  const unsigned char* cursor = asBytes(der.data());
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return nullptr;
  const bool consumedAll = cursor == asBytes(der.data()) + der.size();
  if (!consumedAll || !isNamedCurveKeyWithUncompressedPoint(*key) || !reencodesTo(*key, der) ||
      !passesPublicCheck(*key))
    return nullptr;
  return key;
}

// The key file: only the key parsed last is worth keeping.
ParsedKeyCache& parsedKeys() {
  static ParsedKeyCache cache(1);
  return cache;
}

}  // namespace

Result<std::shared_ptr<const PublicKey>> ParsePublicKeyPem(std::string_view pem) {
  OpensslErrorScope errors;
  std::optional<std::string> der = firstPemBlockBody(pem);
  if (!der) return loadError();
  EvpPkeyPtr key = parseEcSubjectPublicKeyInfo(*der);
  if (!key) return loadError();
  auto publicKey = std::make_shared<const PublicKey>(key.get());
  (void)key.release();  // publicKey owns it now
  return publicKey;
}

Result<std::shared_ptr<const PublicKey>> LoadPublicKey(PublicKeySupplier& sup) {
  Result<File> reader = sup.GetPublicKeyReader();
  if (!reader) return std::unexpected(reader.error());
  // The File owns the descriptor, so the stream is closed as this function returns.
  Result<std::string> pem = ReadAll(*reader, kMaxPublicKeyBytes);
  if (!pem) return std::unexpected(pem.error());
  return parsedKeys().Parse(std::move(*pem));
}

Result<std::shared_ptr<const PublicKey>> ParsedKeyCache::Parse(std::string pem) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [text, key] : kept_)
      if (text == pem) return key;
  }
  auto parsed = ParsePublicKeyPem(pem);
  if (!parsed) return parsed;
  std::lock_guard lock(mutex_);
  if (kept_.size() >= capacity_) kept_.pop_front();
  kept_.emplace_back(std::move(pem), *parsed);
  return parsed;
}

}  // namespace commons
