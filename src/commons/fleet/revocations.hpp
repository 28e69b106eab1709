// SPDX-License-Identifier: Apache-2.0
#pragma once
// Signed revocation lists, carried by any stick: the key holder retires a lost stick, or a
// lost key, on every machine by sending one list on the next stick each machine sees. A list
// is an envelope, revocations.json, whose payload names a version, jti values, tokens and key
// fingerprints. Applied, its jti values go into the run-once store, its tokens into the token
// store and its fingerprints into the machine's list of revoked keys, which both programs
// share and which no verification ever passes over again. The list of revoked keys also keeps
// the versions applied; only a higher one changes anything.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/stick/stick.hpp"
#include "commons/util/error.hpp"

namespace commons {

inline constexpr std::string_view kRevocationsName = "revocations.json";

// Versions are whole numbers from 1, up to what every JSON reader holds exactly.
inline constexpr std::int64_t kMaxRevocationVersion = (std::int64_t{1} << 53) - 1;

struct RevocationList {
  std::int64_t Version = 0;
  std::vector<std::string> Jti;
  std::vector<std::string> Tokens;
  std::vector<std::string> Keys;  // fingerprints, as KeyFingerprint writes them
  friend bool operator==(const RevocationList&, const RevocationList&) = default;
};

// {"version":N,"jti":[...],"tokens":[...],"keys":[...]}, members named as in every payload
// (exact, else folded; the last wins; others ignored). "version" is required; each list is a
// text or an array of texts, and may be absent; each key is 16 lower-case hexadecimal digits.
// Errors: the reader's, a type error, "no version", "not a key fingerprint at keys[N]".
Decoded<RevocationList> DecodeRevocations(std::string_view payload);

// Whether text is a fingerprint as KeyFingerprint writes it.
bool IsKeyFingerprint(std::string_view text);

// Where a list's entries go, from a program's configuration: JTI_STORE, TOKEN_STORE and
// REVOKED_KEYS.
struct RevocationStores {
  std::string jti;
  std::string tokens;
  std::string revokedKeys;
};
RevocationStores RevocationStoresOf(const Config& props);

// What REVOKED_KEYS holds: the fingerprints, and the highest version applied (0: none). A
// missing file holds nothing; one that cannot be read is an error.
struct RevokedKeys {
  std::vector<std::string> keys;
  std::int64_t version = 0;
};
Result<RevokedKeys> LoadRevokedKeys(const std::string& path);

// What applying a list here would change: the version applied now, and the entries of each
// kind that are not recorded yet.
struct RevocationPlan {
  std::int64_t applied = 0;
  RevocationList fresh;
};
Result<RevocationPlan> PlanRevocations(const RevocationList& list, const RevocationStores& stores);

// One line for a program's log; fault: an error rather than a note.
struct RevocationLine {
  bool fault = false;
  std::string text;
};

struct StickRevocations {
  std::vector<RevocationLine> lines;     // none for a stick without a list
  std::vector<std::string> revokedKeys;  // the machine's, after the stick's list: for SignerRules
};

// The one step both programs take first on every stick, before they look at anything else on
// it: the machine's revoked keys, and the stick's revocations.json applied when it verifies
// under a key good for both kinds that neither is revoked nor revokes itself. Each store is
// written under its own lock and synced (TokenStore); the version goes in last, so that a list
// cut short by a crash is applied again whole by the next plug. The lines:
//   "Revocation list version N applied : J jti, T tokens, K keys"
//   "Revocation list version N ignored : version M applied already"
//   "Revocation list refused : REASON" (unreadable, unsigned, a key that may not sign it, ...)
//   "Revocation list version N not applied : ERROR" (a store that cannot be written)
//   "Revoked keys not read : ERROR" (then every key counts as revoked: nothing verifies)
StickRevocations ApplyStickRevocations(const StickDir& root, const Config& props, const PublicKey& main,
                                       const std::vector<KeyringKey>& ring);

}  // namespace commons
