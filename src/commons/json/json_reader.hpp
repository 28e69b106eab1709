// SPDX-License-Identifier: Apache-2.0
#pragma once
// A strict JSON reader for text that comes off a stick before anything about it is trusted.
// Every byte is checked against RFC 8259; nesting is followed with an explicit stack bounded
// by kMaxJsonDepth, never by recursion; values are handed out one at a time, so decoders fill
// their records directly and no document tree is ever built.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/error.hpp"

namespace commons {

// Arrays and objects open at once, the outermost one included.
inline constexpr std::size_t kMaxJsonDepth = 512;

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view JsonKindName(JsonKind kind);

// Errors read "<what went wrong> at offset N", N counting bytes from the start of the text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the value that starts at the next non-blank byte, which becomes Offset().
  Result<JsonKind> Peek();
  std::size_t Offset() const { return pos_; }

  // The string that Peek found, unescaped into out (replacing its content); bytes that are
  // not UTF-8 and unpaired surrogate escapes become U+FFFD. out may be null to check it only.
  Status ReadString(std::string* out);
  // Steps into the array or object that Peek found.
  Status Enter();
  // Inside an object: false once it is closed, else its next key (unescaped into key unless
  // null) and colon are read and the member's value follows.
  Result<bool> NextMember(std::string* key);
  // Inside an array: false once it is closed, else an element follows.
  Result<bool> NextElement();
  // The number that Peek found, checked against the grammar and passed over: its text as
  // written, for the caller to convert by its own rules.
  Result<std::string_view> ReadNumber();
  // Passes over the next value, whatever its kind and depth, checking every byte of it.
  Status SkipValue();
  // Succeeds when only blanks remain.
  Status Finish();

 private:
  struct Frame {
    bool isObject;
    bool atFirst;
  };

  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char current() const { return static_cast<unsigned char>(text_[pos_]); }
  void skipBlanks();
  Status readKey(std::string* key);
  Status readEscape(std::string* out);
  Status readUnicodeEscape(std::string* out);
  Result<char32_t> readHex4();
  Status skipScalarOrEnter();
  Status advanceToNextValue(std::size_t outerDepth);
  Status scanNumber();
  Status scanDigits(std::string_view context);
  Status scanLiteral(std::string_view word);

  std::unexpected<Error> invalidCharacter(std::string_view context) const;
  std::unexpected<Error> unexpectedEnd() const;
  bool close();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace commons
