// SPDX-License-Identifier: Apache-2.0
// The key file: PEM scanning, then the DER checks. An input that starts with a NUL byte is
// DER, wrapped here into a PEM block, so that mutations reach the SubjectPublicKeyInfo parser
// directly instead of having to keep a base64 body valid; any other input is the file's text.
//
// Besides "no crash", a key that loads must load again, as the same key, from the PEM block
// it encodes to; and no signature may verify under it for a text it never signed.
//
// The text is also a keyring: cut at each form feed into files 0.pem, 1.pem, ... (at most 4)
// of a directory of its own, which must load as exactly the files' keys that parse, each
// taken once, with one note for every other file. As root only: the files must be root's.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>
#include <string_view>

#include <unistd.h>

#include "commons/verdict/keyring.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/crypto/signature.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::string pem(std::string_view der) {
  const std::string body = base64(der);
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

std::string derOf(const commons::PublicKey& key) {
  unsigned char* out = nullptr;
  const int length = i2d_PUBKEY(key.get(), &out);
  if (length <= 0) violated();
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

void checkLoadedKey(const commons::PublicKey& key) {
  auto again = commons::ParsePublicKeyPem(pem(derOf(key)));
  if (!again || EVP_PKEY_eq(key.get(), (*again)->get()) != 1) violated();

  // r = s = 1 is in range for every supported curve, so this runs the whole verification.
  std::string signature(132, '\0');
  signature[65] = signature[131] = 1;
  auto checked = commons::CheckES512Sign(key, "never signed", signature);
  if (checked || checked.error().message != "signature mismatch") violated();
}

constexpr std::size_t kMaxKeyringParts = 4;

std::vector<std::string> keyringParts(std::string_view text) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < kMaxKeyringParts) {
    const std::size_t cut = text.find('\f');
    if (cut == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  parts.emplace_back(text);
  return parts;
}

const std::string& keyringDir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/korvel-key-fuzz.XXXXXX";
    if (!::mkdtemp(pattern.data())) violated();
    return pattern;
  }();
  // Registered once dir is complete, so that it runs before dir's destructor, not after.
  static const bool removedAtExit = std::atexit([] { std::filesystem::remove_all(keyringDir()); }) == 0;
  (void)removedAtExit;
  return dir;
}

void checkKeyring(std::string_view text) {
  if (::geteuid() != 0) return;
  const std::string& dir = keyringDir();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
  const std::vector<std::string> parts = keyringParts(text);
  std::vector<std::string> notes;
  std::vector<std::shared_ptr<const commons::PublicKey>> keys;
  std::vector<std::string> keyPaths;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".pem";
    std::ofstream(path, std::ios::binary) << parts[i];
    std::filesystem::permissions(path, std::filesystem::perms(0644));  // whatever the umask
    auto key = commons::ParsePublicKeyPem(parts[i]);
    if (!key) {
      notes.push_back("Skip keyring file " + path + " : error when loading public key");
      continue;
    }
    std::size_t same = 0;
    while (same < keys.size() && EVP_PKEY_eq(keys[same]->get(), (*key)->get()) != 1) ++same;
    if (same < keys.size()) {
      notes.push_back("Skip keyring file " + path + " : same key as " + keyPaths[same]);
      continue;
    }
    keys.push_back(*key);
    keyPaths.push_back(path);
  }
  const commons::KeyringLoad load = commons::LoadKeyring(dir);
  if (load.notes != notes || load.keys.size() != keys.size()) violated();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (load.keys[i].path != keyPaths[i] || EVP_PKEY_eq(load.keys[i].key->get(), keys[i]->get()) != 1 ||
        load.keys[i].fingerprint != commons::KeyFingerprint(*keys[i]))
      violated();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.starts_with('\0') ? pem(input.substr(1)) : std::string(input);
  auto key = commons::ParsePublicKeyPem(text);
  if (key) {
    checkLoadedKey(**key);
  } else if (key.error().message != "error when loading public key") {
    violated();
  }
  checkKeyring(text);
  return 0;
}
