// SPDX-License-Identifier: Apache-2.0
// A receipt as a stick brings it back to korvelctl receipts: the payload decoder, on its own
// and inside an envelope. Besides "no crash", a receipt that decodes is written out and read
// again to the same text, and every error is one printable line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/json/receipt.hpp"
#include "commons/stick/envelope.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;
using fuzz::checkErrorText;

void checkReceipt(std::string_view text) {
  auto receipt = commons::DecodeReceiptPayload(text);
  checkErrorText(receipt.error);
  if (!receipt.value || receipt.error) return;
  const std::string written = commons::ReceiptPayloadText(*receipt.value);
  auto reread = commons::DecodeReceiptPayload(written);
  if (!reread.value || reread.error) violated();
  if (commons::ReceiptPayloadText(*reread.value) != written) violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkTextAndPayload(data, size, [](std::string_view text) { checkReceipt(text); });
  return 0;
}
