// SPDX-License-Identifier: Apache-2.0
#include "argon2id_options.hpp"

#include "commons/util/format.hpp"
#include "signer.hpp"

namespace korvelctl {

namespace {

// 1 to 9999, plain digits: every bound lies far below.
commons::Result<std::uint32_t> count(std::string_view option, const std::string& text) {
  // The length is limited before stoul runs, so the conversion can neither throw nor overflow.
  // Refusing a leading zero also rules out 0 itself.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0')
    return commons::Fail(commons::Format("%s takes a whole number, not %s", option, text));
  return static_cast<std::uint32_t>(std::stoul(text));
}

// Leaves the target untouched when the option is absent, so the value already in the cost stays.
// With scale 1024 the text 64 is stored as 65536, and the largest, 9999, gives 10238976, which
// still fits 32 bits.
commons::Status apply(std::string_view option, const std::optional<std::string>& text, std::uint32_t& into,
                      std::uint32_t scale = 1) {
  if (!text) return {};
  commons::Result<std::uint32_t> n = count(option, *text);
  if (!n) return std::unexpected(n.error());
  into = *n * scale;
  return {};
}

}  // namespace

commons::Result<std::optional<commons::Argon2idCost>> Argon2idCostFromOptions(const Argon2idOptions& options) {
  if (!options.chosen) {
    // Ignoring these would let SignAuth write the fast digest while the user believes a cost was
    // set.
    if (options.memory || options.passes || options.lanes)
      return commons::Fail("--argon2id-memory, --argon2id-passes and --argon2id-lanes go with --argon2id");
    return std::nullopt;
  }
  commons::Argon2idCost cost;
  if (auto ok = apply("--argon2id-memory", options.memory, cost.memoryKiB, 1024); !ok)
    return std::unexpected(ok.error());
  if (auto ok = apply("--argon2id-passes", options.passes, cost.passes); !ok) return std::unexpected(ok.error());
  if (auto ok = apply("--argon2id-lanes", options.lanes, cost.lanes); !ok) return std::unexpected(ok.error());
  // Checked here too, so that nothing is written that every machine would refuse.
  if (auto ok = commons::CheckArgon2idCost(cost); !ok)
    return commons::Fail(commons::Format("the machines refuse this cost : %s", ok.error()));
  return cost;
}

// All three values go through JsonQuote, so quotes in a name cannot end the string early. The text
// ends with the closing brace, which WithClaims needs to add its members.
std::string Argon2idAuthPayloadText(std::string_view username, std::string_view phc, std::string_view token) {
  return "{\"username\":" + JsonQuote(username) + ",\"argon2id\":" + JsonQuote(phc) + ",\"token\":" + JsonQuote(token) +
         "}";
}

}  // namespace korvelctl
