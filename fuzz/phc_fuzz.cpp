// SPDX-License-Identifier: Apache-2.0
// The "argon2id" string of an authorization, under bounds small enough that every string the
// parser takes is also derived for real: the input is the PHC string up to its first line
// feed, the password after it. A string that parses is the one its fields encode to, gives
// the same answer whenever it is verified, and a string made with its cost for that password
// verifies with it and with no other. A refusal is one of the parser's own lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/crypto/argon2id.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

// At most 64 KiB and 2 passes: a derivation costs well under a millisecond.
constexpr commons::Argon2idBounds kSmall{.maxMemoryKiB = 64,
                                         .maxPasses = 2,
                                         .maxMemoryPasses = 128,
                                         .maxLanes = 2,
                                         .minSalt = 8,
                                         .maxSalt = 32,
                                         .minTag = 4,
                                         .maxTag = 32};

bool isParserRefusal(std::string_view message) {
  for (std::string_view start :
       {"malformed PHC string", "variant ", "version ", "m=", "t=", "p=", "m*t=", "salt of ", "tag of "})
    if (message.starts_with(start)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view phc = input.substr(0, lf);
  const std::string password(lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1));

  auto params = commons::ParseArgon2id(phc, kSmall);
  auto verified = commons::VerifyArgon2id(phc, password, kSmall);
  if (!params) {
    if (!isParserRefusal(params.error().message) || verified) violated();
    return 0;
  }
  if (commons::EncodeArgon2id(*params) != phc) violated();
  auto again = commons::VerifyArgon2id(phc, password, kSmall);
  if (!verified || !again || *verified != *again) violated();

  const commons::Argon2idCost cost{.memoryKiB = params->memoryKiB,
                                   .passes = params->passes,
                                   .lanes = params->lanes,
                                   .saltBytes = params->salt.size(),
                                   .tagBytes = params->tag.size()};
  auto made = commons::HashArgon2id(password, cost, kSmall);
  if (!made) violated();
  auto right = commons::VerifyArgon2id(*made, password, kSmall);
  auto wrong = commons::VerifyArgon2id(*made, password + "x", kSmall);
  if (!right || !*right || !wrong || *wrong) violated();
  return 0;
}
