// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstddef>
#include <string_view>

#include "commons/crypto/ossl.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"

namespace commons {

// The general form behind CheckES512Sign: signature is r || s, each keySize bytes big-endian;
// hasher is a fresh digest for the payload, consumed by the call. Errors:
// "signature length mismatch. %d != %d" (actual, then 2 * keySize) and "signature mismatch".
Status checkESSign(const PublicKey& pubKey, std::string_view payload, std::string_view signature, std::size_t keySize,
                   EvpMdPtr hasher);

}  // namespace commons
