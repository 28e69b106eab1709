// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/base64.hpp"

#include <array>
#include <cstdint>

#include "commons/crypto/signature.hpp"
#include "commons/util/format.hpp"

namespace commons {
namespace {

// Converts between bytes and base64 through lookup tables built at compile time. Both decoders
// feed 6-bit values to a SextetPacker: the URL one skips line breaks, takes no padding and reports
// where the input is bad, while the standard one wants whole groups of four and says only that it
// failed. Neither rejects nonzero leftover bits, so a caller that needs one spelling per value
// must encode again and compare.
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotInAlphabet = -1;
using SextetTable = std::array<int, 256>;

consteval SextetTable makeTable(std::string_view alphabet) {
  SextetTable table{};
  // Zero is the value of 'A', so unused entries need a mark of their own.
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr SextetTable kUrlTable = makeTable(kUrlAlphabet);
constexpr SextetTable kStdTable = makeTable(kStdAlphabet);

// Without the cast, a signed char from 0x80 up would give a negative index.
int sextetOf(const SextetTable& table, char c) { return table[static_cast<unsigned char>(c)]; }

// Packs 6-bit groups into bytes. Bits left over after the last whole byte are dropped unseen.
class SextetPacker {
 public:
  void push(int sextet) {
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(sextet);
    bits_ += 6;
    ++count_;
    if (bits_ < 8) return;
    bits_ -= 8;
    out_.push_back(static_cast<char>((acc_ >> bits_) & 0xFFu));
    // Keeps only the bits not yet written. Over four sextets bits_ goes 6, 4, 2, 0 and three bytes
    // come out.
    acc_ &= (1u << bits_) - 1u;
  }
  std::size_t count() const { return count_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::uint32_t acc_ = 0;
  unsigned bits_ = 0;
  std::size_t count_ = 0;
};

std::unexpected<Error> illegalAt(std::size_t offset) {
  return Fail(Format("illegal base64 data at input byte %d", offset));
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

Result<std::string> Base64UrlDecode(std::string_view text) {
  SextetPacker packer;
  std::size_t lastOffset = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isLineBreak(text[i])) continue;
    int sextet = sextetOf(kUrlTable, text[i]);
    if (sextet == kNotInAlphabet) return illegalAt(i);
    packer.push(sextet);
    // Trailing line breaks do not move this: "QUJDR\n" is reported at byte 4.
    lastOffset = i;
  }
  // A single character after the last group of four carries less than one byte.
  if (packer.count() % 4 == 1) return illegalAt(lastOffset);
  return packer.take();
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrlAlphabet[(acc >> bits) & 0x3Fu]);
    }
    acc &= (1u << bits) - 1u;
  }
  // Fills the last character with zero bits: the byte 0x41 leaves 01, which becomes 010000, so the
  // text is "QQ".
  if (bits > 0) out.push_back(kUrlAlphabet[(acc << (6 - bits)) & 0x3Fu]);
  return out;
}

std::optional<std::string> decodeBase64Padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third stays in the text and is refused as outside the
  // alphabet.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  SextetPacker packer;
  for (char c : text.substr(0, text.size() - padding)) {
    int sextet = sextetOf(kStdTable, c);
    if (sextet == kNotInAlphabet) return std::nullopt;
    packer.push(sextet);
  }
  return packer.take();
}

}  // namespace commons
