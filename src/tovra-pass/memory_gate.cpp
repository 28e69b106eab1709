// SPDX-License-Identifier: Apache-2.0
#include "tovra-pass/memory_gate.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "commons/util/format.hpp"

namespace tovrapass {

// Sets how much memory derivations may use together and admits them in turn. Reserve queues a
// ticket and waits on changed_ until that ticket is the oldest and its KiB fit; a Reserve that
// succeeds must be matched by a Release of the same amount, which wakes the waiters.
std::uint64_t DefaultMemoryBoundKiB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  // 4096 is 1024 for KiB times 4 for the quarter: 8 GiB gives 2097152.
  const std::uint64_t quarter = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize / 4096 : 0;
  return std::max<std::uint64_t>(quarter, commons::kArgon2idBounds.maxMemoryKiB);
}

std::uint64_t MemoryBoundKiB(std::string_view configuredMiB) {
  std::uint64_t mib = 0;
  const auto [end, error] = std::from_chars(configuredMiB.data(), configuredMiB.data() + configuredMiB.size(), mib);
  // The end check refuses "512M"; the cap keeps mib * 1024 from overflowing.
  if (configuredMiB.empty() || error != std::errc() || end != configuredMiB.data() + configuredMiB.size() ||
      mib > (std::uint64_t{1} << 40))
    return DefaultMemoryBoundKiB();
  return std::max<std::uint64_t>(mib * 1024, commons::kArgon2idBounds.maxMemoryKiB);
}

bool MemoryGate::mayEnter(std::uint64_t ticket, std::uint32_t memoryKiB) const {
  return queue_.front() == ticket && inUseKiB_ + memoryKiB <= boundKiB_;
}

commons::Status MemoryGate::Reserve(std::uint32_t memoryKiB) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  const bool entered = changed_.wait_until(lock, deadline, [&] {
    // A request above the whole bound could never fit: it ends the wait at once and is then
    // refused.
    return mayEnter(ticket, memoryKiB) || memoryKiB > boundKiB_;
  }) && memoryKiB <= boundKiB_;
  // Done after a timeout as well, or the dead ticket would block everyone behind it.
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  changed_.notify_all();  // the next in turn may enter now
  if (!entered) {
    return commons::Fail(commons::Format("waited %d s for %d KiB of memory (%d KiB of %d in use by other derivations)",
                                         static_cast<int>(patience_.count()), memoryKiB, inUseKiB_, boundKiB_));
  }
  inUseKiB_ += memoryKiB;
  return {};
}

void MemoryGate::Release(std::uint32_t memoryKiB) noexcept {
  {
    std::lock_guard lock(mutex_);
    inUseKiB_ -= memoryKiB;
  }
  // Only the oldest ticket can enter, and notify_one might wake another.
  changed_.notify_all();
}

}  // namespace tovrapass
