// The key file: PEM scanning, then the DER checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/crypto/public_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)commons::ParsePublicKeyPem(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
