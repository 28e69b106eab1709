// SPDX-License-Identifier: Apache-2.0
#include "commons/config/config.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/hex.hpp"
#include "commons/util/utf8.hpp"

namespace commons {

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// A chain of this many names, counting the key looked up, still expands; one more fails.
constexpr std::size_t kMaxChainNames = 64;

// Sixty-four lines of "a=${b}${b}", "b=${c}${c}", ... would otherwise expand to a text of
// 2^64 bytes, or to 2^64 empty replacements: either hangs. The budget counts the bytes built
// while expanding plus a fixed cost per replacement; one load may spend it on all its values
// together, which is far above what a 1 MiB file of real settings needs.
constexpr std::size_t kExpansionBudget = std::size_t{16} << 20;
constexpr std::size_t kReplacementCost = 256;  // so at most 65536 replacements

constexpr std::string_view kRefOpen = "${";
constexpr char kRefClose = '}';

// ---- Syntax ----

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isKeyEnd(char c) { return isWhitespace(c) || isLineEnd(c) || c == ':' || c == '='; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Config> Run() {
    Config config;
    while (!atEnd()) {
      skipWhitespace();
      if (atEnd()) break;
      char c = peek();
      if (isLineEnd(c)) {
        ++pos_;
      } else if (c == '#' || c == '!') {
        skipComment();
      } else if (c == ':' || c == '=') {
        return failHere("empty key");
      } else {
        auto entry = readEntry();
        if (!entry) return std::unexpected(entry.error());
        config.Set(std::move(entry->first), std::move(entry->second));
      }
    }
    return config;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipWhitespace() {
    while (!atEnd() && isWhitespace(peek())) ++pos_;
  }

  void skipComment() {
    while (!atEnd() && !isLineEnd(peek())) ++pos_;
  }

  // Each CR and each LF ends one line, so a CR LF pair counts as two, as the syntax reads it.
  std::unexpected<Error> failHere(std::string_view what) const {
    auto lineEnds = std::count_if(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos_), isLineEnd);
    return Fail(Format("line %d: %s", lineEnds + 1, what));
  }

  Result<std::pair<std::string, std::string>> readEntry() {
    auto key = readKey();
    if (!key) return std::unexpected(key.error());
    skipSeparator();
    auto value = readValue();
    if (!value) return std::unexpected(value.error());
    return std::pair{std::move(*key), std::move(*value)};
  }

  // An escaped line end does not end a key: it stands for itself, as any other escaped
  // character does. Continuation lines exist only in values.
  Result<std::string> readKey() {
    std::string key;
    while (!atEnd() && !isKeyEnd(peek())) {
      if (peek() == '\\') {
        auto escaped = readEscape(key);
        if (!escaped) return std::unexpected(escaped.error());
      } else {
        key += text_[pos_++];
      }
    }
    return key;
  }

  void skipSeparator() {
    skipWhitespace();
    if (!atEnd() && (peek() == ':' || peek() == '=')) ++pos_;
    skipWhitespace();
  }

  // Consumes the value and the one line-end character after it.
  Result<std::string> readValue() {
    std::string value;
    while (!atEnd()) {
      char c = peek();
      if (isLineEnd(c)) {
        ++pos_;
        break;
      }
      if (c == '\\' && pos_ + 1 < text_.size() && isLineEnd(text_[pos_ + 1])) {
        pos_ += 2;  // only one line-end character: the LF of a CR LF still ends the value
        skipWhitespace();
      } else if (c == '\\') {
        auto escaped = readEscape(value);
        if (!escaped) return std::unexpected(escaped.error());
      } else {
        value += c;
        ++pos_;
      }
    }
    return value;
  }

  // At a backslash: appends what the escape stands for and moves past it.
  Status readEscape(std::string& out) {
    ++pos_;
    if (atEnd()) return failHere("backslash at end of file");
    char c = text_[pos_++];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': return readCodePoint(out);
      default: out += c; break;  // a lead byte: its continuation bytes follow as plain text
    }
    return {};
  }

  // After "\u": exactly four hexadecimal digits. Surrogates are not paired.
  Status readCodePoint(std::string& out) {
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = atEnd() ? -1 : HexDigitValue(peek());
      if (digit < 0) return failHere("\\u needs four hexadecimal digits");
      cp = cp * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    AppendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? kReplacementCharacter : cp);
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- References ----

// secure_getenv: the PAM module runs inside setuid programs, whose caller owns the
// environment; such a caller must not steer settings through references. No variable has
// a name holding "=" or NUL, and getenv would match such a name against a different one.
std::string environmentValue(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return "";
  const char* value = ::secure_getenv(name.c_str());
  return value ? value : "";
}

class Expander {
 public:
  explicit Expander(const Config& config) : config_(config) {}

  // Expands the value of key, starting a new chain; the budget is shared by all calls.
  Result<std::string> ExpandValue(const std::string& key, const std::string& value) {
    chain_.assign(1, key);
    auto charged = charge(value.size());
    if (!charged) return std::unexpected(charged.error());
    return expand(value);
  }

 private:
  Result<std::string> expand(std::string text) {
    if (chain_.size() > kMaxChainNames) return Fail("references nested too deeply");
    for (;;) {
      std::size_t open = text.find(kRefOpen);
      if (open == std::string::npos) return text;
      std::size_t nameStart = open + kRefOpen.size();
      std::size_t close = text.find(kRefClose, nameStart);
      if (close == std::string::npos) return Fail("unclosed reference");
      auto replacement = expandName(text.substr(nameStart, close - nameStart));
      if (!replacement) return replacement;
      std::size_t newSize = open + replacement->size() + (text.size() - close - 1);
      auto charged = charge(newSize + kReplacementCost);
      if (!charged) return std::unexpected(charged.error());
      text.replace(open, close + 1 - open, *replacement);
    }
  }

  Result<std::string> expandName(std::string name) {
    if (std::find(chain_.begin(), chain_.end(), name) != chain_.end()) return Fail("circular reference");
    std::string replacement = replacementFor(name);
    auto charged = charge(replacement.size());
    if (!charged) return std::unexpected(charged.error());
    chain_.push_back(std::move(name));
    auto expanded = expand(std::move(replacement));
    chain_.pop_back();
    return expanded;
  }

  // A key of the configuration takes precedence over an environment variable.
  std::string replacementFor(const std::string& name) const {
    auto entry = config_.Entries().find(name);
    if (entry != config_.Entries().end()) return entry->second;
    return environmentValue(name);
  }

  Status charge(std::size_t cost) {
    if (cost > budget_) return Fail("references expand too far");
    budget_ -= cost;
    return {};
  }

  const Config& config_;
  std::size_t budget_ = kExpansionBudget;
  std::vector<std::string> chain_;
};

}  // namespace

std::pair<std::string, bool> Config::Lookup(std::string_view key) const {
  auto entry = entries_.find(key);
  if (entry == entries_.end()) return {"", false};
  auto expanded = Expander(*this).ExpandValue(entry->first, entry->second);
  // Loading has expanded every value already, with the same budget for all of them
  // together, so this fails only when the environment changed since. A lookup must not stop
  // the process; the key stays present, with the empty text its reader already handles.
  if (!expanded) return {"", true};
  return {std::move(*expanded), true};
}

Result<Config> ParseConfig(std::string_view text) {
  auto config = Parser(ToValidUtf8(text)).Run();
  if (!config) return config;
  Expander expander(*config);
  for (const auto& [key, value] : config->Entries()) {
    auto expanded = expander.ExpandValue(key, value);
    if (!expanded) return std::unexpected(expanded.error());
  }
  return config;
}

std::vector<std::string_view> ListItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    if (const auto first = item.find_first_not_of(" \t"); first != std::string_view::npos)
      items.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

Config LoadConfig(std::string_view path) {
  auto file = OpenRead(path);
  if (!file) return {};
  auto text = ReadAll(*file, kMaxFileBytes);
  if (!text) return {};
  auto config = ParseConfig(*text);
  if (!config) return {};
  return std::move(*config);
}

}  // namespace commons
