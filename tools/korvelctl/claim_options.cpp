// SPDX-License-Identifier: Apache-2.0
#include "claim_options.hpp"

#include <openssl/rand.h>
#include <time.h>

#include <charconv>

#include "commons/crypto/machine_id.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/json/json_writer.hpp"
#include "signer.hpp"

namespace korvelctl {

using commons::Fail;
using commons::Result;

namespace {

// Turns the binding options into claims, writes claims into a payload's text and puts them in
// words. ClaimsFromOptions lowers machine identities, sends times through ParseWhen and draws an
// id for a single run. WithClaims then splices the result into the payload, which has to happen
// before the payload is signed. The caller passes in the current time, so relative times and the
// expiry check rest on the same value.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at text[at, at + count) as a number, or none.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // A text too short for the field yields none, so parseRfc3339 may index the separators once all
  // six fields are found.
  if (text.size() < at + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the end of the shifted year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 makes the division round down for a
  // negative year, which January of year 0000 produces (y becomes -1).
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself era is 4,
  // yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The month serves as an index, so it must already be 1 to 12; parseRfc3339 tests that earlier in
// the same condition.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// YYYY-MM-DD(T|t| )HH:MM:SS(Z|z|+HH:MM|-HH:MM)
std::optional<std::int64_t> parseRfc3339(std::string_view t) {
  auto year = digitsAt(t, 0, 4), month = digitsAt(t, 5, 2), day = digitsAt(t, 8, 2);
  auto hour = digitsAt(t, 11, 2), minute = digitsAt(t, 14, 2), second = digitsAt(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59)
    return std::nullopt;
  // The seconds field ends at index 19, so the text is long enough for substr not to throw. An
  // empty zone is refused below.
  const std::string_view zone = t.substr(19);
  int offset = 0;
  if (zone != "Z" && zone != "z") {
    auto zh = digitsAt(zone, 1, 2), zm = digitsAt(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !zh || !zm || *zh > 23 || *zm > 59)
      return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * (*zh * 3600 + *zm * 60);
  }
  // Local time runs ahead of UTC by the offset, so the offset is taken off: 2027-01-31
  // 01:00:00+01:00 has offset 3600 and gives the same second as 2027-01-31T00:00:00Z.
  return daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

// One or more runs of digits, each followed by s, m, h, d or w.
std::optional<std::int64_t> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    // Nine digits times the largest unit, 604800, stays below 10^15, so the sum cannot overflow
    // before it is compared with the limit. Digits that reach the end of the text have no unit and
    // are refused.
    if (digits == 0 || digits > 9 || digits == text.size()) return std::nullopt;
    std::int64_t count = 0;
    std::from_chars(text.data(), text.data() + digits, count);
    std::int64_t unit = 0;
    switch (text[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 7 * 86400; break;
      default: return std::nullopt;
    }
    // Units may repeat and come in any order: 1d12h adds 86400 and 43200 for 129600.
    total += count * unit;
    if (total > commons::kMaxNumericDate) return std::nullopt;
    text.remove_prefix(digits + 1);
  }
  return total;
}

Result<std::string> machineIdentityOption(std::string_view id) {
  const std::string lower = LowerHex(id);
  if (lower.size() != commons::kMachineIdentityDigits ||
      lower.find_first_not_of("0123456789abcdef") != std::string::npos)
    return Fail("--for " + std::string(id) +
                ": not a machine identity (32 hexadecimal digits, as korvel --print-machine-id prints them)");
  return lower;
}

// The option and its text before what is wrong with it.
commons::Error naming(std::string_view option, std::string_view text, const commons::Error& error) {
  return {std::string(option) + " " + std::string(text) + ": " + error.message};
}

Result<std::int64_t> whenOption(std::string_view option, const Given<When>& given, std::int64_t now) {
  if (!*given) return std::unexpected(given->error());
  auto when = WhenAt(**given, now);
  if (!when) return std::unexpected(naming(option, (*given)->text, when.error()));
  return when;
}

}  // namespace

std::string LowerHex(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

Result<When> ReadWhen(std::string_view text) {
  if (auto duration = parseDuration(text)) return When{std::string(text), *duration, true};
  if (auto at = parseRfc3339(text)) return When{std::string(text), *at, false};
  return Fail("not a duration (24h, 7d) nor an RFC 3339 time in whole seconds (2027-01-31T00:00:00Z)");
}

Result<std::int64_t> WhenAt(const When& when, std::int64_t now) {
  const std::int64_t at = when.fromNow ? now + when.seconds : when.seconds;
  if (at < 0 || at > commons::kMaxNumericDate) return Fail("outside 1970 to 9999");
  return at;
}

Result<std::int64_t> ParseWhen(std::string_view text, std::int64_t now) {
  auto when = ReadWhen(text);
  if (!when) return std::unexpected(when.error());
  return WhenAt(*when, now);
}

Result<When> ReadWhenOption(std::string_view option, std::string_view text) {
  auto when = ReadWhen(text);
  if (!when) return std::unexpected(naming(option, text, when.error()));
  return when;
}

Result<commons::Claims> ClaimsFromOptions(const ClaimOptions& options, std::int64_t now) {
  commons::Claims claims;
  if (!options.forIds.empty()) {
    claims.Aud.emplace();
    for (const auto& id : options.forIds) {
      auto identity = machineIdentityOption(id);
      if (!identity) return std::unexpected(identity.error());
      claims.Aud->push_back(*identity);
    }
  }
  if (options.notBefore) {
    auto nbf = whenOption("--not-before", options.notBefore, now);
    if (!nbf) return std::unexpected(nbf.error());
    claims.Nbf = *nbf;
  }
  if (options.expires) {
    auto exp = whenOption("--expires", options.expires, now);
    if (!exp) return std::unexpected(exp.error());
    claims.Exp = *exp;
  }
  if (claims.Exp && *claims.Exp <= claims.Nbf.value_or(now))
    return Fail("--expires " + Rfc3339(*claims.Exp) + " is not after " +
                (claims.Nbf ? "--not-before " + Rfc3339(*claims.Nbf) : "now") + ": no machine would ever act on it");
  // Every envelope says when it was issued: the machines keep the newest they accepted as
  // the floor under which they no longer believe their clock.
  claims.Iat = now;
  if (options.once) {
    auto jti = NewJti();
    if (!jti) return std::unexpected(jti.error());
    claims.Jti = *jti;
  }
  return claims;
}

bool HasClaims(const commons::Claims& claims) { return claims.Aud || claims.Nbf || claims.Exp || claims.Jti; }

std::string WithClaims(std::string payload, const commons::Claims& claims) {
  if ((!HasClaims(claims) && !claims.Iat) || !payload.ends_with('}')) return payload;
  std::string members;
  if (claims.Aud) members += ",\"aud\":" + commons::JsonQuoteList(*claims.Aud);
  if (claims.Nbf) members += ",\"nbf\":" + std::to_string(*claims.Nbf);
  if (claims.Exp) members += ",\"exp\":" + std::to_string(*claims.Exp);
  if (claims.Jti) members += ",\"jti\":" + commons::JsonQuote(*claims.Jti);
  if (claims.Iat) members += ",\"iat\":" + std::to_string(*claims.Iat);
  payload.insert(payload.size() - 1, members);
  return payload;
}

Result<std::string> NewJti() {
  unsigned char bytes[16];
  // A failed generator must end in an error, or the id would be made from uninitialised bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("no random bytes for the command id");
  return commons::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string Rfc3339(std::int64_t secondsSinceEpoch) {
  const time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm utc {};
  // Starts empty, so a time that gmtime_r cannot convert gives an empty string.
  char text[32] = "";
  if (::gmtime_r(&t, &utc)) ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::vector<std::string> DescribeClaims(const commons::Claims& claims) {
  std::vector<std::string> lines;
  if (claims.Aud) {
    std::string line = "for machines:";
    for (const auto& id : *claims.Aud) line += " " + id;
    lines.push_back(claims.Aud->empty() ? "for machines: none (no machine acts on it)" : line);
  }
  if (claims.Nbf) lines.push_back("not before: " + Rfc3339(*claims.Nbf));
  if (claims.Exp) lines.push_back("expires: " + Rfc3339(*claims.Exp));
  if (claims.Jti) lines.push_back("runs once per machine, jti: " + *claims.Jti);
  if (claims.Iat) lines.push_back("issued: " + Rfc3339(*claims.Iat));
  return lines;
}

}  // namespace korvelctl
