// Everything a stick's envelope can hold goes through these three decoders first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/json/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = commons::DecodeEnvelope(text);
  (void)commons::DecodeCommandPayload(text);
  (void)commons::DecodeAuthPayload(text);
  if (envelope.value) {
    (void)envelope.value->GetCommandPayload();
    (void)commons::DecodeAuthPayload(envelope.value->Payload);
  }
  return 0;
}
