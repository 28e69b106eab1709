// SPDX-License-Identifier: Apache-2.0
#include "tovra-pass/memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovrapass {
namespace {

using namespace std::chrono_literals;

TEST(MemoryGate, TheDefaultBoundIsAQuarterOfMemoryAndNeverBelowOneDerivationAtTheHighestCost) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t quarter = static_cast<std::uint64_t>(pages) * size / 4096;
  EXPECT_EQ(DefaultMemoryBoundKiB(), std::max<std::uint64_t>(quarter, commons::kArgon2idBounds.maxMemoryKiB));
}

TEST(MemoryGate, TheConfiguredBoundIsWholeMiBAndNeverBelowOneDerivationAtTheHighestCost) {
  const std::uint64_t least = commons::kArgon2idBounds.maxMemoryKiB;
  EXPECT_EQ(MemoryBoundKiB("1024"), 1024u * 1024);
  EXPECT_EQ(MemoryBoundKiB("100"), least);
  EXPECT_EQ(MemoryBoundKiB("0"), least);
  for (const char* notMiB : {"", "1 GiB", "-5", "12.5", "99999999999999999999"})
    EXPECT_EQ(MemoryBoundKiB(notMiB), DefaultMemoryBoundKiB()) << notMiB;
}

// Derivations that fit enter at once; one that does not waits, and past its deadline it is
// refused with the reason; the memory comes back on release.
TEST(MemoryGate, HoldsTheBoundAndRefusesAWaiterPastItsDeadline) {
  MemoryGate gate(1000, 1s);
  ASSERT_TRUE(gate.Reserve(600));
  ASSERT_TRUE(gate.Reserve(400));
  MemoryGate impatient(1000, 0s);
  ASSERT_TRUE(impatient.Reserve(1000));
  auto refused = impatient.Reserve(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "waited 0 s for 1 KiB of memory (1000 KiB of 1000 in use by other derivations)");
  impatient.Release(1000);
  EXPECT_TRUE(impatient.Reserve(1000));
  auto beyond = MemoryGate(1000, 0s).Reserve(1001);
  ASSERT_FALSE(beyond);
}

// At no time do the derivations in flight hold more than the bound, and every one enters.
TEST(MemoryGate, ManyAtOnceStayWithinTheBound) {
  MemoryGate gate(300, 30s);
  std::atomic<std::uint64_t> inUse{0}, peak{0};
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const std::uint32_t size = i % 2 == 0 ? 100 : 200;
      ASSERT_TRUE(gate.Reserve(size));
      ++entered;
      const auto now = inUse += size;
      for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(5ms);
      inUse -= size;
      gate.Release(size);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered.load(), 16);
  EXPECT_LE(peak.load(), 300u);
}

}  // namespace
}  // namespace tovrapass
