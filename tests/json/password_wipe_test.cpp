// SPDX-License-Identifier: Apache-2.0
// The digest of the typed password is as good as the password to an offline guesser: none of
// the memory the check gives back to the allocator may still hold it. This binary replaces the
// global operator delete to look into every block freed while a check runs.
#include <malloc.h>
#include <stdlib.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commons/crypto/signature.hpp"
#include "commons/verdict/password_check.hpp"

namespace {

// Plain globals: the replaced operator delete runs before and after any test.
const char* watchedText = nullptr;
std::size_t watchedSize = 0;
int blocksHoldingIt = 0;

void lookInto(void* block) {
  if (block == nullptr || watchedText == nullptr) return;
  const std::size_t size = ::malloc_usable_size(block);
  if (size >= watchedSize && ::memmem(block, size, watchedText, watchedSize) != nullptr) ++blocksHoldingIt;
}

class Watch {
 public:
  explicit Watch(const std::string& text) {
    blocksHoldingIt = 0;
    watchedSize = text.size();
    watchedText = text.data();
  }
  ~Watch() { watchedText = nullptr; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
};

TEST(PasswordWipe, TheTypedPasswordsDigestIsWipedBeforeItsMemoryIsFreed) {
  const std::string typed = "not the password";
  const std::string typedDigest = commons::sha256_B64(typed);
  const std::string expected = commons::sha256_B64("the password");
  ASSERT_EQ(typedDigest.size(), 43u);
  const std::string payload = R"({"username":"alice","sha256":")" + expected + R"(","token":"t-1"})";
  commons::Status checked;
  {
    const Watch watch(typedDigest);
    checked = commons::CheckPassword(payload, expected, typed);
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "password mismatch");
  EXPECT_EQ(blocksHoldingIt, 0);
}

}  // namespace

// Replaced as a pair, so that every block this binary frees came from malloc.
void* operator new(std::size_t size) {
  if (void* block = ::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
  lookInto(block);
  ::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  lookInto(block);
  ::free(block);
}
