// SPDX-License-Identifier: Apache-2.0
#include "commons/fleet/revocations.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "commons/config/settings.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {

namespace {

// A version kept among the fingerprints: no fingerprint starts so.
constexpr std::string_view kVersionLine = "version ";

using Lines = std::vector<std::string>;

std::optional<std::int64_t> versionOfLine(std::string_view line) {
  if (!line.starts_with(kVersionLine)) return std::nullopt;
  line.remove_prefix(kVersionLine.size());
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

Lines notIn(const Lines& wanted, const Lines& recorded) {
  Lines out;
  for (const std::string& w : wanted)
    if (std::ranges::find(recorded, w) == recorded.end() && std::ranges::find(out, w) == out.end()) out.push_back(w);
  return out;
}

// The run-once store is root's alone, in a directory like the one the daemon's service gets:
// on a machine with the module alone, the list makes it.
Result<UniqueFd> openStore(const std::string& path, mode_t mode, bool makeDirectory) {
  const std::string dir = DirectoryOf(path);
  if (makeDirectory && PathIsMissing(dir) && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(SysError("mkdir", dir, errno));
  return OpenTokenFile(path, mode);
}

Status recordInto(const std::string& path, const Lines& lines, mode_t mode, bool makeDirectory = false) {
  if (lines.empty()) return {};
  auto fd = openStore(path, mode, makeDirectory);
  if (!fd) return std::unexpected(fd.error());
  auto store = TokenStore::NewTokenStore(fd->get());
  if (!store) return std::unexpected(store.error());
  auto recorded = store->RecordAll(lines);
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

RevocationLine note(std::string text) { return {false, std::move(text)}; }
RevocationLine fault(std::string text) { return {true, std::move(text)}; }

// Every store first, the version last, with the keys: a crash in between leaves a version
// not applied, so the next plug applies the whole list again.
Status applyList(const RevocationList& list, const RevocationStores& stores) {
  if (auto s = recordInto(stores.jti, list.Jti, 0600, true); !s) return s;
  if (auto s = recordInto(stores.tokens, list.Tokens, 0644); !s) return s;
  Lines keys = list.Keys;
  keys.push_back(std::string(kVersionLine) + std::to_string(list.Version));
  return recordInto(stores.revokedKeys, keys, 0644);
}

struct VerifiedList {
  RevocationList list;
  std::string signer;
};

// The envelope at the stick's top, verified and decoded; none when the stick has no list.
Result<std::optional<VerifiedList>> readList(const StickDir& root, const PublicKey& main,
                                             const std::vector<KeyringKey>& ring, const Lines& revoked) {
  struct stat st {};
  if (::fstatat(root.fd.get(), std::string(kRevocationsName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return std::nullopt;
  auto file = OpenEnvelope(root, kRevocationsName);
  if (!file) return std::unexpected(file.error());
  auto envelope = LoadJson(std::move(*file));
  if (envelope.error) return std::unexpected(*envelope.error);
  if (!envelope.value) return Fail("no envelope: the file holds null");
  auto signer = FindSigner(*envelope.value, main, ring, {KeyRole::Both, &revoked});
  if (!signer) return Fail(signer.error().refusedKey.value_or("sign mismatch"));
  auto list = DecodeRevocations(envelope.value->Payload);
  if (list.error) return Fail(Format("impossible to parse payload : %s", *list.error));
  std::string fingerprint = signer->fingerprint.empty() ? KeyFingerprint(*signer->key) : signer->fingerprint;
  return VerifiedList{std::move(*list.value), std::move(fingerprint)};
}

RevocationLine applyVerified(const VerifiedList& verified, std::int64_t applied, const RevocationStores& stores) {
  const RevocationList& list = verified.list;
  if (std::ranges::find(list.Keys, verified.signer) != list.Keys.end())
    return fault(Format("Revocation list refused : key %s revokes itself", verified.signer));
  if (list.Version <= applied)
    return note(Format("Revocation list version %d ignored : version %d applied already", list.Version, applied));
  if (auto done = applyList(list, stores); !done)
    return fault(Format("Revocation list version %d not applied : %s", list.Version, done.error()));
  return note(Format("Revocation list version %d applied : %d jti, %d tokens, %d keys", list.Version, list.Jti.size(),
                     list.Tokens.size(), list.Keys.size()));
}

// Unreadable, the list of revoked keys cannot say which keys are good: none is.
Lines everyKey(const PublicKey& main, const std::vector<KeyringKey>& ring) {
  Lines all{KeyFingerprint(main)};
  for (const KeyringKey& k : ring) all.push_back(k.fingerprint);
  return all;
}

}  // namespace

bool IsKeyFingerprint(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Decoded<RevocationList> DecodeRevocations(std::string_view payload) {
  std::optional<std::int64_t> version;
  std::optional<Lines> jti, tokens, keys;
  const JsonField fields[] = {
      {"version", PresentInteger{&version, 1, kMaxRevocationVersion}},
      {"jti", PresentTextList{&jti}},
      {"tokens", PresentTextList{&tokens}},
      {"keys", PresentTextList{&keys}},
  };
  Result<DecodeOutcome> outcome = DecodeRecord(payload, "revocation list", fields);
  if (!outcome) return {std::nullopt, std::move(outcome.error())};
  if (outcome->typeError) return {std::nullopt, std::move(outcome->typeError)};
  if (!version) return {std::nullopt, Error{"no version"}};
  RevocationList list{*version, jti.value_or(Lines{}), tokens.value_or(Lines{}), keys.value_or(Lines{})};
  // Named by place, not by text: an error line holds nothing a stick wrote.
  for (std::size_t i = 0; i < list.Keys.size(); ++i)
    if (!IsKeyFingerprint(list.Keys[i])) return {std::nullopt, Error{Format("not a key fingerprint at keys[%d]", i)}};
  return {std::move(list), std::nullopt};
}

RevocationStores RevocationStoresOf(const Config& props) {
  return {ValueOr(props, kJtiStore), ValueOr(props, kTokenStore), ValueOr(props, kRevokedKeys)};
}

Result<RevokedKeys> LoadRevokedKeys(const std::string& path) {
  auto lines = ReadTokenFileIfAny(path);
  if (!lines) return std::unexpected(lines.error());
  RevokedKeys revoked;
  for (std::string& line : *lines) {
    if (auto version = versionOfLine(line)) revoked.version = std::max(revoked.version, *version);
    else if (IsKeyFingerprint(line)) revoked.keys.push_back(std::move(line));
  }
  return revoked;
}

Result<RevocationPlan> PlanRevocations(const RevocationList& list, const RevocationStores& stores) {
  auto revoked = LoadRevokedKeys(stores.revokedKeys);
  if (!revoked) return std::unexpected(revoked.error());
  auto jti = ReadTokenFileIfAny(stores.jti);
  if (!jti) return std::unexpected(jti.error());
  auto tokens = ReadTokenFileIfAny(stores.tokens);
  if (!tokens) return std::unexpected(tokens.error());
  return RevocationPlan{
      revoked->version,
      {list.Version, notIn(list.Jti, *jti), notIn(list.Tokens, *tokens), notIn(list.Keys, revoked->keys)}};
}

StickRevocations ApplyStickRevocations(const StickDir& root, const Config& props, const PublicKey& main,
                                       const std::vector<KeyringKey>& ring) {
  const RevocationStores stores = RevocationStoresOf(props);
  StickRevocations out;
  auto revoked = LoadRevokedKeys(stores.revokedKeys);
  if (!revoked) {
    out.lines.push_back(fault(Format("Revoked keys not read : %s", revoked.error())));
    out.revokedKeys = everyKey(main, ring);
    return out;
  }
  out.revokedKeys = revoked->keys;
  auto verified = readList(root, main, ring, revoked->keys);
  if (!verified) out.lines.push_back(fault(Format("Revocation list refused : %s", verified.error())));
  if (!verified || !*verified) return out;
  out.lines.push_back(applyVerified(**verified, revoked->version, stores));
  if (auto after = LoadRevokedKeys(stores.revokedKeys)) out.revokedKeys = std::move(after->keys);
  return out;
}

}  // namespace commons
