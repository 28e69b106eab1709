// SPDX-License-Identifier: Apache-2.0
#pragma once
// The slow, salted password verifier an authorization may carry instead of the bare SHA-256
// digest: an Argon2id (RFC 9106) tag in the PHC string format,
//   $argon2id$v=19$m=MEMORY_KIB,t=PASSES,p=LANES$SALT$TAG
// with SALT and TAG in standard base64 without padding. The string comes from a stick and
// sets how much memory and time a login spends, so it is parsed here, strictly, and held to
// bounds before libargon2 allocates anything.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

struct Argon2idBounds {
  std::uint32_t maxMemoryKiB;  // the least is the algorithm's own, 8 KiB per lane
  std::uint32_t maxPasses;
  std::uint64_t maxMemoryPasses;  // memory times passes, in KiB: what the time of one derivation follows
  std::uint32_t maxLanes;
  std::size_t minSalt, maxSalt;  // bytes
  std::size_t minTag, maxTag;    // bytes
};

// What the module accepts. The worst case must neither exhaust a small machine's memory nor
// keep a login, and every login queued behind it, waiting for long (README, security model):
// 256 MiB at most, and at most 1 GiB of memory passes, such as 256 MiB 4 times or 64 MiB 10
// times, which takes about 8 s on one lane of a slow 1 GiB machine.
inline constexpr Argon2idBounds kArgon2idBounds{.maxMemoryKiB = 256 * 1024,
                                                .maxPasses = 10,
                                                .maxMemoryPasses = 1024 * 1024,
                                                .maxLanes = 4,
                                                .minSalt = 16,
                                                .maxSalt = 64,
                                                .minTag = 16,
                                                .maxTag = 64};

struct Argon2idParams {
  std::uint32_t memoryKiB = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;
  std::string tag;
  friend bool operator==(const Argon2idParams&, const Argon2idParams&) = default;
};

// The fields of a PHC string within bounds. Errors, one line each:
//   "malformed PHC string", "variant NAME not accepted", "version N not accepted",
//   "m=N out of bounds (8*p to MAX KiB)", "t=N out of bounds (1 to MAX)", "p=N out of bounds
//   (1 to MAX)", "m*t=N out of bounds (at most MAX KiB)", "salt of N bytes out of bounds (MIN to MAX)", "tag of N bytes
//   out of bounds (MIN to MAX)".
Result<Argon2idParams> ParseArgon2id(std::string_view phc, const Argon2idBounds& bounds = kArgon2idBounds);

// Bounds the memory of the derivations a process runs at once, across its threads: Reserve
// is called with a derivation's memory before libargon2 allocates it and Release once it is
// freed. An error from Reserve (it waited too long) is the derivation's error. A process sets
// one before its threads start; without one nothing waits.
class Argon2idMemoryGate {
 public:
  virtual ~Argon2idMemoryGate() = default;
  virtual Status Reserve(std::uint32_t memoryKiB) = 0;
  virtual void Release(std::uint32_t memoryKiB) noexcept = 0;
};
void SetArgon2idMemoryGate(Argon2idMemoryGate* gate);

// Whether password derives the string's tag; compared in constant time, the derived tag wiped.
// An error for a string ParseArgon2id refuses, or when the derivation fails (its reason).
Result<bool> VerifyArgon2id(std::string_view phc, std::string_view password,
                            const Argon2idBounds& bounds = kArgon2idBounds);

// What a new PHC string costs; the defaults are near RFC 9106's second recommendation (64 MiB,
// 3 passes, 4 lanes, a 16-byte salt, a 32-byte tag).
struct Argon2idCost {
  std::uint32_t memoryKiB = 64 * 1024;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 4;
  std::size_t saltBytes = 16;
  std::size_t tagBytes = 32;
};

// The cost within bounds, else the error ParseArgon2id would give for its string.
Status CheckArgon2idCost(const Argon2idCost& cost, const Argon2idBounds& bounds = kArgon2idBounds);

// A PHC string for password with a fresh random salt.
Result<std::string> HashArgon2id(std::string_view password, const Argon2idCost& cost = {},
                                 const Argon2idBounds& bounds = kArgon2idBounds);

// The PHC string of params (salt and tag as given).
std::string EncodeArgon2id(const Argon2idParams& params);

}  // namespace commons
