// SPDX-License-Identifier: Apache-2.0
#pragma once
// The keys a machine trusts: the key file (PUBLIC_KEY, else the default) and the keyring beside
// it (PUBLIC_KEY_DIR). Both programs choose and load them by these rules. The core never logs,
// so every line about them goes to the program's sink, which logs it on its own channel.
#include <functional>
#include <string>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"
#include "commons/util/file.hpp"
#include "commons/verdict/keyring.hpp"

namespace commons {

// What a line about the trusted keys tells, so that each program gives it its weight.
enum class KeyNote {
  Choice,       // which key file is read, and why
  Refusal,      // the key file breaks the key file's rules (OpenKeyFile)
  KeyringNote,  // a keyring file, or the whole directory, passed over
  KeyringKey,   // a keyring key taken
};
using KeyNoteSink = std::function<void(KeyNote, const std::string& line)>;

// The key file PUBLIC_KEY names, else the default. Only a path that is plainly absent falls
// back; any other trouble with it is the open's to report, so that a misconfiguration is never
// silently ignored. Notes one of "path not set, use default instead", "PATH doesn't exists, use
// default instead" or "Load public key PATH".
std::string ChooseKeyFile(const Config& props, const KeyNoteSink& note);

// The key file chosen as above, opened by the key file's rules; a refusal is noted as well.
class KeyFileSupplier final : public PublicKeySupplier {
 public:
  KeyFileSupplier(const Config& props, KeyNoteSink note) : props_(props), note_(std::move(note)) {}
  Result<File> GetPublicKeyReader() override;

 private:
  const Config& props_;
  KeyNoteSink note_;
};

// A key file named outright, as the key holder's tool and the benchmarks read one: no choice
// and none of the machines' rules for it.
class PathKeySupplier final : public PublicKeySupplier {
 public:
  explicit PathKeySupplier(std::string path) : path_(std::move(path)) {}
  Result<File> GetPublicKeyReader() override { return OpenRead(path_); }

 private:
  std::string path_;
};

// The keyring of props (KeyringDir): each of its notes, then "Keyring key FINGERPRINT : PATH"
// for each key taken, in that order.
std::vector<KeyringKey> LoadConfiguredKeyring(const Config& props, const KeyNoteSink& note);

}  // namespace commons
