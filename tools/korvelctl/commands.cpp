// SPDX-License-Identifier: Apache-2.0
#include "commands.hpp"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/settings.hpp"
#include "commons/crypto/argon2id.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/fleet/machine_policy.hpp"
#include "commons/fleet/revocations.hpp"
#include "commons/json/json_writer.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/verdict/command.hpp"
#include "commons/verdict/authorization.hpp"
#include "commons/verdict/password_check.hpp"
#include "commons/verdict/payload.hpp"
#include "commons/verdict/trusted_keys.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/escape.hpp"
#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"
#include "argon2id_options.hpp"
#include "claim_options.hpp"
#include "files.hpp"
#include "check_stick.hpp"
#include "receipts.hpp"
#include "key_source.hpp"
#include "pkcs11_key.hpp"
#include "signer.hpp"
#include "stores.hpp"

namespace korvelctl {

// Carries out the korvelctl commands: makes key pairs, signs commands and authorizations, checks
// envelopes and records ids as used. RunCommand refuses clashing key options and hands the parsed
// Args to one handler, whose return value is 0 for success, 1 for a failure or refusal and 2 for
// wrong usage. The signing handlers build claims first, then the payload text, and leave signing,
// reading back and writing to writeEnvelope. Verify shows a payload only after a key has verified
// it. Verdicts and fingerprints go to standard output, notes and errors to standard error.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "korvelctl: %s\n(run korvelctl --help for the usage)\n", message.c_str());
  return 2;
}

namespace {

// For failures after the arguments were understood; status 1 keeps them apart from UsageError's 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "korvelctl: %s\n", message.c_str());
  return 1;
}

// A path option's value, or the fallback without one.
std::string pathOr(const std::optional<std::filesystem::path>& given, const std::string& fallback) {
  return given ? given->string() : fallback;
}

// The last value of a repeatable option, where a command takes one.
std::string lastOr(const std::vector<std::filesystem::path>& given, const std::string& fallback) {
  return given.empty() ? fallback : given.back().string();
}

// An empty --to names no directory, and --out (or the file here) counts instead.
std::optional<std::filesystem::path> targetDir(const Args& a) {
  if (!a.to || a.to->empty()) return std::nullopt;
  return a.to;
}

std::string outputPath(const Args& a, const std::string& fileName) {
  if (auto dir = targetDir(a)) return (*dir / fileName).string();
  return pathOr(a.out, fileName);
}

PinFrom pinFrom(const Args& a) { return a.pinStdin ? PinFrom::Stdin : PinFrom::Terminal; }

// A --to directory that cannot take the envelope, and what to do about it.
commons::Status checkTargetDir(const std::filesystem::path& to) {
  const std::string& dir = to.native();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return commons::Fail("--to " + dir + ": " + commons::ErrnoText(errno) +
                         ": mount the stick there first (lsblk -f names its partition)");
  if (!S_ISDIR(st.st_mode))
    return commons::Fail("--to " + dir + ": not a directory: give the directory where the stick is mounted");
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
    return commons::Fail("--to " + dir + ": mounted read-only: mount the stick read-write");
  if (::access(dir.c_str(), W_OK) != 0)
    return commons::Fail("--to " + dir + ": not writable by you (uid " + std::to_string(::getuid()) +
                         "): mount the stick so that you may write it (uid=" + std::to_string(::getuid()) +
                         " among its mount options), or sign as its owner");
  return {};
}

// The directory is checked first, so that no PIN or password is asked for an envelope that
// could not be written.
commons::Result<std::unique_ptr<KeySource>> loadKey(const Args& a) {
  if (auto dir = targetDir(a))
    if (auto writable = checkTargetDir(*dir); !writable) return std::unexpected(writable.error());
  if (a.pkcs11) return OpenTokenKey(*a.pkcs11, pinFrom(a));
  const std::string path = pathOr(a.privateKey, "");
  if (path.empty())
    return commons::Fail(
        "no key to sign with: give --private-key FILE (korvelctl keygen makes korvel-private.pem) or --pkcs11 URI");
  return LoadFileKey(path);
}

int writeEnvelope(const Args& a, KeySource& key, const std::string& payload, const std::string& fileName,
                  unsigned mode) {
  auto sig = SignChecked(key, payload);
  if (!sig) return fail(sig.error().message);
  // The signer's name, so that a machine with a keyring checks under that key alone.
  const std::string text = commons::EnvelopeText(payload, *sig, commons::KeyFingerprint(key.Public()));
  // The machines sign-check the payload as their reader decodes it: text that is not valid
  // UTF-8 would decode to other bytes and never verify.
  auto readBack = commons::DecodeEnvelope(text);
  if (readBack.error || !readBack.value || readBack.value->Payload != payload)
    return fail("a command, argument, user name or token is not valid UTF-8: the envelope could never verify");
  const std::string path = outputPath(a, fileName);
  if (auto w = WriteNewFile(path, text, mode, a.force); !w) return fail(w.error().message);
  std::fprintf(stderr, "wrote %s\n", path.c_str());
  return 0;
}

// On standard output, so that a script can take it: the name the machines' logs give the key.
void printFingerprint(const std::string& publicPem) {
  if (auto key = commons::ParsePublicKeyPem(publicPem))
    std::printf("fingerprint: %s\n", commons::KeyFingerprint(**key).c_str());
}

// --force replaces a key file without asking: said once the new one is in place, since the
// machines that hold the old public key refuse whatever the new key signs.
void noteReplaced(const std::string& path, bool existed) {
  if (existed)
    std::fprintf(stderr,
                 "note: %s replaced the key file that was there; machines that trust the old key refuse "
                 "what the new one signs\n",
                 path.c_str());
}

int keygenInToken(const Args& a) {
  const std::string pubPath = lastOr(a.publicKeys, "public.pem");
  const bool existed = Exists(pubPath);
  if (!a.force && existed) return fail(pubPath + " exists already; use --force to replace it");
  std::string publicPem;
  auto made = GenerateTokenKey(*a.pkcs11, pinFrom(a), [&](const std::string& pem) {
    publicPem = pem;
    return WriteNewFile(pubPath, pem, 0644, a.force);
  });
  if (!made) return fail(made.error().message);
  std::fprintf(stderr, "%s\nwrote %s (install it as /etc/korvel/public.pem)\n", made->c_str(), pubPath.c_str());
  noteReplaced(pubPath, existed);
  printFingerprint(publicPem);
  return 0;
}

}  // namespace

int Keygen(const Args& a) {
  if (a.pkcs11) return keygenInToken(a);
  const std::string privPath = pathOr(a.privateKey, "korvel-private.pem");
  const std::string pubPath = lastOr(a.publicKeys, "public.pem");
  auto key = commons::GenerateP521Key();
  if (!key) return fail(key.error().message);
  auto priv = commons::PrivateKeyPem(key->get());
  auto pub = commons::PublicKeyPem(key->get());
  if (!priv || !pub) return fail(priv ? pub.error().message : priv.error().message);
  // The two halves are replaced together or not at all: a private key without its public key
  // (or the other way round) signs envelopes that no machine accepts.
  const bool existed[] = {Exists(privPath), Exists(pubPath)};
  if (!a.force && (existed[0] || existed[1]))
    return fail((existed[0] ? privPath : pubPath) + " exists already; use --force to replace it");
  auto stagedPriv = commons::StagedFile::Write(privPath, *priv, 0600);
  explicit_bzero(priv->data(), priv->size());
  if (!stagedPriv) return fail(stagedPriv.error().message);
  auto stagedPub = commons::StagedFile::Write(pubPath, *pub, 0644);
  if (!stagedPub) return fail(stagedPub.error().message);
  if (auto c = stagedPub->Commit(); !c) return fail(c.error().message);
  if (auto c = stagedPriv->Commit(); !c) return fail(c.error().message);
  std::fprintf(stderr, "wrote %s (keep it secret) and %s (install it as /etc/korvel/public.pem)\n", privPath.c_str(),
               pubPath.c_str());
  noteReplaced(pubPath, existed[1]);
  printFingerprint(*pub);
  return 0;
}

namespace {

commons::Result<commons::Claims> claimsOf(const Args& a) {
  const ClaimOptions options{a.forIds, a.expires, a.notBefore, a.once};
  return ClaimsFromOptions(options, static_cast<std::int64_t>(::time(nullptr)));
}

// Said on standard error only, so that what scripts read stays as it was.
void noteUnbound(const commons::Claims& claims, commons::PayloadKind kind) {
  // A single claim of any sort is enough to leave the note out.
  if (HasClaims(claims)) return;
  std::fputs(kind == commons::PayloadKind::Command
                 ? "note: this command runs on every machine that trusts the key, every time, until the key is "
                   "replaced (--for, --expires and --once bind it)\n"
                 : "note: this authorization opens a login on every machine that trusts the key, once on each, "
                   "until the key is replaced (--for and --expires bind it)\n",
             stderr);
}

}  // namespace

// Claims are worked out before the key is loaded, so a wrong --for or --expires ends with status 2
// before a key file or token is opened.
int SignCommand(const Args& a) {
  if (a.positional.empty()) return UsageError("sign-command needs -- PROGRAM [ARG...]");
  auto claims = claimsOf(a);
  if (!claims) return UsageError(claims.error().message);
  auto key = loadKey(a);
  if (!key) return fail(key.error().message);
  // The first positional is the program and the rest are its arguments; the test for an empty list
  // above makes begin() + 1 valid.
  std::vector<std::string> rest(a.positional.begin() + 1, a.positional.end());
  // The claims have to be in the text before writeEnvelope signs it, since the signature covers
  // the payload as a whole.
  const std::string payload = WithClaims(CommandPayloadText(a.positional[0], rest), *claims);
  int rc = writeEnvelope(a, **key, payload, "command.json", 0644);
  // The id is shown so that it can be given to revoke --jti later.
  if (rc == 0 && claims->Jti) std::fprintf(stderr, "jti %s\n", claims->Jti->c_str());
  if (rc == 0) noteUnbound(*claims, commons::PayloadKind::Command);
  return rc;
}

namespace {

// Picks the digest by whether a cost was chosen: sha256_B64 without one, Argon2id with one. The
// Argon2id hash can fail, and that error is passed on, with no fall back to the fast digest.
commons::Result<std::string> authPayload(const std::string& user, const std::string& password, const std::string& token,
                                         const std::optional<commons::Argon2idCost>& slow) {
  if (!slow) return AuthPayloadText(user, commons::sha256_B64(password), token);
  auto phc = commons::HashArgon2id(password, *slow);
  if (!phc) return std::unexpected(phc.error());
  return Argon2idAuthPayloadText(user, *phc, token);
}

}  // namespace

int SignAuth(const Args& a) {
  const std::string user = a.user.value_or("");
  if (user.empty()) return UsageError("sign-auth needs --user NAME");
  if (a.once)
    return UsageError("--once is for sign-command: an authorization's token already opens one login per machine");
  auto claims = claimsOf(a);
  if (!claims) return UsageError(claims.error().message);
  auto slow = Argon2idCostFromOptions({a.argon2id, a.argon2idMemory, a.argon2idPasses, a.argon2idLanes});
  if (!slow) return UsageError(slow.error().message);
  auto token = a.tokens.empty() ? NewToken() : commons::Result<std::string>(a.tokens.back());
  if (!token) return fail(token.error().message);
  if (!commons::FitsOnOneLine(*token))
    return fail(
        "a token cannot hold a line feed, end with a carriage return or be longer than 65535 bytes: "
        "it could never be recorded");
  auto key = loadKey(a);
  if (!key) return fail(key.error().message);
  auto password = a.passwordStdin ? ReadPasswordLine() : AskPassword();
  if (!password) return fail(password.error().message);
  // The module refuses an empty password before it looks at any stick.
  if (password->empty()) return fail("the password is empty: no login could use it");
  auto payload = authPayload(user, *password, *token, *slow);
  explicit_bzero(password->data(), password->size());
  if (!payload) return fail(payload.error().message);
  int rc = writeEnvelope(a, **key, WithClaims(*payload, *claims), "auth.json", 0600);
  if (rc == 0) std::fprintf(stderr, "user %s, token %s\n", user.c_str(), token->c_str());
  if (rc == 0) noteUnbound(*claims, commons::PayloadKind::Auth);
  if (rc == 0 && !*slow)
    std::fputs(
        "note: this authorization carries a fast, unsalted digest of the password: whoever holds the stick "
        "can test guesses offline at billions a second (--argon2id makes each guess slow)\n",
        stderr);
  return rc;
}

namespace {

// The configuration of the program that would read the envelope: its demands are the machine's.
std::string_view configOf(commons::PayloadKind kind) {
  return kind == commons::PayloadKind::Command ? commons::kDaemonConfigPath : commons::kModuleConfigPath;
}

// What this machine would do with the envelope now, short of the user's password: its claims
// against its identity, clock and configuration, then its jti or token against its store.
// A key that a revocation list retired on this machine refuses all it signed, before its claims.
std::string revokedHere(const commons::Config& machine, const commons::PublicKey& signer) {
  auto revoked = commons::LoadRevokedKeys(commons::ValueOr(machine, commons::kRevokedKeys));
  if (!revoked) return "revoked keys not read : " + revoked.error().message;
  const std::string fingerprint = commons::KeyFingerprint(signer);
  return std::ranges::find(revoked->keys, fingerprint) == revoked->keys.end() ? ""
                                                                              : "key " + fingerprint + " is revoked";
}

// A payload as verify and revoke take it, read once: an authorization when it names its user,
// else a command (or, when that reading failed too, neither).
struct ReadPayload {
  commons::PayloadKind kind = commons::PayloadKind::Command;
  commons::AuthorizationRead auth;  // an authorization's parts
  commons::CommandRead command;     // a command's, or why it is none

  const commons::Decoded<commons::Claims>& claims() const {
    return kind == commons::PayloadKind::Auth ? auth.claims : command.claims;
  }
};

ReadPayload readPayload(const std::string& payload) {
  ReadPayload read;
  read.auth = commons::ReadAuthorization(payload);
  const auto& auth = read.auth.record;
  if (!auth.error && auth.value && !auth.value->Username.empty()) {
    read.kind = commons::PayloadKind::Auth;
    return read;
  }
  read.command = commons::ReadCommand(payload);
  return read;
}

// The machine's verdict with nothing spent: each id only looked up in the store it would be
// spent in. A store that cannot be read is no verdict, and is kept to be said as such.
class LookOnly final : public commons::OneTimeIds {
 public:
  explicit LookOnly(std::string store) : store_(std::move(store)) {}
  commons::Result<bool> Spend(std::string_view id) override {
    auto used = IsRecorded(store_, id);
    if (!used) {
      failure = used.error();
      return std::unexpected(used.error());
    }
    return !*used;
  }
  std::optional<commons::Error> failure;

 private:
  std::string store_;
};

// The verdict of the program that would read it, under the key that verified it; the key's
// revocation is revokedHere's, said before the verdict as the machines check it first.
std::string verdictHere(const commons::Config& machine, const commons::OrvanJson& envelope, commons::PayloadKind kind,
                        const commons::PublicKey& signer, LookOnly& ids) {
  const commons::Here here = commons::MachineHere(machine);
  const std::vector<commons::KeyringKey> none;
  const commons::TrustedKeys keys{signer, none};
  if (kind == commons::PayloadKind::Auth) {
    auto verdict = commons::JudgeAuthorizationShortOfLogin(envelope, keys, ids, here);
    return verdict ? "" : verdict.error().message;
  }
  const commons::CommandVerdict verdict = commons::JudgeCommand(envelope, keys, ids, here);
  if (!verdict.payload) return verdict.payload.error().message;
  return verdict.admitted ? "" : verdict.admitted.error().message;
}

int judgeHere(const Args& a, const commons::OrvanJson& envelope, commons::PayloadKind kind,
              const commons::PublicKey& signer) {
  const bool command = kind == commons::PayloadKind::Command;
  const StoreKind store = command ? StoreKind::Jti : StoreKind::Token;
  LookOnly ids(pathOr(a.store, ConfiguredStorePath(store)));
  // Read once, as the program that would read the envelope reads its own.
  const commons::Config machine = commons::LoadConfig(configOf(kind));
  std::string refusal = revokedHere(machine, signer);
  if (refusal.empty()) refusal = verdictHere(machine, envelope, kind, signer, ids);
  if (ids.failure) return fail("cannot read the " + std::string(StoreWord(store)) + " store: " + ids.failure->message);
  if (refusal.empty()) {
    std::printf(command ? "here: would run it now\n" : "here: would accept it now, with the user's password\n");
    return 0;
  }
  std::printf("here: would refuse it: %s\n", commons::EscapeLine(refusal, commons::ControlSpelling::Short).c_str());
  return 1;
}

// A text the envelope gave, on the one line it belongs to: a newline, a carriage return or a
// terminal sequence in an argument must not show as another line or steer the terminal, or
// the key holder could be shown something other than what a stick will run.
void printShown(const char* label, std::string_view text) {
  std::printf("%s: %s\n", label, commons::EscapeLine(text, commons::ControlSpelling::Short).c_str());
}

void printPayload(const std::string& payload, const ReadPayload& read) {
  printShown("payload", payload);
  if (read.kind == commons::PayloadKind::Auth) {
    const commons::OrvanAuthPayload& auth = *read.auth.record.value;
    printShown("username", auth.Username);
    printShown("token", auth.Token);
    const auto& slow = read.auth.argon2id;
    if (slow.value && *slow.value) printShown("argon2id", slow.value->value());
    else printShown("sha256", auth.Sha256);
    return;
  }
  const auto& cmd = read.command.record;
  if (cmd.error) {
    printShown("payload is neither an authorization nor a command", cmd.error->message);
    return;
  }
  const commons::OrvanCommandPayload empty;
  const auto& c = cmd.value ? *cmd.value : empty;
  printShown("command", c.Command);
  for (const auto& arg : c.Args) printShown("arg", arg);
}

// The path stays with its key so that Verify can say which of several files matched.
struct NamedKey {
  std::string path;
  std::shared_ptr<const commons::PublicKey> key;
};

// A public key file that does not load, said with what it holds instead and what to give.
std::string publicKeyError(const std::string& path, const commons::Error& error) {
  auto text = ReadSmallFile(path);
  if (!text) return text.error().message;
  if (text->find("PRIVATE KEY-----") != std::string::npos)
    return path + ": " + error.message +
           ": it holds a private key; give its public key (keygen writes it as public.pem)";
  if (text->find("-----BEGIN PUBLIC KEY-----") == std::string::npos)
    return path + ": " + error.message + ": no PEM public key (-----BEGIN PUBLIC KEY-----) in it";
  return path + ": " + error.message +
         ": its public key is none the machines take (EC on P-224, P-256, P-384 or P-521, uncompressed)";
}

// Each key names its file, and a file that does not load says what it holds.
commons::Result<std::vector<NamedKey>> loadVerificationKeys(const Args& a) {
  std::vector<std::string> paths(a.publicKeys.begin(), a.publicKeys.end());
  if (paths.empty()) paths.emplace_back(commons::kPublicKey.fallback);
  std::vector<NamedKey> keys;
  for (const std::string& path : paths) {
    commons::PathKeySupplier supplier(path);
    auto key = commons::LoadPublicKey(supplier);
    if (!key) return commons::Fail(publicKeyError(path, key.error()));
    keys.push_back({path, std::move(*key)});
  }
  return keys;
}

// The key that verifies as the machines choose it, the first key standing for the key file and
// the others for its keyring; else the verdict they give.
commons::Result<const NamedKey*> findVerifyingKey(const commons::OrvanJson& envelope,
                                                  const std::vector<NamedKey>& keys) {
  std::vector<commons::KeyringKey> ring;
  for (std::size_t i = 1; i < keys.size(); ++i)
    ring.push_back({keys[i].path, commons::KeyFingerprint(*keys[i].key), keys[i].key});
  auto signer = commons::FindSigner(envelope, *keys.front().key, ring);
  if (!signer) return std::unexpected(signer.error());
  const auto found = std::ranges::find_if(keys, [&](const NamedKey& k) { return k.key.get() == signer->key; });
  return found == keys.end() ? &keys.front() : &*found;
}

// Why an envelope does not verify, as far as korvelctl can tell, and what to try.
std::string signatureHint(const commons::OrvanJson& envelope, const std::vector<NamedKey>& keys) {
  if (envelope.Sign.empty())
    return "the envelope carries no signature (its \"sign\" is missing or empty): sign it with korvelctl sign-command "
           "or sign-auth";
  auto raw = commons::Base64UrlDecode(envelope.Sign);
  if (!raw) return "its \"sign\" is not base64url: sign it with korvelctl sign-command or sign-auth";
  if (raw->size() != 132)
    return "the signature is " + std::to_string(raw->size()) +
           " bytes, not the 132 of ES512 (r and s, 66 bytes each; a DER signature does not count): sign it with "
           "korvelctl";
  std::string tried;
  for (const NamedKey& k : keys)
    tried += (tried.empty() ? "" : ", ") + k.path + " (fingerprint " + commons::KeyFingerprint(*k.key) + ")";
  std::string hint = "it does not verify under " + tried;
  if (!envelope.Kid.empty()) hint += "; it names the key " + envelope.Kid + " as its signer";
  return hint +
         ": it was signed with another key or changed after signing; give the public key of the key that signed it";
}

// The machines' own words on standard output; what to make of them on standard error.
int refuseSignature(const commons::OrvanJson& envelope, const std::vector<NamedKey>& keys, const commons::Error& why) {
  std::printf("signature: %s\n", why.message.c_str());
  std::fprintf(stderr, "korvelctl: %s\n", signatureHint(envelope, keys).c_str());
  return 1;
}

}  // namespace

int Fingerprint(const Args& a) {
  if (a.positional.size() != 1) return UsageError("fingerprint needs exactly one FILE");
  commons::PathKeySupplier supplier(a.positional[0]);
  auto key = commons::LoadPublicKey(supplier);
  if (!key) return fail(publicKeyError(a.positional[0], key.error()));
  std::printf("%s\n", commons::KeyFingerprint(**key).c_str());
  return 0;
}

namespace {

// Where this machine keeps what a list fills: each store as the program that reads it has it.
commons::RevocationStores machineStores() {
  const commons::Config daemon = commons::LoadConfig(commons::kDaemonConfigPath);
  const commons::Config module = commons::LoadConfig(commons::kModuleConfigPath);
  return {commons::ValueOr(daemon, commons::kJtiStore), commons::ValueOr(module, commons::kTokenStore),
          commons::ValueOr(daemon, commons::kRevokedKeys)};
}

// What the list would change on this machine: each entry not yet recorded, or nothing at all
// for a version not above the one applied.
int judgeListHere(const commons::RevocationList& list) {
  auto plan = commons::PlanRevocations(list, machineStores());
  if (!plan) return fail("cannot read this machine's stores: " + plan.error().message);
  if (list.Version <= plan->applied) {
    std::printf("here: would ignore it: version %lld applied already\n", static_cast<long long>(plan->applied));
    return 1;
  }
  for (const auto& jti : plan->fresh.Jti) printShown("here: would revoke jti", jti);
  for (const auto& token : plan->fresh.Tokens) printShown("here: would revoke token", token);
  for (const auto& key : plan->fresh.Keys) printShown("here: would revoke key", key);
  std::printf("here: would apply it: %zu jti, %zu tokens, %zu keys not revoked yet\n", plan->fresh.Jti.size(),
              plan->fresh.Tokens.size(), plan->fresh.Keys.size());
  return 0;
}

int showRevocationList(const Args& a, const std::string& payload, const commons::RevocationList& list) {
  printShown("payload", payload);
  std::printf("revocation list version: %lld\n", static_cast<long long>(list.Version));
  for (const auto& jti : list.Jti) printShown("revokes jti", jti);
  for (const auto& token : list.Tokens) printShown("revokes token", token);
  for (const auto& key : list.Keys) printShown("revokes key", key);
  return a.here ? judgeListHere(list) : 0;
}

}  // namespace

int Verify(const Args& a) {
  if (a.positional.size() != 1) return UsageError("verify needs exactly one ENVELOPE file");
  auto keys = loadVerificationKeys(a);
  if (!keys) return fail(keys.error().message);
  auto file = commons::OpenRegular(a.positional[0]);
  if (!file) return fail(file.error().message);
  auto envelope = commons::LoadJson(std::move(*file));
  if (envelope.error) return fail(envelope.error->message);
  if (!envelope.value) return fail("no envelope: the file holds null");
  auto signer = findVerifyingKey(*envelope.value, *keys);
  if (!signer) return refuseSignature(*envelope.value, *keys, signer.error());
  std::printf("signature: valid\n");
  if (keys->size() > 1)
    std::printf("key: %s (fingerprint %s)\n", (*signer)->path.c_str(),
                commons::KeyFingerprint(*(*signer)->key).c_str());
  const std::string& payload = envelope.value->Payload;
  if (auto list = commons::DecodeRevocations(payload); list.value) return showRevocationList(a, payload, *list.value);
  const ReadPayload read = readPayload(payload);
  printPayload(payload, read);
  const auto kind = read.kind;
  // A payload of neither kind has no claims to show, and its output stays as it was.
  if (kind == commons::PayloadKind::Command && read.command.record.error) {
    if (!a.here) return 0;
    std::printf("here: would refuse it: the payload is no command\n");
    return 1;
  }
  const auto& claims = read.claims();
  if (claims.error) {
    printShown("claims: unreadable, so every machine refuses it", claims.error->message);
    return 1;
  }
  const commons::Claims bound = claims.value.value_or(commons::Claims{});
  for (const auto& line : DescribeClaims(bound))
    std::printf("%s\n", commons::EscapeLine(line, commons::ControlSpelling::Short).c_str());
  noteUnbound(bound, kind);
  return a.here ? judgeHere(a, *envelope.value, kind, *(*signer)->key) : 0;
}

namespace {

// The kind picks the default store and the word shown to the user, so it must match the sort of id
// held beside it.
struct Revocation {
  StoreKind kind;
  std::string id;
};

// The id a copy of an envelope makes dead: a command's jti or an authorization's token. No
// signature check: recording an id only ever refuses more.
commons::Result<Revocation> idOfEnvelope(const std::string& path) {
  auto file = commons::OpenRegular(path);
  if (!file) return std::unexpected(file.error());
  auto envelope = commons::LoadJson(std::move(*file));
  if (envelope.error) return std::unexpected(*envelope.error);
  if (!envelope.value) return commons::Fail("no envelope: the file holds null");
  const std::string& payload = envelope.value->Payload;
  if (ReadPayload read = readPayload(payload); read.kind == commons::PayloadKind::Auth)
    return Revocation{StoreKind::Token, std::move(read.auth.record.value->Token)};
  auto claims = commons::DecodeClaims(payload, commons::PayloadKind::Command);
  if (claims.error) return commons::Fail("its claims are unreadable, so no machine runs it: " + claims.error->message);
  if (!claims.value || !claims.value->Jti)
    return commons::Fail("a command without a jti cannot be revoked alone: only a new key pair stops it");
  return Revocation{StoreKind::Jti, *claims.value->Jti};
}

}  // namespace

int Revoke(const Args& a) {
  const std::size_t given = !a.jtis.empty() + !a.tokens.empty() + a.positional.size();
  if (given != 1) return UsageError("revoke needs exactly one of --jti ID, --token TOKEN or ENVELOPE");
  auto what = !a.jtis.empty()     ? commons::Result<Revocation>(Revocation{StoreKind::Jti, a.jtis.back()})
              : !a.tokens.empty() ? commons::Result<Revocation>(Revocation{StoreKind::Token, a.tokens.back()})
                                  : idOfEnvelope(a.positional[0]);
  if (!what) return fail(what.error().message);
  const std::string store = pathOr(a.store, ConfiguredStorePath(what->kind));
  auto recorded = Record(store, what->id, what->kind);
  if (!recorded) return fail(recorded.error().message);
  const std::string word(StoreWord(what->kind));
  std::printf(*recorded ? "revoked %s %s in %s\n" : "%s %s was already used in %s\n", word.c_str(),
              commons::EscapeLine(what->id, commons::ControlSpelling::Short).c_str(), store.c_str());
  return 0;
}

int Receipts(const Args& a) {
  if (a.positional.size() != 1) return UsageError("receipts needs exactly one DIR");
  std::vector<KnownMachine> machines;
  if (a.machines) {
    const std::string path = a.machines->string();
    auto text = ReadSmallFile(path);
    if (!text) return fail(text.error().message);
    auto parsed = ParseMachines(*text, path);
    if (!parsed) return fail(parsed.error().message);
    machines = std::move(*parsed);
  }
  auto checks = CheckReceipts(a.positional[0], machines);
  if (!checks) return fail(checks.error().message);
  if (checks->empty()) return fail("no receipts in " + a.positional[0]);
  std::fputs((a.json ? ReceiptJson(*checks) : ReceiptTable(*checks)).c_str(), stdout);
  return std::all_of(checks->begin(), checks->end(), [](const ReceiptCheck& c) { return c.Good(); }) ? 0 : 1;
}

int CheckStick(const Args& a) {
  if (a.positional.size() != 1) return UsageError("check-stick needs exactly one DIR");
  const StickReport report = CheckStickDir(a.positional[0]);
  for (const std::string& line : report.lines) std::printf("%s\n", line.c_str());
  for (const std::string& problem : report.problems) std::printf("problem: %s\n", problem.c_str());
  if (report.problems.empty()) {
    std::printf("stick: machines with the default settings will read it\n");
    return 0;
  }
  std::printf("stick: machines with the default settings will not read it as it is\n");
  return 1;
}

commons::Result<std::int64_t> ReadListVersion(std::string_view, std::string_view text) {
  std::int64_t version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || version < 1 ||
      version > commons::kMaxRevocationVersion)
    return commons::Fail("sign-revocations needs --version N, a whole number from 1 on");
  return version;
}

namespace {

// The list as the machines will read it; errors are usage errors.
commons::Result<commons::RevocationList> listOf(const Args& a) {
  // Without --version, the list is refused as with an empty one.
  auto version = a.version ? *a.version : ReadListVersion("--version", "");
  if (!version) return std::unexpected(version.error());
  commons::RevocationList list{*version, a.jtis, a.tokens, {}};
  for (const auto* ids : {&list.Jti, &list.Tokens})
    for (const std::string& id : *ids)
      if (!commons::FitsOnOneLine(id))
        return commons::Fail(
            "a jti or token cannot hold a line feed, end with a carriage return or be longer than "
            "65535 bytes: no machine could record it");
  for (const std::string& given : a.keys) {
    const std::string key = LowerHex(given);
    if (!commons::IsKeyFingerprint(key))
      return commons::Fail("--key " + key +
                           ": not a key fingerprint (16 hexadecimal digits, as korvelctl fingerprint "
                           "prints them)");
    list.Keys.push_back(key);
  }
  return list;
}

std::string revocationsPayload(const commons::RevocationList& list) {
  return "{\"version\":" + std::to_string(list.Version) + ",\"jti\":" + commons::JsonQuoteList(list.Jti) +
         ",\"tokens\":" + commons::JsonQuoteList(list.Tokens) + ",\"keys\":" + commons::JsonQuoteList(list.Keys) +
         ",\"iat\":" + std::to_string(static_cast<std::int64_t>(::time(nullptr))) + "}";
}

}  // namespace

int SignRevocations(const Args& a) {
  auto list = listOf(a);
  if (!list) return UsageError(list.error().message);
  auto key = loadKey(a);
  if (!key) return fail(key.error().message);
  const std::string own = commons::KeyFingerprint((*key)->Public());
  if (std::ranges::find(list->Keys, own) != list->Keys.end())
    return fail("the list revokes " + own + ", the key that signs it: no machine would apply it");
  int rc = writeEnvelope(a, **key, revocationsPayload(*list), std::string(commons::kRevocationsName), 0644);
  if (rc == 0)
    std::fprintf(stderr, "revocation list version %lld: %zu jti, %zu tokens, %zu keys\n",
                 static_cast<long long>(list->Version), list->Jti.size(), list->Tokens.size(), list->Keys.size());
  return rc;
}

int RunCommand(const std::string& command, const Args& args) {
  if (args.pkcs11 && args.privateKey) return UsageError("--pkcs11 and --private-key name two keys: give one");
  if (args.pinStdin && !args.pkcs11) return UsageError("--pin-stdin goes with --pkcs11");
  if (command == "keygen") return Keygen(args);
  if (command == "sign-command") return SignCommand(args);
  if (command == "sign-auth") return SignAuth(args);
  if (command == "verify") return Verify(args);
  if (command == "revoke") return Revoke(args);
  if (command == "fingerprint") return Fingerprint(args);
  if (command == "receipts") return Receipts(args);
  if (command == "check-stick") return CheckStick(args);
  if (command == "sign-revocations") return SignRevocations(args);
  return UsageError("unknown command " + command);
}

}  // namespace korvelctl
