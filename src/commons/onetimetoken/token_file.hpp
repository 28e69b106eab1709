// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

// Where each deliverable reads its settings, and where its used ids are kept unless they say
// otherwise: the daemon's run-once commands (JTI_STORE), the module's tokens (TOKEN_STORE).
inline constexpr std::string_view kDaemonConfigPath = "/etc/korvel/korvel.conf";
inline constexpr std::string_view kModuleConfigPath = "/etc/security/pam_tovra.conf";
inline constexpr std::string_view kDefaultJtiStorePath = "/var/lib/korvel/jti";
inline constexpr std::string_view kDefaultTokenStorePath = "/etc/korvel/tokens";

// Opens (creating it with mode when missing) a file of used ids for a TokenStore: read-write,
// close-on-exec, never on a standard descriptor, where a process started with standard output
// closed would have its output written over the recorded ids. Error: "open PATH: description".
Result<UniqueFd> OpenTokenFile(const std::string& path, mode_t mode);

}  // namespace commons
