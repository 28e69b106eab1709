// SPDX-License-Identifier: Apache-2.0
#pragma once
// Keys, key files and signatures made at test time; no key material lives in the tree.
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/public_key.hpp"

namespace testsupport {

using commons::EvpPkeyPtr;

// curve: an OpenSSL group name such as "P-521" or "secp256k1".
EvpPkeyPtr NewEcKey(const char* curve);
EvpPkeyPtr NewKey(const char* algorithm);  // "RSA", "ED25519"

std::string SpkiDer(const EVP_PKEY& key);
// The SubjectPublicKeyInfo with one encoding parameter changed, e.g. the point format.
std::string SpkiDerWith(const EVP_PKEY& key, const char* param, const char* value);
std::string SelfSignedCertificateDer(EVP_PKEY& key);

// DER building blocks for hand-made SubjectPublicKeyInfo structures.
std::string DerTlv(unsigned char tag, std::string_view content);
std::string EcSpki(std::string_view curveOid, std::string_view point);
inline constexpr std::string_view kOidSecp521r1{"\x06\x05\x2B\x81\x04\x00\x23", 7};

// The base64 lines of a PEM body, 64 characters each, and a PEM block made of them.
std::string PemBody(std::string_view der, std::string_view lineEnd = "\n");
std::string Pem(std::string_view label, std::string_view der, std::string_view lineEnd = "\n");
std::string PublicKeyPem(const EVP_PKEY& key);
std::shared_ptr<const commons::PublicKey> LoadedKey(const EVP_PKEY& key);

// ECDSA over SHA-512 (or md), as OpenSSL writes it: DER.
std::string SignDer(EVP_PKEY& key, std::string_view payload, const EVP_MD* md = EVP_sha512());
// The same signature as r || s, each left-padded to half bytes.
std::string SignRaw(EVP_PKEY& key, std::string_view payload, std::size_t half = 66, const EVP_MD* md = EVP_sha512());

// The order n of a named curve, as a big-endian number of width bytes.
std::string CurveOrder(int nid, std::size_t width);
// a + b as big-endian numbers of width bytes.
std::string AddBigEndian(std::string_view a, std::string_view b, std::size_t width);

}  // namespace testsupport
