// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/private_key.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/ossl_errors.hpp"

namespace commons {

namespace {

// Makes, reads and writes P-521 private keys and signs with them. OpenSSL handles go into owning
// pointers as soon as they are made, so early returns free them. SignES512 turns OpenSSL's DER
// signature into two fixed halves of kHalf bytes: 521 bits need 66 bytes, as 65 hold only 520.
constexpr int kHalf = 66;

// Copies the text, since data points into memory that goes away with the BIO; the length is
// explicit because no terminator is promised.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<PrivateKey> GenerateP521Key() {
  EVP_PKEY* key = EVP_EC_gen("P-521");
  if (!key) return OpensslFailure("cannot generate a P-521 key");
  return PrivateKey(key);
}

// The null cipher means the PEM is written unencrypted, so the caller must protect the text.
Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return OpensslFailure("cannot encode the private key");
  return bioText(bio.get());
}

Result<std::string> PublicKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return OpensslFailure("cannot encode the public key");
  return bioText(bio.get());
}

Result<PrivateKey> ReadPrivateKeyPem(std::string_view pem) {
  // The BIO reads pem in place without a copy, so pem must stay alive until the parse is done.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return OpensslFailure("not a PEM private key");
  // Owned before the curve check, so that a refused key is freed too.
  PrivateKey owned(key);
  char curve[64] = "";
  const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
                  EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, nullptr) == 1;
  const std::string_view name(curve);
  // One curve under two names, the NIST one and the SEC one; either may be reported.
  if (!ec || (name != "P-521" && name != "secp521r1")) return Fail("the private key is not an EC key on P-521");
  return owned;
}

Result<std::string> SignES512(EVP_PKEY* key, std::string_view payload) {
  commons::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key) != 1)
    return OpensslFailure("cannot start signing");
  // The first call only asks for the largest possible length, 139 bytes on P-521. The second sets
  // derLen to the real one, often shorter, so the decoder below gets derLen and not der.size().
  std::size_t derLen = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &derLen, data, payload.size()) != 1) return OpensslFailure("cannot sign");
  std::string der(derLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), out, &derLen, data, payload.size()) != 1) return OpensslFailure("cannot sign");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  commons::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return OpensslFailure("cannot decode the signature");
  std::string raw(2 * kHalf, '\0');
  auto* rawOut = reinterpret_cast<unsigned char*>(raw.data());
  // Pads on the left: a 65-byte r gets one leading zero byte, so s always starts at offset 66. A
  // number too long for its half gives -1.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rawOut, kHalf) != kHalf ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rawOut + kHalf, kHalf) != kHalf)
    return Fail("the signature does not fit 66-byte halves: is the key on P-521?");
  return raw;
}

}  // namespace commons
