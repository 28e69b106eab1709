// SPDX-License-Identifier: Apache-2.0
#pragma once
// The keyring: verification keys trusted beside the key file, so that a new key pair can be
// trusted everywhere before the key holder signs with it, and the old one dropped afterwards.
// A directory of PEM files, each read under the key file's rules. The core never logs: each
// deliverable logs the notes of a load, one line each.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"

namespace commons {

struct OrvanJson;

// Each key costs one failed verification of every envelope signed by a key after it.
inline constexpr std::size_t kMaxKeyringKeys = 64;

// How a key is named to the administrator: the first 16 hexadecimal digits (lower case) of the
// SHA-256 of its SubjectPublicKeyInfo DER, as korvelctl fingerprint prints it.
std::string KeyFingerprint(const PublicKey& key);

// What a key may sign, by its file's name: "NAME.commands.pem" commands only, "NAME.logins.pem"
// logins only, any other "NAME.pem" (and the key file) both, so that the key that issues logins
// at a help desk cannot run root commands.
enum class KeyRole { Both, Commands, Logins };

struct KeyringKey {
  std::string path;
  std::string fingerprint;
  std::shared_ptr<const PublicKey> key;
  KeyRole role = KeyRole::Both;
};

struct KeyringLoad {
  std::vector<KeyringKey> keys;    // in name order
  std::vector<std::string> notes;  // why a file, or the whole directory, was passed over
};

// PUBLIC_KEY_DIR of a deliverable's configuration, else the default; empty when set empty,
// which turns the keyring off.
std::string KeyringDir(const Config& props);

// Never fails. A missing directory, an empty one and an empty path give no keys and no notes.
// Only names ending in ".pem" and not starting with "." are read, in byte order; each must be
// a regular file (links are not followed, nothing is opened before its type is known) owned
// by root and not writable by group or others, and hold a key by ParsePublicKeyPem's rules. A
// key already taken is not taken again. The directory itself must be owned by root and not
// writable by group or others, and every directory above it as UntrustedDirectoryAbove
// (key_file.hpp) says, else nothing in it is read. Parsed keys are reused for
// unchanged bytes, as for the key file.
KeyringLoad LoadKeyring(std::string_view dir);

// The keys a verdict trusts: the key file's and the keyring beside it (mostly none), less those
// revoked (fingerprints; none: nothing revoked).
struct TrustedKeys {
  const PublicKey& main;
  const std::vector<KeyringKey>& keyring;
  const std::vector<std::string>* revoked = nullptr;
};

struct Signer {
  const PublicKey* key;
  std::string fingerprint;
};

// The first of the main key, then the keyring's keys, under which the envelope's signature
// verifies. Error: the main key's own ("signature mismatch", ...), whatever the keyring holds.
// An envelope whose "kid" is the fingerprint of keys held here is checked under those keys
// only, one verification where the order above may take 65; when none of them verifies it,
// the error is the first one's. A "kid" that names no key held here changes nothing, and
// neither does any "kid" without a keyring, where the main key is the one key to try.
Result<Signer> FindSigner(const OrvanJson& envelope, const PublicKey& main, const std::vector<KeyringKey>& ring);

// What an envelope asks of the key that signed it.
struct SignerRules {
  // The kind it is (Commands, Logins; Both: it must be a key good for both); none: any key.
  std::optional<KeyRole> kind;
  // Fingerprints of keys that no verification uses again, the main key's included.
  const std::vector<std::string>* revoked = nullptr;
};

struct NoSigner {
  Error mismatch;  // the main key's verdict (or the named key's), as FindSigner above gives it
  // Set when a key did verify the signature but may not sign this envelope: "key FINGERPRINT is
  // for logins only" (or "for commands only"), "key FINGERPRINT is revoked".
  std::optional<std::string> refusedKey;
};

// The same under the rules: a key they rule out counts as no key, and the first such key that
// verified is named. An envelope whose "kid" names keys held here is checked under those
// alone, as above.
std::expected<Signer, NoSigner> FindSigner(const OrvanJson& envelope, const PublicKey& main,
                                           const std::vector<KeyringKey>& ring, const SignerRules& rules);

}  // namespace commons
