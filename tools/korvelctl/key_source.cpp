// SPDX-License-Identifier: Apache-2.0
#include "key_source.hpp"

#include <string.h>

#include "commons/crypto/signature.hpp"
#include "files.hpp"
#include "signer.hpp"

namespace korvelctl {

namespace {

class FileKey : public KeySource {
 public:
  FileKey(commons::PrivateKey key, std::shared_ptr<const commons::PublicKey> pub)
      : key_(std::move(key)), pub_(std::move(pub)) {}
  const commons::PublicKey& Public() const override { return *pub_; }

 protected:
  commons::Result<std::string> signRaw(std::string_view payload) override {
    return commons::SignES512(key_.get(), payload);
  }

 private:
  commons::PrivateKey key_;
  std::shared_ptr<const commons::PublicKey> pub_;
};

}  // namespace

commons::Result<std::string> SignChecked(KeySource& key, std::string_view payload) {
  auto sig = key.signRaw(payload);
  if (!sig) return sig;
  if (auto s = commons::CheckES512Sign(key.Public(), payload, *sig); !s)
    return commons::Fail("the signature does not verify with the public key (" + s.error().message +
                         "): nothing written");
  return sig;
}

commons::Result<std::unique_ptr<KeySource>> LoadFileKey(const std::string& path) {
  auto pem = ReadSmallFile(path);
  if (!pem) return std::unexpected(pem.error());
  auto key = commons::ReadPrivateKeyPem(*pem);
  explicit_bzero(pem->data(), pem->size());
  if (!key) return std::unexpected(commons::Error{path + ": " + key.error().message});
  // The public half goes through the same PEM reader as on the machines.
  auto pubPem = commons::PublicKeyPem(key->get());
  if (!pubPem) return std::unexpected(pubPem.error());
  auto pub = commons::ParsePublicKeyPem(*pubPem);
  if (!pub) return std::unexpected(pub.error());
  return std::make_unique<FileKey>(std::move(*key), std::move(*pub));
}

}  // namespace korvelctl
