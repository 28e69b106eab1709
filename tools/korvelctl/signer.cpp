// SPDX-License-Identifier: Apache-2.0
#include "signer.hpp"

#include <openssl/rand.h>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/ossl_errors.hpp"
#include "commons/crypto/signature.hpp"

namespace korvelctl {

using commons::Fail;
using commons::Result;

std::string CommandPayloadText(std::string_view command, const std::vector<std::string>& args) {
  return "{\"command\":" + commons::JsonQuote(command) + ",\"args\":" + commons::JsonQuoteList(args) + "}";
}

std::string AuthPayloadText(std::string_view username, std::string_view sha256, std::string_view token) {
  return "{\"username\":" + commons::JsonQuote(username) + ",\"sha256\":" + commons::JsonQuote(sha256) +
         ",\"token\":" + commons::JsonQuote(token) + "}";
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return commons::OpensslFailure("no random bytes");
  return commons::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace korvelctl
