// SPDX-License-Identifier: Apache-2.0
#pragma once
// This machine's identity as envelopes name it in their "aud" claim. It is derived from the
// machine id the way application-specific ids are (machine-id(5)): HMAC-SHA256 keyed with the
// machine id's 16 bytes over our application id's 16 bytes, the first 16 bytes of the result
// made a version 4 UUID, written as 32 lower-case hexadecimal digits. So an envelope never
// carries the machine id itself, and our value cannot be linked to other programs' ones.
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

inline constexpr std::string_view kMachineIdPath = "/etc/machine-id";

// Fixed for all time: every identity a key holder has collected is derived under it.
inline constexpr std::string_view kMachineIdentityAppId = "60cb6ad4438214e71f39c8ea6a28fbe6";

// Length of an identity in hexadecimal digits.
inline constexpr std::size_t kMachineIdentityDigits = 32;

// machineIdText: a machine id file's content, 32 hexadecimal digits and an optional line
// feed. Errors: "NAME: not a machine id", "NAME: machine id not set" (all zeros, or the
// "uninitialized" of a first boot).
Result<std::string> DeriveMachineIdentity(std::string_view machineIdText, std::string_view name);

// The same from the file; errors also "open PATH: description", "read PATH: description".
Result<std::string> ReadMachineIdentity(std::string_view path = kMachineIdPath);

}  // namespace commons
