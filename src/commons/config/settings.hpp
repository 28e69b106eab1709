// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every setting of the two configuration files in one table: its key, its default and which
// program reads it. packaging/config/*.conf and the README's table are checked against it.
#include <string>
#include <string_view>

#include "commons/config/config.hpp"

namespace commons {

inline constexpr std::string_view kDaemonConfigPath = "/etc/korvel/korvel.conf";
inline constexpr std::string_view kModuleConfigPath = "/etc/security/pam_tovra.conf";

enum class ReadBy { Daemon, Module, Both };

struct Setting {
  std::string_view key;
  std::string_view fallback;  // when the key is absent; a key set empty stays empty
  ReadBy readBy;
};

inline constexpr Setting kLogDir{"LOG_DIR", "/var/log/korvel", ReadBy::Daemon};
inline constexpr Setting kPublicKey{"PUBLIC_KEY", "/etc/korvel/public.pem", ReadBy::Both};
inline constexpr Setting kPublicKeyDir{"PUBLIC_KEY_DIR", "/etc/korvel/keys.d", ReadBy::Both};
// Both programs read both stores: a revocation list that a stick brings to either fills both.
inline constexpr Setting kTokenStore{"TOKEN_STORE", "/etc/korvel/tokens", ReadBy::Both};
inline constexpr Setting kJtiStore{"JTI_STORE", "/var/lib/korvel/jti", ReadBy::Both};
// Claims every envelope must carry here, comma-separated (exp, aud, jti); none by default.
inline constexpr Setting kRequireClaims{"REQUIRE_CLAIMS", "", ReadBy::Both};
// "yes" lets the daemon act on partitions of virtual disks (loop, nbd, device-mapper, md, zram,
// ram): a test rig's images. Any other value keeps them refused, since any local user may be
// able to attach an image of her own.
inline constexpr Setting kAllowVirtualDisks{"ALLOW_VIRTUAL_DISKS", "no", ReadBy::Daemon};

// Where the time floor's issue times are kept (commons/fleet/time_floor.hpp); empty: no floor.
inline constexpr Setting kTimeFloor{"TIME_FLOOR", "", ReadBy::Both};

// The file systems a stick may hold (commons/stick/mount.hpp), comma-separated: vfat, exfat.
inline constexpr Setting kFilesystems{"FILESYSTEMS", "vfat", ReadBy::Both};

// Signed receipts on the sticks ("on"), and the machine's own key that signs them.
inline constexpr Setting kReceipts{"RECEIPTS", "off", ReadBy::Daemon};
inline constexpr Setting kMachineKey{"MACHINE_KEY", "/var/lib/korvel/machine-key.pem", ReadBy::Daemon};

// The memory the pass service's Argon2id derivations may take together, in MiB; empty: a
// quarter of physical memory. Never less than one derivation at the highest cost taken.
inline constexpr Setting kArgon2idMemory{"ARGON2ID_MEMORY", "", ReadBy::Module};

// The keys that revocation lists retired, and the versions applied (commons/fleet/revocations.hpp).
inline constexpr Setting kRevokedKeys{"REVOKED_KEYS", "/etc/korvel/revoked-keys", ReadBy::Both};

inline constexpr Setting kSettings[] = {kLogDir,        kPublicKey,         kPublicKeyDir, kTokenStore,  kJtiStore,
                                        kRequireClaims, kAllowVirtualDisks, kTimeFloor,    kFilesystems, kReceipts,
                                        kMachineKey,    kArgon2idMemory,    kRevokedKeys};

// The configured value, or the setting's default when its key is absent.
inline std::string ValueOr(const Config& config, const Setting& setting) {
  auto [value, present] = config.Lookup(setting.key);
  return present ? value : std::string(setting.fallback);
}

}  // namespace commons
