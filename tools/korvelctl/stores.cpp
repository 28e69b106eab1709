// SPDX-License-Identifier: Apache-2.0
#include "stores.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "commons/config/config.hpp"
#include "commons/config/settings.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/file.hpp"
#include "commons/util/sys_error.hpp"

namespace korvelctl {

namespace {

// Cuts at the last slash: "/a/b" gives "/a", "/b" gives "/" rather than an empty string, and a
// bare "b" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The daemon's store is root's alone, like the directory the service manager makes for it.
bool missing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing. Any other stat failure, such as EACCES, reads as present, so
  // the open that follows gets to report the error.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The daemon's store is root's alone, in a directory like the one the service manager makes.
commons::Result<commons::UniqueFd> openForRecording(const std::string& path, StoreKind kind) {
  const std::string dir = parentOf(path);
  // mkdir makes one level only, so if the directory's own parent is absent too, the ENOENT goes
  // back to the caller.
  if (kind == StoreKind::Jti && missing(dir) && ::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected(commons::SysError("mkdir", dir, errno));
  return commons::OpenTokenFile(path, kind == StoreKind::Jti ? 0600 : 0644);
}

}  // namespace

std::string_view StoreWord(StoreKind kind) { return kind == StoreKind::Jti ? "jti" : "token"; }

std::string ConfiguredStorePath(StoreKind kind) {
  // One flag picks both the file and the key, so a key is looked up only in its own deliverable's
  // configuration.
  const bool jti = kind == StoreKind::Jti;
  const commons::Config config = commons::LoadConfig(jti ? commons::kDaemonConfigPath : commons::kModuleConfigPath);
  return commons::ValueOr(config, jti ? commons::kJtiStore : commons::kTokenStore);
}

commons::Result<bool> IsRecorded(const std::string& path, std::string_view id) {
  // Checked before opening, so an absent store answers false instead of an open error.
  if (missing(path)) return false;
  auto file = commons::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  auto store = commons::TokenStore::NewTokenStore(file->fd.get());
  if (!store) return std::unexpected(store.error());
  // Searches the loaded tokens rather than calling IsValid, which would record the id.
  return std::ranges::find(store->Tokens(), id) != store->Tokens().end();
}

commons::Result<bool> Record(const std::string& path, std::string_view id, StoreKind kind) {
  auto fd = openForRecording(path, kind);
  if (!fd) return std::unexpected(fd.error());
  auto store = commons::TokenStore::NewTokenStore(fd->get());
  if (!store) return std::unexpected(store.error());
  // IsValid does the recording as well as the check: a new id gives true, and the same id again
  // gives false.
  return store->IsValid(id);
}

}  // namespace korvelctl
