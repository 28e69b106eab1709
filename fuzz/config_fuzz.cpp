// The configuration text: syntax, escapes and reference expansion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = commons::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config) {
    for (const auto& [key, value] : config->Entries()) (void)config->Lookup(key);
  }
  return 0;
}
