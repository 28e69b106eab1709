// SPDX-License-Identifier: Apache-2.0
#pragma once
// The authentication pass: does a USB stick plugged in now carry a signed authorization for
// this user and this password?
#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/config/settings.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/stick/mount.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/util/error.hpp"
#include "commons/util/file.hpp"

namespace tovra {

enum AuthResult : int { AuthError = 0, AuthSuccess = 1 };

inline constexpr std::string_view kConfigPath = commons::kModuleConfigPath;
inline constexpr std::string_view kJsonName = "auth.json";

// Process-wide: one pass at a time in a process, since the mount directory is per process.
AuthResult pamAuthenticate(std::string_view username, std::string_view password);

// The same pass for a home that runs passes on threads of its own (the pass service): no
// lock, and the lines name the mount after the caller's process, "/tmp/pam<caller>", as the
// caller's own pass would.
AuthResult RunPass(std::string_view username, std::string_view password, pid_t caller);

// The envelope in auth.json at the top of dir, if there is one.
commons::Result<std::optional<commons::OrvanJson>> parseDirToFindJson(const std::string& dir);

}  // namespace tovra
