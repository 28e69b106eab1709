// SPDX-License-Identifier: Apache-2.0
#include "korvel/pub_key_suppl.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "commons/config/settings.hpp"
#include "commons/crypto/key_file.hpp"
#include "commons/util/file.hpp"
#include "korvel/log_line.hpp"
#include "korvel/state.hpp"

namespace korvel {

namespace {

bool pathIsMissing(const std::string& path) {
  if (commons::HoldsNul(path)) return false;  // the open then names the fault
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string choosePublicKeyPath() {
  auto [configured, present] = state.props.Lookup(commons::kPublicKey.key);
  if (!present) {
    Log("path not set, use default instead");
    return std::string(commons::kPublicKey.fallback);
  }
  // Only a path that is plainly absent falls back; any other trouble with the configured
  // path is reported by the open below, so a misconfiguration is never silently ignored.
  if (pathIsMissing(configured)) {
    Log("%v doesn't exists, use default instead", configured);
    return std::string(commons::kPublicKey.fallback);
  }
  Log("Load public key %s", configured);
  return configured;
}

}  // namespace

commons::Result<commons::File> PubKeySuppl::GetPublicKeyReader() {
  auto file = commons::OpenKeyFile(choosePublicKeyPath());
  if (!file && commons::IsKeyFileRefusal(file.error())) Log("%s", file.error());
  return file;
}

}  // namespace korvel
