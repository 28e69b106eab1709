// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the signing key lives: a PEM file on disk, or a token reached through PKCS#11. Every
// signature from either is checked with the public half before an envelope is written.
#include <memory>
#include <string>
#include <string_view>

#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The public half, as the machines load it from public.pem.
  virtual const commons::PublicKey& Public() const = 0;

 protected:
  // The raw r || s over payload, unchecked.
  virtual commons::Result<std::string> signRaw(std::string_view payload) = 0;
  friend commons::Result<std::string> SignChecked(KeySource& key, std::string_view payload);
};

// The 132-byte ES512 signature over payload, verified with the source's public key the way
// the machines verify it: a signature from a faulty token or a mismatched key pair never
// reaches a stick.
commons::Result<std::string> SignChecked(KeySource& key, std::string_view payload);

// A private key PEM file (PKCS#8 or traditional), which must be an EC key on P-521.
commons::Result<std::unique_ptr<KeySource>> LoadFileKey(const std::string& path);

}  // namespace korvelctl
