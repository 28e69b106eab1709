// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/pass.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "commons/config/settings.hpp"
#include "commons/fleet/machine_policy.hpp"
#include "commons/fleet/revocations.hpp"
#include "commons/stick/mount.hpp"
#include "commons/stick/stick.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/verdict/authorization.hpp"
#include "commons/verdict/trusted_keys.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"
#include "pam-tovra/devices.hpp"
#include "pam-tovra/syslog.hpp"

namespace tovra {

namespace {

// Hosts may authenticate on several threads; the mount is named after the process, so passes
// in one process take turns.
std::mutex passMutex;

struct PassFlags {
  bool usbFound = false;
  bool jsonFound = false;
  bool success = false;
  std::string signer;  // the fingerprint of the key that verified the accepted envelope
};

// What one pass holds from its start to its verdict: made by RunPass and handed down, so that
// nothing of one pass outlives it or reaches another.
struct Pass {
  pid_t caller;  // the process the lines name the mount after: this one, or the service's caller
  std::string_view username;
  std::string_view password;
  commons::Config props;
  std::shared_ptr<const commons::PublicKey> publicKey = {};
  std::vector<commons::KeyringKey> keyring = {};  // keys trusted beside publicKey; mostly none
  std::vector<std::string> revokedKeys = {};      // as the stick looked into last left them
  commons::AllowedFilesystems filesystems = {};
  PassFlags flags = {};
};

std::string tokenStorePath(const commons::Config& props) { return commons::ValueOr(props, commons::kTokenStore); }

std::string mountPath(pid_t caller) { return commons::Format("/tmp/pam%d", static_cast<int>(caller)); }

// The envelope in auth.json at the top of the stick, if there is one.
commons::Result<std::optional<commons::OrvanJson>> findJsonFile(const commons::StickDir& dir) {
  auto entries = commons::ListTopLevel(dir);
  if (!entries) {
    SysLogErr("Error reading dir %s", dir.path);
    return std::unexpected(entries.error());
  }
  const bool found = std::ranges::any_of(
      *entries, [](const commons::DirEntry& entry) { return !entry.isDirectory && entry.name == kJsonName; });
  if (!found) {
    SysLogWarn("no JSON named %s found", kJsonName);
    return std::nullopt;
  }
  auto file = commons::OpenEnvelope(dir, kJsonName);
  if (!file) return std::unexpected(file.error());
  auto decoded = commons::LoadJson(std::move(*file));
  if (decoded.error) {
    SysLogErr("Error reading json : %s", *decoded.error);
    return std::unexpected(*decoded.error);
  }
  return std::move(decoded.value);
}

// Before anything else on the stick, so that a list revokes what the same stick carries.
void applyRevocations(const commons::StickDir& root, Pass& pass) {
  auto revocations = commons::ApplyStickRevocations(root, pass.props, *pass.publicKey, pass.keyring);
  for (const commons::RevocationLine& line : revocations.lines) {
    if (line.fault) SysLogErr("%s", line.text);
    else SysLogInfo("%s", line.text);
  }
  pass.revokedKeys = std::move(revocations.revokedKeys);
}

void checkEnvelope(const commons::OrvanJson& envelope, commons::TokenStore& store, Pass& pass) {
  auto signer = commons::JudgeAuthorization(envelope, {*pass.publicKey, pass.keyring, &pass.revokedKeys}, store,
                                            pass.username, pass.password, commons::MachineHere(pass.props));
  if (signer) {
    SysLogDebug("Authorization accepted");
    pass.flags.success = true;
    pass.flags.signer = std::move(*signer);
    return;
  }
  SysLogErr("Error : %v", signer.error());
  StdOutRefusal("%s", signer.error());
}

// The mount is attached nowhere (see MountDetached): no user can reach it while the pass
// runs, and it goes with the host process, however that ends. The lines still name the
// directory that the pass is known by.
// Mounts the partition where no one else can reach it, as the file system udev found on it when
// FILESYSTEMS allows it, applies its revocations, looks for the envelope on it, lets it go.
commons::Result<std::optional<commons::OrvanJson>> lookForJsonFile(const BlockDevice& device, Pass& pass) {
  const std::string& devNode = device.devNode;
  const std::string dir = mountPath(pass.caller);
  SysLogInfo("About to mount %s into %s", devNode, dir);
  auto types = commons::TypesToTry(devNode, device.fsType, pass.filesystems.types);
  auto root = types ? commons::MountDetached(devNode, dir, *types)
                    : commons::Result<commons::StickDir>(std::unexpected(types.error()));
  if (!root) {
    SysLogErr("Error during mount : %s", root.error());
    return std::unexpected(root.error());
  }
  applyRevocations(*root, pass);
  auto found = findJsonFile(*root);
  SysLogInfo("Unmount %s", dir);
  return found;
}

void examineDevice(const BlockDevice& device, commons::TokenStore& store, Pass& pass) {
  SysLogInfo("Looking into %s for json files", device.devNode);
  auto found = lookForJsonFile(device, pass);
  if (!found) {
    SysLogErr("Error : %s", found.error());
  } else if (*found) {
    checkEnvelope(**found, store, pass);
    pass.flags.jsonFound = true;
  }
  pass.flags.usbFound = true;
}

// Each line about the trusted keys at the weight the module's records have always given it.
void logKeyNote(commons::KeyNote kind, const std::string& line) {
  switch (kind) {
    case commons::KeyNote::Choice: SysLogInfo("%s", line); return;
    case commons::KeyNote::Refusal: SysLogErr("%s", line); return;
    case commons::KeyNote::KeyringNote: SysLogWarn("%s", line); return;
    case commons::KeyNote::KeyringKey: SysLogDebug("%s", line); return;
  }
}

// The token store of the configuration, opened and read; none when it cannot be (said).
std::optional<commons::TokenStore> openTokenStore(const commons::Config& props, commons::UniqueFd& file) {
  const std::string storePath = tokenStorePath(props);
  SysLogInfo("Token store is %v", storePath);
  auto storeFile = commons::OpenTokenFile(storePath, 0644);
  if (!storeFile) {
    SysLogCrit("error when opening token store file : %s", storeFile.error());
    return std::nullopt;
  }
  file = std::move(*storeFile);
  auto store = commons::TokenStore::NewTokenStore(file.get());
  if (!store) {
    SysLogCrit("error when loading token store file : %s", store.error());
    return std::nullopt;
  }
  SysLogDebug("Token store loaded");
  return std::move(*store);
}

// Every USB partition libudev lists, in its order.
void examineDevices(commons::TokenStore& store, Pass& pass) {
  for (const std::string& name : pass.filesystems.ignored)
    SysLogErr("Ignoring unknown file system %s in FILESYSTEMS", name);
  const std::vector<BlockDevice> devices = ListUsbBlockDevices();
  SysLogDebug("USB block devices listed: %d", static_cast<int>(devices.size()));
  for (const BlockDevice& device : devices) {
    if (IsUsbPartition(device.devType, device.bus)) examineDevice(device, store, pass);
  }
}

AuthResult report(const PassFlags& flags) {
  if (!flags.usbFound) {
    SysLogWarn("No USB Device found");
    StdOutRefusal("No USB Device found");
  } else if (!flags.jsonFound) {
    SysLogWarn("No auth.json file found");
    StdOutRefusal("No auth.json file found");
  }
  if (flags.success) {
    SysLogInfo("Auth success");
    if (!flags.signer.empty()) SysLogInfo("Signature verified with key %s", flags.signer);
    StdOutLog("Auth OK");
    return AuthSuccess;
  }
  SysLogErr("Auth ERROR");
  StdOutRefusal("Auth Error");
  return AuthError;
}

}  // namespace

commons::Result<std::optional<commons::OrvanJson>> parseDirToFindJson(const std::string& dir) {
  auto opened = commons::OpenDirectory(dir);
  if (!opened) {
    SysLogErr("Error reading dir %s", dir);
    return std::unexpected(opened.error());
  }
  return findJsonFile(*opened);
}

AuthResult pamAuthenticate(std::string_view username, std::string_view password) {
  std::lock_guard lock(passMutex);
  return RunPass(username, password, ::getpid());
}

AuthResult RunPass(std::string_view username, std::string_view password, pid_t caller) {
  Pass pass{.caller = caller, .username = username, .password = password, .props = commons::LoadConfig(kConfigPath)};
  SysLogDebug("Configuration read from %s", kConfigPath);
  commons::KeyFileSupplier supplier(pass.props, logKeyNote);
  auto key = commons::LoadPublicKey(supplier);
  if (!key) {
    SysLogCrit("Unable to load public key :...");
    return AuthError;
  }
  SysLogDebug("Public key loaded");
  commons::UniqueFd storeFile;
  std::optional<commons::TokenStore> store = openTokenStore(pass.props, storeFile);
  if (!store) return AuthError;
  pass.publicKey = std::move(*key);
  // Read at every pass, as the key is; unchanged files are not parsed again.
  pass.keyring = commons::LoadConfiguredKeyring(pass.props, logKeyNote);
  pass.filesystems = commons::ConfiguredFilesystems(pass.props);
  examineDevices(*store, pass);
  return report(pass.flags);
}

}  // namespace tovra
