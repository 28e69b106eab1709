// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <optional>

#include "commons/crypto/es_sign.hpp"
#include "commons/crypto/ossl.hpp"
#include "commons/crypto/ossl_errors.hpp"
#include "commons/util/format.hpp"

namespace commons {
namespace {

// The byte length of a P-521 scalar, and so of r and of s in an ES512 signature.
constexpr std::size_t kEs512KeySize = 66;

std::unexpected<Error> mismatch() { return Fail("signature mismatch"); }

// The verifier takes the DER form of (r, s); build it from the two big-endian halves.
std::optional<std::string> derFromHalves(std::string_view signature, std::size_t keySize) {
  const int halfLength = static_cast<int>(keySize);
  BignumPtr r(BN_bin2bn(asBytes(signature.data()), halfLength, nullptr));
  BignumPtr s(BN_bin2bn(asBytes(signature.data() + keySize), halfLength, nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();  // sig owns both now
  (void)s.release();
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &out);
  OpensslBytesPtr owned(out);
  if (length <= 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

// Only 1 means valid: EVP_DigestVerify answers 0 for a wrong signature and a negative value
// for other failures.
bool verifiesDer(const PublicKey& pubKey, std::string_view payload, std::string_view der, const EVP_MD& hasher) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, &hasher, nullptr, pubKey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), asBytes(der.data()), der.size(), asBytes(payload.data()), payload.size()) == 1;
}

}  // namespace

Status checkESSign(const PublicKey& pubKey, std::string_view payload, std::string_view signature, std::size_t keySize,
                   EvpMdPtr hasher) {
  if (signature.size() != 2 * keySize)
    return Fail(Format("signature length mismatch. %d != %d", signature.size(), 2 * keySize));
  OpensslErrorScope errors;
  if (!hasher) return mismatch();
  std::optional<std::string> der = derFromHalves(signature, keySize);
  if (!der || !verifiesDer(pubKey, payload, *der, *hasher)) return mismatch();
  return {};
}

Status CheckES512Sign(const PublicKey& pubKey, std::string_view payload, std::string_view signature) {
  OpensslErrorScope errors;
  return checkESSign(pubKey, payload, signature, kEs512KeySize, EvpMdPtr(EVP_MD_fetch(nullptr, "SHA512", nullptr)));
}

std::string sha256_B64(std::string_view toHash) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  OpensslErrorScope errors;
  // Should hashing ever fail, the empty text matches no digest, so the check fails closed.
  if (EVP_Digest(toHash.data(), toHash.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string encoded = Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
  OPENSSL_cleanse(digest, sizeof digest);
  return encoded;
}

}  // namespace commons
