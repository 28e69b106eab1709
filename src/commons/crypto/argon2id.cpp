// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/argon2id.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "commons/crypto/base64.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

// Parses, bounds and writes Argon2id verifiers in the PHC string format, and derives tags to check
// a password or make a new verifier. Parsing goes through header, counts, then salt and tag, so a
// string's cost is within bounds before its base64 is decoded. Verification parses first, then
// reserves memory with the process-wide gate, derives into a buffer that is wiped, and compares.
// Creation runs the same bound checks, so a string it writes parses again under the same bounds.
// The gate pointer is the one piece of state that calls share.
constexpr std::uint32_t kVersion = ARGON2_VERSION_13;  // 19, the only version RFC 9106 knows
constexpr std::uint32_t kMinMemoryPerLaneKiB = 2 * ARGON2_SYNC_POINTS;

std::unexpected<Error> malformed() { return Fail("malformed PHC string"); }

// Standard base64 without padding, as the PHC format writes it.
std::string encodeUnpadded(std::string_view bytes) {
  // EVP_EncodeBlock writes whole groups of four characters and a closing NUL, hence the extra
  // byte. A 16-byte salt needs 4 * 6 + 1 = 25; the call returns 24, and dropping two "=" leaves
  // 22.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Only the one text that encodes the bytes is taken: no padding, no stray bits in the last
// character, so that one verifier has exactly one spelling.
std::optional<std::string> decodeUnpadded(std::string_view text) {
  // One character over a multiple of four carries six bits, less than a byte, so no input encodes
  // to that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  std::optional<std::string> bytes = decodeBase64Padded(padded);
  // Encoding again catches spellings that a lenient decoder would let through: "QQ" is the one
  // text for the byte "A", while "QR" differs from it only in bits that decoding drops.
  if (!bytes || encodeUnpadded(*bytes) != text) return std::nullopt;
  return bytes;
}

// Plain decimal, no sign, no leading zero; more than ten digits is no 32-bit count at all.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Ten digits reach at most 9999999999, which fits 64 bits, so the loop cannot overflow. Such a
  // value may still exceed 32 bits; checkCounts refuses it before ParseArgon2id narrows it.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "NAME=DECIMAL" and nothing else.
std::optional<std::uint64_t> named(std::string_view text, std::string_view name) {
  // The length test comes first, so the index of "=" is in range and at least one character
  // follows it: "m=" alone is refused.
  if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name || text[name.size()] != '=')
    return std::nullopt;
  return decimal(text.substr(name.size() + 1));
}

// The fields between '$', of which the text must start with one.
std::optional<std::vector<std::string_view>> fields(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  std::vector<std::string_view> out;
  for (std::size_t at = 1;;) {
    const std::size_t end = text.find('$', at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    // Stops at a sixth field, since five make a full string and checkHeader refuses any other
    // number. This keeps a text of nothing but "$" from growing the vector. At least one field is
    // always returned, so reading the first is valid.
    if (end == std::string_view::npos || out.size() > 5) return out;
    at = end + 1;
  }
}

struct Counts {
  std::uint64_t m, t, p;
};

// "m=M,t=T,p=P" in this order, as every writer of the format puts them.
std::optional<Counts> counts(std::string_view text) {
  std::array<std::string_view, 3> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t comma = text.find(',');
    // A comma must follow the first two parts and must not follow the third, so "m=65536,t=3" and
    // "m=65536,t=3,p=4,x=1" both fail here.
    if ((comma == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
    parts[i] = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  auto m = named(parts[0], "m"), t = named(parts[1], "t"), p = named(parts[2], "p");
  if (!m || !t || !p) return std::nullopt;
  return Counts{*m, *t, *p};
}

Status checkCounts(std::uint64_t m, std::uint64_t t, std::uint64_t p, const Argon2idBounds& bounds) {
  // Lanes first: the least memory depends on them.
  if (p < 1 || p > bounds.maxLanes) return Fail(Format("p=%d out of bounds (1 to %d)", p, bounds.maxLanes));
  // With p=4 the least memory is 8 * 4 = 32 KiB. Because p has already passed its bound, the
  // product stays small.
  if (m < kMinMemoryPerLaneKiB * p || m > bounds.maxMemoryKiB)
    return Fail(Format("m=%d out of bounds (8*p to %d KiB)", m, bounds.maxMemoryKiB));
  if (t < 1 || t > bounds.maxPasses) return Fail(Format("t=%d out of bounds (1 to %d)", t, bounds.maxPasses));
  // Both factors have passed 32-bit bounds by now, so the 64-bit product cannot wrap. Under the
  // default bounds 128 MiB allows 8 passes (131072 * 8 = 1048576), while 9 are refused although t
  // alone would pass.
  if (m * t > bounds.maxMemoryPasses)
    return Fail(Format("m*t=%d out of bounds (at most %d KiB)", m * t, bounds.maxMemoryPasses));
  return {};
}

Status checkLengths(std::size_t salt, std::size_t tag, const Argon2idBounds& bounds) {
  if (salt < bounds.minSalt || salt > bounds.maxSalt)
    return Fail(Format("salt of %d bytes out of bounds (%d to %d)", salt, bounds.minSalt, bounds.maxSalt));
  if (tag < bounds.minTag || tag > bounds.maxTag)
    return Fail(Format("tag of %d bytes out of bounds (%d to %d)", tag, bounds.minTag, bounds.maxTag));
  return {};
}

// The variant is judged first, so that a string of another one says so whatever follows it.
Status checkHeader(const std::vector<std::string_view>& parts) {
  // Runs before the field count is looked at, so even "$argon2i" on its own is reported as a
  // variant and not as malformed.
  if (parts[0] == "argon2i" || parts[0] == "argon2d") return Fail(Format("variant %s not accepted", parts[0]));
  if (parts[0] != "argon2id" || parts.size() != 5) return malformed();
  std::optional<std::uint64_t> v = named(parts[1], "v");
  if (!v) return malformed();
  if (*v != kVersion) return Fail(Format("version %d not accepted", *v));
  return {};
}

// Wiped on every path: the derived tag is as good as the password to anyone who can watch
// this process's memory afterwards.
class Derived {
 public:
  // The buffer gets its full size here and never grows, so no reallocation can leave an unwiped
  // copy behind.
  explicit Derived(std::size_t size) : bytes_(size) {}
  ~Derived() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// The tag length is itself an input to Argon2, so out must already have the size of the wanted
// tag; a shorter buffer would give a different tag, not a prefix. libargon2 takes passes before
// memory, the reverse of the order used here.
Status derive(std::string_view password, std::uint32_t m, std::uint32_t t, std::uint32_t p, std::string_view salt,
              Derived& out) {
  const int rc =
      argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Fail(Format("derivation failed : %s", argon2_error_message(rc)));
  return {};
}

}  // namespace

Result<Argon2idParams> ParseArgon2id(std::string_view phc, const Argon2idBounds& bounds) {
  std::optional<std::vector<std::string_view>> parts = fields(phc);
  if (!parts) return malformed();
  if (auto header = checkHeader(*parts); !header) return std::unexpected(header.error());
  std::optional<Counts> c = counts((*parts)[2]);
  if (!c) return malformed();
  // Must stay ahead of the casts below, which would otherwise cut a large count down to a small
  // one that looks acceptable.
  if (auto ok = checkCounts(c->m, c->t, c->p, bounds); !ok) return std::unexpected(ok.error());
  std::optional<std::string> salt = decodeUnpadded((*parts)[3]), tag = decodeUnpadded((*parts)[4]);
  if (!salt || !tag) return malformed();
  if (auto ok = checkLengths(salt->size(), tag->size(), bounds); !ok) return std::unexpected(ok.error());
  return Argon2idParams{static_cast<std::uint32_t>(c->m), static_cast<std::uint32_t>(c->t),
                        static_cast<std::uint32_t>(c->p), std::move(*salt), std::move(*tag)};
}

namespace {

// Not owned: the gate must outlive each derivation that entered it.
std::atomic<Argon2idMemoryGate*> memoryGate{nullptr};

// The gate's reservation for one derivation, released however the derivation ends.
class GatePass {
 public:
  // The pointer is loaded once, so Reserve and Release reach the same gate even if another is set
  // in between. Enter must be called before the pass is destroyed, as the destructor releases
  // whenever a gate is still held.
  explicit GatePass(std::uint32_t memoryKiB) : gate_(memoryGate.load()), memoryKiB_(memoryKiB) {}
  Status Enter() {
    if (gate_ == nullptr) return {};
    Status entered = gate_->Reserve(memoryKiB_);
    // A failed Reserve holds nothing, so the gate is forgotten and the destructor gives nothing
    // back.
    if (!entered) gate_ = nullptr;
    return entered;
  }
  ~GatePass() {
    if (gate_ != nullptr) gate_->Release(memoryKiB_);
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

 private:
  Argon2idMemoryGate* gate_;
  std::uint32_t memoryKiB_;
};

}  // namespace

void SetArgon2idMemoryGate(Argon2idMemoryGate* gate) { memoryGate.store(gate); }

Result<bool> VerifyArgon2id(std::string_view phc, std::string_view password, const Argon2idBounds& bounds) {
  Result<Argon2idParams> params = ParseArgon2id(phc, bounds);
  if (!params) return std::unexpected(params.error());
  // Declared before the derived tag and alive until return, so the reservation is released only
  // after derive has returned and libargon2 has freed its memory.
  GatePass gate(params->memoryKiB);
  if (auto entered = gate.Enter(); !entered) return std::unexpected(entered.error());
  Derived derived(params->tag.size());
  if (auto ok = derive(password, params->memoryKiB, params->passes, params->lanes, params->salt, derived); !ok)
    return std::unexpected(ok.error());
  // Both buffers have the parsed tag's length, so the comparison covers the whole tag. A wrong
  // password gives false, not an error.
  return CRYPTO_memcmp(derived.data(), params->tag.data(), derived.size()) == 0;
}

Status CheckArgon2idCost(const Argon2idCost& cost, const Argon2idBounds& bounds) {
  if (auto ok = checkCounts(cost.memoryKiB, cost.passes, cost.lanes, bounds); !ok) return ok;
  return checkLengths(cost.saltBytes, cost.tagBytes, bounds);
}

Result<std::string> HashArgon2id(std::string_view password, const Argon2idCost& cost, const Argon2idBounds& bounds) {
  // Checked before the salt is allocated, which also keeps its size within the int that RAND_bytes
  // takes.
  if (auto ok = CheckArgon2idCost(cost, bounds); !ok) return std::unexpected(ok.error());
  std::string salt(cost.saltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return Fail("no random bytes for the salt");
  Derived derived(cost.tagBytes);
  if (auto ok = derive(password, cost.memoryKiB, cost.passes, cost.lanes, salt, derived); !ok)
    return std::unexpected(ok.error());
  return EncodeArgon2id({cost.memoryKiB, cost.passes, cost.lanes, std::move(salt),
                         std::string(reinterpret_cast<const char*>(derived.data()), derived.size())});
}

// Checks no bounds itself. The default cost gives "$argon2id$v=19$m=65536,t=3,p=4$", then 22
// characters of salt, "$" and 43 of tag.
std::string EncodeArgon2id(const Argon2idParams& params) {
  return Format("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", kVersion, params.memoryKiB, params.passes, params.lanes,
                encodeUnpadded(params.salt), encodeUnpadded(params.tag));
}

}  // namespace commons
