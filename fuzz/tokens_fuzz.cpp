// The token file as found on disk, then one token recorded into it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/unique_fd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  commons::UniqueFd fd(memfd_create("tokens", MFD_CLOEXEC));
  if (!fd) return 0;
  if (size > 0 && ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(fd.get(), 0, SEEK_SET);
  auto store = commons::TokenStore::NewTokenStore(fd.get());
  if (!store) return 0;
  const std::string_view token = size > 0 ? std::string_view(reinterpret_cast<const char*>(data), size % 17) : "t";
  auto first = store->IsValid(token);
  auto second = store->IsValid(token);
  // A token recorded once must never be fresh a second time.
  if (first && *first && second && *second) __builtin_trap();
  return 0;
}
