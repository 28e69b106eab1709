// SPDX-License-Identifier: Apache-2.0
#pragma once
// How an authorization proves the typed password: by the unsalted SHA-256 digest in "sha256",
// or, when the payload has an "argon2id" member, by that PHC string alone (argon2id.hpp). A
// payload with both is refused, so that a fast digest never rides along with the slow one.
#include <optional>
#include <string>
#include <string_view>

#include "commons/stick/envelope.hpp"
#include "commons/util/error.hpp"

namespace commons {

// The "argon2id" member of a payload, named as the payload's other fields are (exact, else
// folded; the last one wins); anything but a text there, null included, is a type error.
Decoded<std::optional<std::string>> DecodeArgon2idMember(std::string_view payload);
// That member bound to phc, for a reading that fills other records too (payload.hpp).
JsonField Argon2idField(std::optional<std::string>& phc);

struct AuthorizationRead;

// The password step of IsOkForAuth for the verified payload text and its decoded "sha256".
// Refusals: "password mismatch"; "impossible to parse payload as auth payload : ERROR" for an
// "argon2id" that is no text; "argon2id refused : REASON" for one beside a "sha256" member
// ("sha256 present too") or one ParseArgon2id refuses.
Status CheckPassword(const AuthorizationRead& read, std::string_view pwd);
// The same for a payload text and the "sha256" decoded from it.
Status CheckPassword(std::string_view payload, std::string_view sha256, std::string_view pwd);

}  // namespace commons
