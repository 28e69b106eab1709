// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/trusted_keys.hpp"

#include "commons/config/settings.hpp"
#include "commons/crypto/key_file.hpp"
#include "commons/util/format.hpp"

namespace commons {

std::string ChooseKeyFile(const Config& props, const KeyNoteSink& note) {
  auto [configured, present] = props.Lookup(kPublicKey.key);
  if (!present) {
    note(KeyNote::Choice, "path not set, use default instead");
    return std::string(kPublicKey.fallback);
  }
  if (PathIsMissing(configured)) {
    note(KeyNote::Choice, Format("%v doesn't exists, use default instead", configured));
    return std::string(kPublicKey.fallback);
  }
  note(KeyNote::Choice, Format("Load public key %s", configured));
  return configured;
}

Result<File> KeyFileSupplier::GetPublicKeyReader() {
  auto file = OpenKeyFile(ChooseKeyFile(props_, note_));
  if (!file && IsKeyFileRefusal(file.error())) note_(KeyNote::Refusal, file.error().message);
  return file;
}

std::vector<KeyringKey> LoadConfiguredKeyring(const Config& props, const KeyNoteSink& note) {
  KeyringLoad ring = LoadKeyring(KeyringDir(props));
  for (const std::string& line : ring.notes) note(KeyNote::KeyringNote, line);
  for (const KeyringKey& k : ring.keys) note(KeyNote::KeyringKey, Format("Keyring key %s : %s", k.fingerprint, k.path));
  return std::move(ring.keys);
}

}  // namespace commons
