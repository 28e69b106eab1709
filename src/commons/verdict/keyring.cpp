// SPDX-License-Identifier: Apache-2.0
#include "commons/config/settings.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "commons/crypto/digest.hpp"
#include "commons/crypto/key_file.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/ossl.hpp"
#include "commons/crypto/ossl_errors.hpp"
#include "commons/crypto/pem.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_dir.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {
namespace {

constexpr std::string_view kKeyFileSuffix = ".pem";

// Backups and left-overs (".old.pem", "key.pem~", "key.pem.dpkg-old") are not keys: renaming a
// file is a way to take its key out.
bool isKeyFileName(std::string_view name) {
  return !name.starts_with('.') && name.size() > kKeyFileSuffix.size() && name.ends_with(kKeyFileSuffix);
}

KeyRole roleOfName(std::string_view name) {
  name.remove_suffix(kKeyFileSuffix.size());
  if (name.size() > 9 && name.ends_with(".commands")) return KeyRole::Commands;
  if (name.size() > 7 && name.ends_with(".logins")) return KeyRole::Logins;
  return KeyRole::Both;
}

// Why the rules rule out a key that verified, if they do.
std::optional<std::string> ruledOut(const std::string& fingerprint, KeyRole role, const SignerRules& rules) {
  if (rules.revoked && std::ranges::find(*rules.revoked, fingerprint) != rules.revoked->end())
    return Format("key %s is revoked", fingerprint);
  if (!rules.kind || role == KeyRole::Both || role == *rules.kind) return std::nullopt;
  return Format("key %s is for %s only", fingerprint, role == KeyRole::Commands ? "commands" : "logins");
}

ParsedKeyCache& parsedKeyringKeys() {
  static ParsedKeyCache cache(kMaxKeyringKeys);
  return cache;
}

constexpr std::size_t kFingerprintDigits = 16;

std::string fingerprintOfDer(std::string_view der) {
  OpensslErrorScope errors;
  const std::string digest = Sha256Hex(der);
  if (digest.size() < kFingerprintDigits) return "unknown";
  return digest.substr(0, kFingerprintDigits);
}

struct KeyFile {
  std::shared_ptr<const PublicKey> key;
  std::string fingerprint;
};

// A key that loaded came from the first well-formed block, whose body is its one DER encoding
// (the parser checks that it encodes back to exactly those bytes): hashing that body names the
// key without encoding it again, which would cost more than all the rest of reading the file.
Result<KeyFile> parseKeyFile(std::string pem) {
  const std::optional<std::string> der = firstPemBlockBody(pem);
  auto key = parsedKeyringKeys().Parse(std::move(pem));
  if (!key) return std::unexpected(key.error());
  return KeyFile{std::move(*key), fingerprintOfDer(der.value_or(""))};
}

struct KeyFileName {
  std::string name;
  unsigned char type;  // the listing's DT_*, DT_UNKNOWN where the file system does not say
  friend bool operator<(const KeyFileName& a, const KeyFileName& b) { return a.name < b.name; }
};

// The type is known before the open, so that no FIFO, device or socket is ever opened: from the
// listing, else from lstat.
Status checkTypeBeforeOpen(int dirFd, const KeyFileName& file, const std::string& path) {
  unsigned char type = file.type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dirFd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(SysError("stat", path, errno));
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
  }
  if (type == DT_LNK) return Fail("a symbolic link, not followed");
  if (type != DT_REG) return Fail("not a regular file");
  return {};
}

// The open then refuses a link put in the file's place since the listing, and fstat looks at
// what was opened.
Result<KeyFile> loadKeyFile(int dirFd, const KeyFileName& file, const std::string& path) {
  if (auto typed = checkTypeBeforeOpen(dirFd, file, path); !typed) return std::unexpected(typed.error());
  const std::string& name = file.name;
  struct stat st {};
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return Fail("a symbolic link, not followed");
    return std::unexpected(SysError("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  if (auto why = UntrustedOwnership(st)) return Fail(*why);
  Result<std::string> pem = ReadAll(File{std::move(fd), path}, kMaxPublicKeyBytes);
  if (!pem) return std::unexpected(pem.error());
  return parseKeyFile(std::move(*pem));
}

Result<std::vector<KeyFileName>> keyFileNames(int dirFd, std::string_view dir) {
  UniqueFd listed(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!listed) return std::unexpected(SysError("open", dir, errno));
  const UniqueDir stream = AdoptDir(std::move(listed));
  if (!stream) return std::unexpected(SysError("open", dir, errno));
  std::vector<KeyFileName> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    if (isKeyFileName(entry->d_name)) names.push_back({entry->d_name, entry->d_type});
  }
  if (errno != 0) return std::unexpected(SysError("readdir", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

Result<UniqueFd> openKeyringDir(const std::string& dir) {
  if (auto why = UntrustedDirectoryAbove(dir)) return Fail(*why);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(SysError("open", dir, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", dir, errno));
  if (auto why = UntrustedOwnership(st)) return Fail(*why);
  return fd;
}

const KeyringKey* sameKey(const std::vector<KeyringKey>& keys, const std::string& fingerprint, const PublicKey& key) {
  for (const KeyringKey& k : keys)
    if (k.fingerprint == fingerprint && EVP_PKEY_eq(k.key->get(), key.get()) == 1) return &k;
  return nullptr;
}

void takeKeys(int dirFd, const std::string& dir, const std::vector<KeyFileName>& names, KeyringLoad& load) {
  for (const KeyFileName& name : names) {
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + name.name;
    if (load.keys.size() == kMaxKeyringKeys) {
      load.notes.push_back(
          Format("Skip keyring file %s and those after it : more than %d keys", path, kMaxKeyringKeys));
      return;
    }
    auto key = loadKeyFile(dirFd, name, path);
    if (!key) {
      load.notes.push_back(Format("Skip keyring file %s : %s", path, key.error()));
      continue;
    }
    if (const KeyringKey* first = sameKey(load.keys, key->fingerprint, *key->key)) {
      load.notes.push_back(Format("Skip keyring file %s : same key as %s", path, first->path));
      continue;
    }
    load.keys.push_back({path, std::move(key->fingerprint), std::move(key->key), roleOfName(name.name)});
  }
}

}  // namespace

std::string KeyFingerprint(const PublicKey& key) {
  OpensslErrorScope errors;
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  OpensslBytesPtr owned(der);
  if (length <= 0) return "unknown";
  return fingerprintOfDer(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
}

std::string KeyringDir(const Config& props) { return ValueOr(props, kPublicKeyDir); }

KeyringLoad LoadKeyring(std::string_view dirPath) {
  KeyringLoad load;
  if (dirPath.empty()) return load;
  const std::string dir(dirPath);
  if (HoldsNul(dir)) {
    load.notes.push_back(Format("Keyring %s not read : %s", dir, SysError("open", dir, EINVAL)));
    return load;
  }
  auto fd = openKeyringDir(dir);
  if (!fd) {
    if (!PathIsMissing(dir)) load.notes.push_back(Format("Keyring %s not read : %s", dir, fd.error()));
    return load;
  }
  auto names = keyFileNames(fd->get(), dir);
  if (!names) {
    load.notes.push_back(Format("Keyring %s not read : %s", dir, names.error()));
    return load;
  }
  takeKeys(fd->get(), dir, *names, load);
  return load;
}

namespace {

// A key the envelope's "kid" names.
struct NamedKey {
  const PublicKey* key;
  std::string fingerprint;
  KeyRole role;
};

// The keys the envelope's "kid" names: none when it names no key we hold. The keyring's are
// looked at first, their fingerprints known; the main key's costs an encoding and a digest.
std::vector<NamedKey> namedKeys(std::string_view kid, const PublicKey& main, const std::vector<KeyringKey>& ring) {
  std::vector<NamedKey> named;
  if (kid.empty()) return named;
  for (const KeyringKey& k : ring)
    if (k.fingerprint == kid) named.push_back({k.key.get(), k.fingerprint, k.role});
  if (named.empty())
    if (std::string mainPrint = KeyFingerprint(main); mainPrint == kid)
      named.push_back({&main, std::move(mainPrint), KeyRole::Both});
  return named;
}

// Under the named keys alone, whatever other keys would verify: the name picks which key to
// try, never whether one must. The error is the first named key's verdict.
std::expected<Signer, NoSigner> findNamed(const OrvanJson& envelope, std::vector<NamedKey>& named,
                                          const SignerRules& rules) {
  std::optional<Error> mismatch;
  std::optional<std::string> refused;
  for (NamedKey& k : named) {
    if (Status verdict = envelope.CheckSign(*k.key); !verdict) {
      if (!mismatch) mismatch = std::move(verdict.error());
      continue;
    }
    auto why = ruledOut(k.fingerprint, k.role, rules);
    if (!why) return Signer{k.key, std::move(k.fingerprint)};
    if (!refused) refused = std::move(why);
  }
  return std::unexpected(NoSigner{mismatch.value_or(Error{"signature mismatch"}), std::move(refused)});
}

}  // namespace

Result<Signer> FindSigner(const OrvanJson& envelope, const PublicKey& main, const std::vector<KeyringKey>& ring) {
  auto found = FindSigner(envelope, main, ring, SignerRules{});
  if (!found) return std::unexpected(std::move(found.error().mismatch));
  return std::move(*found);
}

std::expected<Signer, NoSigner> FindSigner(const OrvanJson& envelope, const PublicKey& main,
                                           const std::vector<KeyringKey>& ring, const SignerRules& rules) {
  // Without a keyring the main key is the one key to try: a "kid" picks nothing then, and
  // naming the main key would cost an encoding and a digest on every envelope that has one.
  if (!ring.empty())
    if (std::vector<NamedKey> named = namedKeys(envelope.Kid, main, ring); !named.empty())
      return findNamed(envelope, named, rules);
  const bool anyRevoked = rules.revoked && !rules.revoked->empty();
  std::optional<std::string> refused;
  Status byMain = envelope.CheckSign(main);
  if (byMain) {
    // Named only when a keyring or a revocation needs the name: encoding the key costs.
    std::string fingerprint = ring.empty() && !anyRevoked ? std::string() : KeyFingerprint(main);
    refused = anyRevoked ? ruledOut(fingerprint, KeyRole::Both, rules) : std::nullopt;
    if (!refused) return Signer{&main, ring.empty() ? std::string() : std::move(fingerprint)};
  }
  for (const KeyringKey& k : ring) {
    if (!envelope.CheckSign(*k.key)) continue;
    auto why = ruledOut(k.fingerprint, k.role, rules);
    if (!why) return Signer{k.key.get(), k.fingerprint};
    if (!refused) refused = std::move(why);
  }
  return std::unexpected(NoSigner{byMain ? Error{"signature mismatch"} : byMain.error(), std::move(refused)});
}

}  // namespace commons
