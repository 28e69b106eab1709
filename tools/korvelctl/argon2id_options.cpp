// SPDX-License-Identifier: Apache-2.0
#include "argon2id_options.hpp"

#include "commons/util/format.hpp"
#include "signer.hpp"

namespace korvelctl {

namespace {

commons::Status apply(const Given<std::uint32_t>& given, std::uint32_t& into, std::uint32_t scale = 1) {
  if (!given) return {};
  if (!*given) return std::unexpected(given->error());
  into = **given * scale;
  return {};
}

}  // namespace

commons::Result<std::uint32_t> ReadArgon2idCount(std::string_view option, std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0')
    return commons::Fail(commons::Format("%s takes a whole number, not %s", option, text));
  std::uint32_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n;
}

commons::Result<std::optional<commons::Argon2idCost>> Argon2idCostFromOptions(const Argon2idOptions& options) {
  if (!options.chosen) {
    if (options.memory || options.passes || options.lanes)
      return commons::Fail("--argon2id-memory, --argon2id-passes and --argon2id-lanes go with --argon2id");
    return std::nullopt;
  }
  commons::Argon2idCost cost;
  if (auto ok = apply(options.memory, cost.memoryKiB, 1024); !ok) return std::unexpected(ok.error());
  if (auto ok = apply(options.passes, cost.passes); !ok) return std::unexpected(ok.error());
  if (auto ok = apply(options.lanes, cost.lanes); !ok) return std::unexpected(ok.error());
  // Checked here too, so that nothing is written that every machine would refuse.
  if (auto ok = commons::CheckArgon2idCost(cost); !ok)
    return commons::Fail(commons::Format("the machines refuse this cost : %s", ok.error()));
  return cost;
}

std::string Argon2idAuthPayloadText(std::string_view username, std::string_view phc, std::string_view token) {
  return "{\"username\":" + commons::JsonQuote(username) + ",\"argon2id\":" + commons::JsonQuote(phc) +
         ",\"token\":" + commons::JsonQuote(token) + "}";
}

}  // namespace korvelctl
