// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/machine_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <optional>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/hex.hpp"

namespace commons {

namespace {

using Id128 = std::array<unsigned char, 16>;

// A machine id file is a few dozen bytes; anything larger is no machine id.
constexpr std::size_t kMaxMachineIdFileBytes = 4096;

// Takes the digits in pairs, high half first, so "6a" gives 0x6A. Any length but 32, or a
// character that HexDigitValue answers with a negative value, gives none.
std::optional<Id128> parseId128(std::string_view hex) {
  if (hex.size() != 2 * Id128().size()) return std::nullopt;
  Id128 id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = HexDigitValue(hex[2 * i]), low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return id;
}

std::string toHex(const Id128& id) {
  std::string out;
  for (unsigned char byte : id) AppendHexByte(out, byte);
  return out;
}

}  // namespace

Result<std::string> DeriveMachineIdentity(std::string_view machineIdText, std::string_view name) {
  std::string_view text = machineIdText;
  // Drops one line feed only; after 32 digits, a second one or a CR makes the length wrong and
  // parseId128 refuses the text.
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Tested before parsing, which would report this word as "not a machine id".
  if (text == "uninitialized") return Fail(Format("%s: machine id not set", name));
  const std::optional<Id128> machine = parseId128(text);
  if (!machine) return Fail(Format("%s: not a machine id", name));
  if (*machine == Id128{}) return Fail(Format("%s: machine id not set", name));
  // Dereferenced without a test, so the constant must stay exactly 32 hexadecimal digits.
  const Id128 app = *parseId128(kMachineIdentityAppId);

  std::array<unsigned char, 32> mac{};
  unsigned int macLength = 0;
  // The machine id is the key and the application id the message; swapping them would change every
  // identity.
  if (!HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), app.data(), app.size(), mac.data(),
            &macLength) ||
      macLength != mac.size())
    return Fail(Format("%s: cannot derive the machine identity", name));
  Id128 identity{};
  std::copy_n(mac.begin(), identity.size(), identity.begin());
  // The high half of byte 6 becomes the version, 4: 0xA7 turns into 0x47.
  identity[6] = static_cast<unsigned char>((identity[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become the variant, binary 10: 0xFF turns into 0xBF.
  identity[8] = static_cast<unsigned char>((identity[8] & 0x3F) | 0x80);
  return toHex(identity);
}

Result<std::string> ReadMachineIdentity(std::string_view path) {
  auto file = OpenRead(path);
  if (!file) return std::unexpected(file.error());
  auto text = ReadAll(*file, kMaxMachineIdFileBytes);
  if (!text) return std::unexpected(text.error());
  // The path serves as the name, so derivation errors tell which file was read.
  return DeriveMachineIdentity(*text, path);
}

}  // namespace commons
