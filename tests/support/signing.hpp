// SPDX-License-Identifier: Apache-2.0
#pragma once
// Envelopes signed as the key holder signs them: a P-521 key pair made at run time and the
// ES512 signature, quoting and envelope of korvelctl's own code. No key lives in the tree.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "commons/crypto/public_key.hpp"
#include "signer.hpp"  // korvelctl's

namespace testsupport {

class SigningKey {
 public:
  SigningKey();  // throws when no key can be made
  EVP_PKEY* get() const { return key_.get(); }
  const std::string& PublicPem() const { return publicPem_; }
  std::string PrivatePem() const;
  // The public half as the machines load it.
  const std::shared_ptr<const commons::PublicKey>& Public() const { return public_; }

  // r || s, 132 bytes.
  std::string SignRaw(std::string_view payload) const;
  // The base64url text of SignRaw, an envelope's "sign".
  std::string Sign(std::string_view payload) const;
  // {"payload": ..., "sign": ...} signed with this key.
  std::string Envelope(std::string_view payload) const;

 private:
  commons::PrivateKey key_;
  std::string publicPem_;
  std::shared_ptr<const commons::PublicKey> public_;
};

// An envelope's text for any payload and sign text, a wrong one included.
std::string EnvelopeJson(std::string_view payload, std::string_view sign);

}  // namespace testsupport
