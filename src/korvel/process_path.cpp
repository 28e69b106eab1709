// SPDX-License-Identifier: Apache-2.0
#include "korvel/process_path.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commons/util/escape.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/hex.hpp"
#include "commons/util/utf8.hpp"

namespace korvel {

namespace {

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = text.find(separator);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

// Printable ASCII, and above it whatever the lines' table does not write escaped (controls,
// format characters, spaces other than U+0020, private use, noncharacters): one table for both.
// Unassigned code points print as they are: a name is quoted to keep a log line readable and
// on one line, not to classify every character.
bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return !commons::ShownAsEscape(c);
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  commons::AppendHexDigits(out, value, digits);
}

void appendAsciiEscaped(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (printable(static_cast<char32_t>(c))) {
    out += c;
  } else {
    appendHex(out, "\\x", static_cast<unsigned char>(c), 2);
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view element : splitAt(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);  // above a relative start: keep, there is nothing to cancel
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  while (!name.empty()) {
    auto lead = static_cast<unsigned char>(name[0]);
    if (lead < 0x80) {
      appendAsciiEscaped(out, name[0]);
      name.remove_prefix(1);
      continue;
    }
    const commons::Utf8Char d = commons::DecodeUtf8(name);
    if (d.length == 0) {
      appendHex(out, "\\x", lead, 2);
      name.remove_prefix(1);
    } else {
      if (printable(d.codePoint)) {
        out += name.substr(0, d.length);
      } else if (d.codePoint < 0x10000) {
        appendHex(out, "\\u", d.codePoint, 4);
      } else {
        appendHex(out, "\\U", d.codePoint, 8);
      }
      name.remove_prefix(d.length);
    }
  }
  return out + "\"";
}

commons::Result<std::string> lookPath(std::string_view name) {
  const char* envPath = std::getenv("PATH");
  std::string_view path = envPath ? envPath : "";
  // A NUL would cut the name short in the system call and find some other file.
  if (!path.empty() && !commons::HoldsNul(name)) {
    for (std::string_view element : splitAt(path, ':')) {
      std::string dir(element.empty() ? "." : element);
      std::string candidate = cleanPath(dir + "/" + std::string(name));
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return commons::Fail(commons::Format("exec: %s: executable file not found in $PATH", quoteName(name)));
}

}  // namespace korvel
