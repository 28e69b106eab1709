// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/signature.hpp"
#include "commons/json/envelope.hpp"

namespace commons {

// Decodes Sign from base64url, then verifies those raw bytes over Payload as ES512; a decoding
// error is returned unchanged.
Status OrvanJson::CheckSign(const PublicKey& pubKey) const {
  Result<std::string> signature = Base64UrlDecode(Sign);
  if (!signature) return std::unexpected(signature.error());
  return CheckES512Sign(pubKey, Payload, *signature);
}

}  // namespace commons
