// SPDX-License-Identifier: Apache-2.0
#include "commons/json/json_reader.hpp"

#include <optional>
#include <utility>

#include "commons/util/format.hpp"
#include "commons/util/hex.hpp"
#include "commons/util/utf8.hpp"

namespace commons {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Looks ahead without moving pos_, and a failure is no error: the text may simply not be the
// second half of a pair. readHex4 is the variant that consumes and reports.
std::optional<char32_t> parseHex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  char32_t value = 0;
  for (char c : text.substr(0, 4)) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The offending byte for an error text: a stick chooses it, so anything but printable ASCII
// is written as an escape and never reaches a log raw.
std::string quoteByte(unsigned char c) {
  if (c == '\'' || c == '\\') return std::string{'\'', '\\', static_cast<char>(c), '\''};
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  std::string quoted = "'\\x";
  AppendHexByte(quoted, c);
  return quoted + '\'';
}

}  // namespace

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Boolean: return "boolean";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: break;
  }
  return "object";
}

// Only the first byte decides the kind, so "trux" is a Boolean until scanLiteral reads on. The
// position stays on that byte, where ReadString, Enter and ReadNumber expect to start.
Result<JsonKind> JsonReader::Peek() {
  skipBlanks();
  if (atEnd()) return unexpectedEnd();
  const unsigned char c = current();
  if (c == '{') return JsonKind::Object;
  if (c == '[') return JsonKind::Array;
  if (c == '"') return JsonKind::String;
  if (c == 't' || c == 'f') return JsonKind::Boolean;
  if (c == 'n') return JsonKind::Null;
  if (c == '-' || isDigit(c)) return JsonKind::Number;
  return invalidCharacter("looking for beginning of value");
}

Status JsonReader::ReadString(std::string* out) {
  if (out) out->clear();
  ++pos_;  // the opening quote
  for (;;) {
    if (atEnd()) return unexpectedEnd();
    const unsigned char c = current();
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      // The escape is consumed whole, so an escaped quote is never seen by the closing quote test
      // above.
      if (auto escaped = readEscape(out); !escaped) return escaped;
      continue;
    }
    if (c < 0x20) return invalidCharacter("in string literal");
    // A length of 0 marks an ill-formed sequence. The position must still move by one byte then,
    // or the loop would never end.
    const std::size_t length = DecodeUtf8(text_.substr(pos_)).length;
    // Each byte that starts no well-formed sequence is replaced on its own.
    if (out) out->append(length ? text_.substr(pos_, length) : kReplacement);
    pos_ += length ? length : 1;
  }
}

Status JsonReader::readEscape(std::string* out) {
  ++pos_;  // the backslash
  if (atEnd()) return unexpectedEnd();
  char decoded = 0;
  switch (current()) {
    case '"':
    case '\\':
    case '/': decoded = static_cast<char>(current()); break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    // Returns directly because readUnicodeEscape moves past its own digits; the shared step below
    // would skip one byte too many.
    case 'u': ++pos_; return readUnicodeEscape(out);
    default: return invalidCharacter("in string escape code");
  }
  ++pos_;
  if (out) *out += decoded;
  return {};
}

Status JsonReader::readUnicodeEscape(std::string* out) {
  Result<char32_t> unit = readHex4();
  if (!unit) return std::unexpected(unit.error());
  char32_t codePoint = *unit;
  if (isHighSurrogate(codePoint)) {
    // Pairs only with an escaped low surrogate right behind it; anything else is read anew.
    std::optional<char32_t> low;
    // The second substr is reached only when both bytes of the prefix are there, so its start
    // cannot lie past the end of the text.
    if (text_.substr(pos_, 2) == "\\u") low = parseHex4(text_.substr(pos_ + 2));
    if (low && isLowSurrogate(*low)) {
      pos_ += 6;
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
    } else {
      codePoint = kReplacementCharacter;
    }
  } else if (isLowSurrogate(codePoint)) {
    codePoint = kReplacementCharacter;
  }
  if (out) AppendUtf8(*out, codePoint);
  return {};
}

// On a bad digit the position is left on it, so the error names that byte and not the start of the
// escape.
Result<char32_t> JsonReader::readHex4() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (atEnd()) return unexpectedEnd();
    const int digit = HexDigitValue(static_cast<char>(current()));
    if (digit < 0) return invalidCharacter("in \\u hexadecimal character escape");
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

Status JsonReader::Enter() {
  // Tested before the push, so 512 containers may be open at once and the 513th is refused at the
  // offset of its opening bracket.
  if (frames_.size() >= kMaxJsonDepth) return Fail(Format("exceeded max depth at offset %d", pos_));
  frames_.push_back(Frame{current() == '{', true});
  ++pos_;
  return {};
}

// Leaves the innermost container and its closing bracket behind. The constant false is the "no
// more" answer that NextMember and NextElement pass on.
bool JsonReader::close() {
  frames_.pop_back();
  ++pos_;
  return false;
}

Result<bool> JsonReader::NextMember(std::string* key) {
  skipBlanks();
  if (atEnd()) return unexpectedEnd();
  // The flag is cleared before the closing test, so each later call demands a comma or the closing
  // brace. In {"a":1,} the comma is taken and readKey then refuses the brace, as a key must
  // follow.
  const bool first = std::exchange(frames_.back().atFirst, false);
  if (current() == '}') return close();
  if (!first) {
    if (current() != ',') return invalidCharacter("after object key:value pair");
    ++pos_;
    skipBlanks();
  }
  if (auto read = readKey(key); !read) return std::unexpected(read.error());
  return true;
}

Status JsonReader::readKey(std::string* key) {
  if (atEnd()) return unexpectedEnd();
  if (current() != '"') return invalidCharacter("looking for beginning of object key string");
  if (auto read = ReadString(key); !read) return read;
  skipBlanks();
  if (atEnd()) return unexpectedEnd();
  if (current() != ':') return invalidCharacter("after object key");
  ++pos_;
  return {};
}

Result<bool> JsonReader::NextElement() {
  skipBlanks();
  if (atEnd()) return unexpectedEnd();
  const bool first = std::exchange(frames_.back().atFirst, false);
  if (current() == ']') return close();
  if (!first) {
    if (current() != ',') return invalidCharacter("after array element");
    ++pos_;
  }
  // Nothing has looked at the element yet: for [1,] this still answers true, and the Peek that
  // must follow refuses the bracket.
  return true;
}

// Loops instead of recursing: how deep a document nests is the stick's choice.
Status JsonReader::SkipValue() {
  // Containers the caller already has open count as the base depth and are never closed here. For
  // [1,[2]] from depth 0 the depth goes 1, 2 and back to 0, which ends the loop; a scalar leaves
  // it unchanged and ends after one pass.
  const std::size_t outerDepth = frames_.size();
  do {
    if (auto skipped = skipScalarOrEnter(); !skipped) return skipped;
    if (auto advanced = advanceToNextValue(outerDepth); !advanced) return advanced;
  } while (frames_.size() > outerDepth);
  return {};
}

Status JsonReader::skipScalarOrEnter() {
  Result<JsonKind> kind = Peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::Object:
    case JsonKind::Array: return Enter();
    case JsonKind::String: return ReadString(nullptr);
    case JsonKind::Number: return scanNumber();
    case JsonKind::Boolean: return scanLiteral(current() == 't' ? "true" : "false");
    case JsonKind::Null: break;
  }
  return scanLiteral("null");
}

// Stops at the next value inside the skipped one, or once every container it opened is closed.
Status JsonReader::advanceToNextValue(std::size_t outerDepth) {
  // When a container closes, the loop goes on with its parent, so a run such as ]] is handled in
  // one call.
  while (frames_.size() > outerDepth) {
    Result<bool> more = frames_.back().isObject ? NextMember(nullptr) : NextElement();
    if (!more) return std::unexpected(more.error());
    if (*more) return {};
  }
  return {};
}

Result<std::string_view> JsonReader::ReadNumber() {
  const std::size_t start = pos_;
  if (auto scanned = scanNumber(); !scanned) return std::unexpected(scanned.error());
  // The result is a view into the reader's text, not a copy, and is valid only as long as that
  // text.
  return text_.substr(start, pos_ - start);
}

// Numbers are checked here, never converted: any size is fine, and the few fields that take
// one convert its text themselves.
Status JsonReader::scanNumber() {
  if (current() == '-') ++pos_;
  // A leading zero stands alone: in 012 the number ends after the 0, and the 1 is refused by
  // whatever reads next, such as NextElement or Finish.
  if (!atEnd() && current() == '0') {
    ++pos_;
  } else if (auto digits = scanDigits("in numeric literal"); !digits) {
    return digits;
  }
  if (!atEnd() && current() == '.') {
    ++pos_;
    if (auto digits = scanDigits("after decimal point in numeric literal"); !digits) return digits;
  }
  if (!atEnd() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    if (!atEnd() && (current() == '+' || current() == '-')) ++pos_;
    if (auto digits = scanDigits("in exponent of numeric literal"); !digits) return digits;
  }
  return {};
}

// At least one digit is required, which is what makes "-", "1." and "1e+" errors.
Status JsonReader::scanDigits(std::string_view context) {
  if (atEnd()) return unexpectedEnd();
  if (!isDigit(current())) return invalidCharacter(context);
  while (!atEnd() && isDigit(current())) ++pos_;
  return {};
}

// What follows the word is not checked here: in "nullx" the x is left for the next separator test
// or Finish to refuse.
Status JsonReader::scanLiteral(std::string_view word) {
  for (char expected : word) {
    if (atEnd()) return unexpectedEnd();
    if (current() != static_cast<unsigned char>(expected))
      return invalidCharacter(
          Format("in literal %s (expecting %s)", word, quoteByte(static_cast<unsigned char>(expected))));
    ++pos_;
  }
  return {};
}

Status JsonReader::Finish() {
  skipBlanks();
  if (!atEnd()) return invalidCharacter("after top-level value");
  return {};
}

void JsonReader::skipBlanks() {
  while (!atEnd() && isBlank(current())) ++pos_;
}

std::unexpected<Error> JsonReader::invalidCharacter(std::string_view context) const {
  // Reads the current byte, so callers must have ruled out the end of the text first; that is why
  // the atEnd tests come before the character tests.
  return Fail(Format("invalid character %s %s at offset %d", quoteByte(current()), context, pos_));
}

std::unexpected<Error> JsonReader::unexpectedEnd() const {
  return Fail(Format("unexpected end of JSON input at offset %d", text_.size()));
}

}  // namespace commons
