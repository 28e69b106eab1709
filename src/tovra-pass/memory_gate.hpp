// SPDX-License-Identifier: Apache-2.0
#pragma once
// The machine-wide bound on the memory of Argon2id derivations: every pass on the machine
// runs in this service, so one gate in it bounds them all. Derivations enter in the order they
// asked; one that cannot enter before its deadline is refused.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "commons/crypto/argon2id.hpp"

namespace tovrapass {

// A quarter of physical memory, and never less than one derivation at the highest cost taken.
std::uint64_t DefaultMemoryBoundKiB();

// ARGON2ID_MEMORY's value: a whole number of MiB, raised to one derivation at the highest cost
// taken; the default when empty or not such a number.
std::uint64_t MemoryBoundKiB(std::string_view configuredMiB);

class MemoryGate final : public commons::Argon2idMemoryGate {
 public:
  MemoryGate(std::uint64_t boundKiB, std::chrono::seconds patience) : boundKiB_(boundKiB), patience_(patience) {}
  // Error: "waited N s for M KiB of memory (U KiB of B in use by other derivations)".
  commons::Status Reserve(std::uint32_t memoryKiB) override;
  void Release(std::uint32_t memoryKiB) noexcept override;

 private:
  bool mayEnter(std::uint64_t ticket, std::uint32_t memoryKiB) const;

  const std::uint64_t boundKiB_;
  const std::chrono::seconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t inUseKiB_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the waiting derivations, oldest first
};

}  // namespace tovrapass
