// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/keyring.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/ossl_errors.hpp"
#include "commons/json/envelope.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {
namespace {

// Loads the verification keys kept as ".pem" files in one directory and finds which key signed an
// envelope. LoadKeyring opens the directory once, lists its key file names, then loads them in
// sorted order relative to that same descriptor, so the directory that was checked is the one that
// is read. A fault with the directory leaves the ring empty; a fault with one file becomes a note
// and costs only that file. FindSigner then tries the main key before the ring's keys.
constexpr std::string_view kKeyFileSuffix = ".pem";

struct DirDeleter {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirDeleter>;

// A key the key holder may sign with is as powerful as the key file itself: whoever else can
// write it, or the directory it lies in, could sign for root.
std::optional<std::string> untrustedOwnership(const struct stat& st) {
  // Applied to the directory and to each file in it. Mode 0664 masked with 0022 leaves 0020 and is
  // refused; 0644 leaves 0 and passes.
  if (st.st_uid != 0) return "not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

// Backups and left-overs (".old.pem", "key.pem~", "key.pem.dpkg-old") are not keys: renaming a
// file is a way to take its key out.
bool isKeyFileName(std::string_view name) {
  return !name.starts_with('.') && name.size() > kKeyFileSuffix.size() && name.ends_with(kKeyFileSuffix);
}

// Lives as long as the process and is apart from the main key's one-entry cache, so neither evicts
// the other's keys. Its capacity equals the ring's limit: with a smaller one, a full ring would
// push out its own first entries at every load.
ParsedKeyCache& parsedKeyringKeys() {
  static ParsedKeyCache cache(kMaxKeyringKeys);
  return cache;
}

// The type is known before the open, so that no FIFO, device or socket is ever opened; the open
// then refuses a link put in the file's place meanwhile, and fstat looks at what was opened.
Result<std::shared_ptr<const PublicKey>> loadKeyFile(int dirFd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(SysError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail("a symbolic link, not followed");
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  // O_NONBLOCK and O_NOCTTY cover a FIFO or terminal put in the file's place since the fstatat:
  // the open neither waits for a writer nor takes a controlling terminal.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return Fail("a symbolic link, not followed");
    return std::unexpected(SysError("open", path, errno));
  }
  // Overwrites the first result: type and ownership are now those of the open file, which a rename
  // can no longer change.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  if (auto why = untrustedOwnership(st)) return Fail(*why);
  Result<std::string> pem = ReadAll(File{std::move(fd), path}, kMaxPublicKeyBytes);
  if (!pem) return std::unexpected(pem.error());
  return parsedKeyringKeys().Parse(std::move(*pem));
}

Result<std::vector<std::string>> keyFileNames(int dirFd, std::string_view dir) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // dirFd stays open for the loads that follow.
  UniqueFd listed(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!listed) return std::unexpected(SysError("open", dir, errno));
  DirPtr stream(::fdopendir(listed.get()));
  if (!stream) return std::unexpected(SysError("open", dir, errno));
  (void)listed.release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    if (isKeyFileName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  if (errno != 0) return std::unexpected(SysError("readdir", dir, errno));
  // readdir gives no fixed order. Sorting by bytes settles which of two equal keys is kept and
  // which files fall beyond the limit; "10.pem" comes before "9.pem".
  std::sort(names.begin(), names.end());
  return names;
}

Result<UniqueFd> openKeyringDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(SysError("open", dir, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", dir, errno));
  if (auto why = untrustedOwnership(st)) return Fail(*why);
  return fd;
}

// Tells a missing directory, which LoadKeyring passes over in silence, from one that exists but
// can't be used. A link whose target is gone counts as missing too.
bool isMissing(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

// The fingerprint is a cheap first filter; as it is shortened, and "unknown" after a failure,
// EVP_PKEY_eq has the last word. The result points into keys and is invalid once the vector grows.
const KeyringKey* sameKey(const std::vector<KeyringKey>& keys, const std::string& fingerprint, const PublicKey& key) {
  for (const KeyringKey& k : keys)
    if (k.fingerprint == fingerprint && EVP_PKEY_eq(k.key->get(), key.get()) == 1) return &k;
  return nullptr;
}

void takeKeys(int dirFd, const std::string& dir, const std::vector<std::string>& names, KeyringLoad& load) {
  for (const std::string& name : names) {
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + name;
    // Counts keys taken, not files seen: skipped files use up no place. With the ring full, the
    // next name ends the loop unread.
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
    std::string fingerprint = KeyFingerprint(**key);
    if (const KeyringKey* first = sameKey(load.keys, fingerprint, **key)) {
      load.notes.push_back(Format("Skip keyring file %s : same key as %s", path, first->path));
      continue;
    }
    load.keys.push_back({path, std::move(fingerprint), std::move(*key)});
  }
}

}  // namespace

// The first 8 bytes of the SHA-256 of the key's DER form, as 16 hex digits: a byte 0xA3 gives
// "a3". It depends on the key alone, not on the PEM text around it.
std::string KeyFingerprint(const PublicKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  OpensslErrorScope errors;
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  OpensslBytesPtr owned(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (length <= 0 || EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) != 1)
    return "unknown";
  std::string out;
  for (unsigned i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string KeyringDir(const Config& props) {
  auto [dir, present] = props.Lookup("PUBLIC_KEY_DIR");
  return present ? dir : std::string(kDefaultKeyringDir);
}

KeyringLoad LoadKeyring(std::string_view dirPath) {
  KeyringLoad load;
  if (dirPath.empty()) return load;
  const std::string dir(dirPath);
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (HoldsNul(dir)) {
    load.notes.push_back(Format("Keyring %s not read : %s", dir, SysError("open", dir, EINVAL)));
    return load;
  }
  auto fd = openKeyringDir(dir);
  if (!fd) {
    if (!isMissing(dir)) load.notes.push_back(Format("Keyring %s not read : %s", dir, fd.error()));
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

// The Signer holds a bare pointer to main or to a key of ring, so both must outlive it.
Result<Signer> FindSigner(const OrvanJson& envelope, const PublicKey& main, const std::vector<KeyringKey>& ring) {
  Status byMain = envelope.CheckSign(main);
  if (byMain) return Signer{&main, ring.empty() ? std::string() : KeyFingerprint(main)};
  for (const KeyringKey& k : ring)
    if (envelope.CheckSign(*k.key)) return Signer{k.key.get(), k.fingerprint};
  // When no key fits, the main key's error is reported and those of the ring's keys are dropped.
  return std::unexpected(byMain.error());
}

}  // namespace commons
