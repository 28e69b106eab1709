// SPDX-License-Identifier: Apache-2.0
#include "korvel/machine_key.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "commons/config/settings.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace korvel {

namespace {

constexpr std::size_t kMaxKeyBytes = 64 * 1024;
constexpr std::size_t kMaxCounterBytes = 64;

std::unexpected<commons::Error> inFile(const std::string& path, const commons::Error& error) {
  return commons::Fail(commons::Format("%s: %s", path, error));
}

// The key file's bytes once it is shown to be root's alone; "none" when it does not exist.
commons::Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  auto opened = commons::OpenReadIfAny(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const commons::File& file = **opened;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(commons::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return commons::Fail(commons::Format("%s: not a regular file owned by root", path));
  }
  if ((st.st_mode & 077) != 0) return commons::Fail(commons::Format("%s: readable by group or others", path));
  auto text = commons::ReadAll(file, kMaxKeyBytes);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

commons::Result<commons::PrivateKey> makeKey(const std::string& path) {
  auto key = commons::GenerateP521Key();
  if (!key) return std::unexpected(key.error());
  auto pem = commons::PrivateKeyPem(key->get());
  if (!pem) return std::unexpected(pem.error());
  if (auto written = commons::ReplaceFile(path, *pem, 0600); !written) return std::unexpected(written.error());
  return std::move(*key);
}

commons::Result<MachineKey> describe(commons::PrivateKey key, const std::string& path) {
  auto pem = commons::PublicKeyPem(key.get());
  if (!pem) return std::unexpected(pem.error());
  auto pub = commons::ParsePublicKeyPem(*pem);
  if (!pub) return std::unexpected(pub.error());
  return MachineKey{std::move(key), commons::KeyFingerprint(**pub), std::move(*pem), path};
}

}  // namespace

bool ReceiptsOn(const commons::Config& config) { return commons::ValueOr(config, commons::kReceipts) == "on"; }

commons::Result<MachineKey> LoadOrMakeMachineKey(const std::string& path) {
  auto text = readKeyFile(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    auto made = makeKey(path);
    if (!made) return std::unexpected(made.error());
    return describe(std::move(*made), path);
  }
  auto key = commons::ReadPrivateKeyPem(**text);
  if (!key) return inFile(path, key.error());
  return describe(std::move(*key), path);
}

std::string CounterPath(const MachineKey& key) { return commons::DirectoryOf(key.path) + "/receipt-counter"; }

commons::Result<std::uint64_t> NextCounter(const std::string& path) {
  std::uint64_t value = 0;
  auto file = commons::OpenReadIfAny(path);
  if (!file) return std::unexpected(file.error());
  if (*file) {
    auto text = commons::ReadAll(**file, kMaxCounterBytes);
    if (!text) return std::unexpected(text.error());
    const char* end = text->data() + text->size();
    if (text->ends_with('\n')) --end;
    auto [at, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || at != end || text->empty() || value == UINT64_MAX) {
      return commons::Fail(commons::Format("%s: not a counter", path));
    }
  }
  ++value;
  if (auto saved = commons::ReplaceFile(path, std::to_string(value) + "\n", 0600); !saved) {
    return std::unexpected(saved.error());
  }
  return value;
}

}  // namespace korvel
