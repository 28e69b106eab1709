// SPDX-License-Identifier: Apache-2.0
#pragma once
// The optional claims of a signed payload, named as RFC 7519 names them: what binds an
// envelope to machines ("aud"), to a time ("nbf", "exp") and, for a command, to one run per
// machine ("jti"). They are read from the same verified payload text as the payload's own
// fields, by the same rules; a payload without any of them is bound to nothing, as before.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/machine_id.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/error.hpp"

namespace commons {

// NumericDate bounds: from the epoch to 9999-12-31T23:59:59Z, so that every accepted value
// is a time that can be written in RFC 3339.
inline constexpr std::int64_t kMaxNumericDate = 253'402'300'799;

// A clock that reads earlier than 2020-01-01T00:00:00Z has never been set (a machine without
// a battery-backed clock, before time synchronisation): against it no expiry means anything.
inline constexpr std::int64_t kClockSetSince = 1'577'836'800;

enum class PayloadKind { Command, Auth };

struct Claims {
  std::optional<std::vector<std::string>> Aud;  // machine identities; empty: no machine
  std::optional<std::int64_t> Nbf;              // acted on from this second on
  std::optional<std::int64_t> Exp;              // and before this one
  std::optional<std::string> Jti;               // commands only: runs once per machine
  std::optional<std::int64_t> Iat;              // when it was issued: raises the machine's time floor
  friend bool operator==(const Claims&, const Claims&) = default;
};

// Members are named as the payload's other fields are (exact, else folded; the last one
// wins). "aud" is a text or an array of texts, "nbf", "exp" and "iat" integers from 0 to
// kMaxNumericDate, "jti" a text; anything else there, null included, is a type error
// ("cannot unmarshal ..." or "number out of range for field exp at offset N"), never an absent
// claim. An authorization's "jti" is not a claim: its token already makes it single-use.
Decoded<Claims> DecodeClaims(std::string_view payload, PayloadKind kind);

// The members DecodeClaims reads, bound to claims, and the record's name in a type error: for
// a reading that fills the payload's own record from the same text (payload.hpp).
inline constexpr std::string_view kClaimsName = "claims";
std::vector<JsonField> ClaimFields(Claims& claims, PayloadKind kind);

// The claims a machine demands of every envelope (REQUIRE_CLAIMS). "jti" binds commands only;
// a name that is no claim this system knows is kept, and refuses every envelope, so that a
// misspelt demand never passes for none.
struct RequiredClaims {
  bool Aud = false;
  bool Exp = false;
  bool Jti = false;
  std::optional<std::string> unknown;
  friend bool operator==(const RequiredClaims&, const RequiredClaims&) = default;
};

// "exp, aud" and the like: names separated by commas, blanks around them ignored; an empty
// list demands nothing.
RequiredClaims ParseRequiredClaims(std::string_view list);

// What the claims are checked against: the clock, and this machine's identity, which is only
// asked for when an "aud" needs it; and what the machine's configuration demands besides.
struct Here {
  std::int64_t now;
  std::function<Result<std::string>()> machineIdentity;
  RequiredClaims required{};
  // No clock reading before it is believed (0: none): what this machine has seen of time.
  std::int64_t floor = 0;
  // Told the "iat" of each envelope accepted, so that the floor can rise; none: nothing kept.
  std::function<void(std::int64_t)> noteIssuedAt{};
};

// Tells here of an accepted envelope's "iat", if it has one and here listens.
void NoteAccepted(const Here& here, const Claims& claims);

// The real clock and the identity derived from machineIdFile.
Here ThisMachineNow(std::string machineIdFile = std::string(kMachineIdPath));

// The required claims, "aud", then the clock, then "nbf" and "exp"; "jti" is the caller's (it
// needs a store). The refusals read, with NOUN "command" or "authorization":
//   "NOUN refused : required claim NAME missing", "NOUN refused : unknown required claim NAME",
//   "NOUN not for this machine", "NOUN not yet valid", "NOUN expired",
//   "NOUN refused : clock not set", "NOUN refused : clock behind" (before here.floor),
//   "NOUN refused : machine identity unknown : ERROR".
Status CheckClaims(const Claims& claims, const Here& here, PayloadKind kind);

// Decoding and checking in one, for the payload text that was verified; a type error reads
// "NOUN refused : impossible to parse claims : ERROR". The claims are returned for the jti.
Result<Claims> AcceptClaims(std::string_view payload, PayloadKind kind, const Here& here);
// The same for claims already decoded.
Result<Claims> AcceptClaims(Decoded<Claims> decoded, PayloadKind kind, const Here& here);

// The word that starts every refusal.
std::string_view ClaimNoun(PayloadKind kind);

}  // namespace commons
