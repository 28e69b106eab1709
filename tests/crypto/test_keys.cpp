// SPDX-License-Identifier: Apache-2.0
#include "test_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace testsupport {

using namespace commons;
namespace {

// Lets unique_ptr free the certificate when a later step throws.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct EcGroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

// Test set-up that cannot go on; gtest reports the exception as a failure of the test.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string bytesOf(const unsigned char* p, int length) {
  // The i2d functions return a negative number on failure, so this must come before the pointer is
  // read.
  require(length > 0, "encoding failed");
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
}

std::string standardBase64(std::string_view der) {
  // Four characters for each started group of three bytes, and one place for the NUL that
  // EVP_EncodeBlock adds. For 158 bytes that is 4 * 53 + 1 = 213.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), asBytes(der.data()), static_cast<int>(der.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Writes a DER length in its shortest form. Below 128 it is one byte; otherwise a byte with the
// top bit set tells how many follow. 155 gives 81 9b, and 300 gives 82 01 2c.
std::string derLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string digits;
  // Takes the lowest byte first and inserts it in front, so the digits end up with the highest
  // byte first.
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
  return std::string(1, static_cast<char>(0x80 | digits.size())) + digits;
}

}  // namespace

EvpPkeyPtr NewEcKey(const char* curve) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  require(key != nullptr, "EC key generation failed");
  return key;
}

EvpPkeyPtr NewKey(const char* algorithm) {
  // EVP_PKEY_Q_keygen is variadic and reads RSA's bit count as a size_t, so the type has to be
  // spelled out: a plain 2048 would be passed as an int.
  EvpPkeyPtr key(std::string_view(algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
  require(key != nullptr, "key generation failed");
  return key;
}

std::string SpkiDer(const EVP_PKEY& key) {
  // A null pointer asks OpenSSL to allocate the buffer.
  unsigned char* out = nullptr;
  int length = i2d_PUBKEY(&key, &out);
  // Takes ownership before the length is checked, so the buffer is freed even if bytesOf throws.
  OpensslBytesPtr owned(out);
  return bytesOf(out, length);
}

std::string SpkiDerWith(const EVP_PKEY& key, const char* param, const char* value) {
  // Works on a duplicate, because the parameter changes how the key is encoded from then on and
  // the caller's key must stay as it is. The cast is needed since EVP_PKEY_dup takes a non-const
  // pointer.
  EvpPkeyPtr copy(EVP_PKEY_dup(const_cast<EVP_PKEY*>(&key)));
  require(copy && EVP_PKEY_set_utf8_string_param(copy.get(), param, value) == 1, "setting a key parameter failed");
  return SpkiDer(*copy);
}

std::string SelfSignedCertificateDer(EVP_PKEY& key) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  require(cert != nullptr, "X509_new failed");
  // Points into the certificate, which keeps ownership, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters. The common name goes in before the name is copied as issuer, which makes
  // the two equal, and signing comes last because it covers all the fields set before. X509_sign
  // returns the signature's size, hence the comparison with 0.
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, asBytes("operator"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), &key) == 1 &&
              X509_sign(cert.get(), &key, EVP_sha512()) > 0,
          "building a certificate failed");
  unsigned char* out = nullptr;
  int length = i2d_X509(cert.get(), &out);
  OpensslBytesPtr owned(out);
  return bytesOf(out, length);
}

// The content is taken as it is, so calls can be nested to build structures from the inside out.
std::string DerTlv(unsigned char tag, std::string_view content) {
  return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + std::string(content);
}

std::string EcSpki(std::string_view curveOid, std::string_view point) {
  // Holds the tag and length as well as the identifier; curveOid must come in the same complete
  // form, as the two are simply joined.
  static constexpr std::string_view kOidEcPublicKey{"\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01", 9};
  std::string algorithm = DerTlv(0x30, std::string(kOidEcPublicKey) + std::string(curveOid));
  // The zero byte at the start of the BIT STRING says that no bits of its last byte are unused.
  // The point is not checked, which lets the tests encode ones that OpenSSL would not produce.
  return DerTlv(0x30, algorithm + DerTlv(0x03, std::string(1, '\0') + std::string(point)));
}

std::string PemBody(std::string_view der, std::string_view lineEnd) {
  const std::string base64 = standardBase64(der);
  std::string out;
  // Lines of 64 characters, the last one possibly shorter. Empty input gives no line at all.
  for (std::size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + std::string(lineEnd);
  return out;
}

std::string Pem(std::string_view label, std::string_view der, std::string_view lineEnd) {
  const std::string end(lineEnd);
  return "-----BEGIN " + std::string(label) + "-----" + end + PemBody(der, lineEnd) + "-----END " + std::string(label) +
         "-----" + end;
}

std::string PublicKeyPem(const EVP_PKEY& key) { return Pem("PUBLIC KEY", SpkiDer(key)); }

// Goes through the library's own parser, so tests of signatures also depend on PEM loading; a
// failure there is thrown and not returned.
std::shared_ptr<const PublicKey> LoadedKey(const EVP_PKEY& key) {
  auto loaded = ParsePublicKeyPem(PublicKeyPem(key));
  require(loaded.has_value(), "a freshly made key did not load");
  return *loaded;
}

std::string SignDer(EVP_PKEY& key, std::string_view payload, const EVP_MD* md) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The first EVP_DigestSign has no buffer and only reports the greatest length the signature may
  // have.
  require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, &key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &length, asBytes(payload.data()), payload.size()) == 1,
          "signing failed");
  std::string der(length, '\0');
  require(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, asBytes(payload.data()),
                         payload.size()) == 1,
          "signing failed");
  // A DER signature varies in length with the values of r and s, so the second call may write less
  // than was reserved.
  der.resize(length);
  return der;
}

// Turns OpenSSL's DER signature into r || s, each padded with leading zeros to half bytes. With
// half = 66 a P-256 signature takes on the size of an ES512 one.
std::string SignRaw(EVP_PKEY& key, std::string_view payload, std::size_t half, const EVP_MD* md) {
  std::string der = SignDer(key, payload, md);
  // A separate pointer, because d2i_ECDSA_SIG moves it past what it has read.
  const unsigned char* cursor = asBytes(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  require(sig != nullptr, "OpenSSL's signature did not parse");
  std::string raw(2 * half, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // BN_bn2binpad returns -1 when the number needs more than half bytes, so too small a half throws
  // instead of cutting digits off.
  require(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(half)) > 0 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + half, static_cast<int>(half)) > 0,
          "r or s does not fit");
  return raw;
}

std::string CurveOrder(int nid, std::size_t width) {
  std::unique_ptr<EC_GROUP, EcGroupDeleter> group(EC_GROUP_new_by_curve_name(nid));
  require(group != nullptr, "unknown curve");
  std::string out(width, '\0');
  // The order belongs to the group, so it is copied out before the group is freed.
  require(BN_bn2binpad(EC_GROUP_get0_order(group.get()), reinterpret_cast<unsigned char*>(out.data()),
                       static_cast<int>(width)) > 0,
          "order does not fit");
  return out;
}

// Adds two big-endian numbers without reducing the sum, which is how the tests get values of at
// least n. A sum wider than width throws.
std::string AddBigEndian(std::string_view a, std::string_view b, std::size_t width) {
  BignumPtr x(BN_bin2bn(asBytes(a.data()), static_cast<int>(a.size()), nullptr));
  BignumPtr y(BN_bin2bn(asBytes(b.data()), static_cast<int>(b.size()), nullptr));
  // The sum replaces x, which BN_add permits.
  require(x && y && BN_add(x.get(), x.get(), y.get()) == 1, "BN_add failed");
  std::string out(width, '\0');
  require(BN_bn2binpad(x.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) > 0,
          "sum does not fit");
  return out;
}

}  // namespace testsupport
