// SPDX-License-Identifier: Apache-2.0
#include "signer.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/signature.hpp"

namespace korvelctl {

using commons::Fail;
using commons::Result;

namespace {

constexpr int kHalf = 66;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

std::unexpected<commons::Error> opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Fail(std::string(what) + ": " + buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<PrivateKey> GenerateP521Key() {
  EVP_PKEY* key = EVP_EC_gen("P-521");
  if (!key) return opensslError("cannot generate a P-521 key");
  return PrivateKey(key);
}

Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return opensslError("cannot encode the private key");
  return bioText(bio.get());
}

Result<std::string> PublicKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return opensslError("cannot encode the public key");
  return bioText(bio.get());
}

Result<PrivateKey> ReadPrivateKeyPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return opensslError("not a PEM private key");
  PrivateKey owned(key);
  char curve[64] = "";
  const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
                  EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, nullptr) == 1;
  const std::string_view name(curve);
  if (!ec || (name != "P-521" && name != "secp521r1")) return Fail("the private key is not an EC key on P-521");
  return owned;
}

Result<std::string> SignES512(EVP_PKEY* key, std::string_view payload) {
  commons::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key) != 1)
    return opensslError("cannot start signing");
  std::size_t derLen = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &derLen, data, payload.size()) != 1) return opensslError("cannot sign");
  std::string der(derLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), out, &derLen, data, payload.size()) != 1) return opensslError("cannot sign");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  commons::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return opensslError("cannot decode the signature");
  std::string raw(2 * kHalf, '\0');
  auto* rawOut = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rawOut, kHalf) != kHalf ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rawOut + kHalf, kHalf) != kHalf)
    return Fail("the signature does not fit 66-byte halves: is the key on P-521?");
  return raw;
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string CommandPayloadText(std::string_view command, const std::vector<std::string>& args) {
  std::string out = "{\"command\":" + JsonQuote(command) + ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + JsonQuote(args[i]);
  return out + "]}";
}

std::string AuthPayloadText(std::string_view username, std::string_view sha256, std::string_view token) {
  return "{\"username\":" + JsonQuote(username) + ",\"sha256\":" + JsonQuote(sha256) +
         ",\"token\":" + JsonQuote(token) + "}";
}

std::string EnvelopeText(std::string_view payload, std::string_view rawSignature, std::string_view kid) {
  std::string text =
      "{\"payload\":" + JsonQuote(payload) + ",\"sign\":\"" + commons::Base64UrlEncode(rawSignature) + "\"";
  if (!kid.empty()) text += ",\"kid\":" + JsonQuote(kid);
  return text + "}\n";
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return opensslError("no random bytes");
  return commons::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace korvelctl
