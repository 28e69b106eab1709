// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/pem.hpp"

#include <vector>

#include "commons/crypto/base64.hpp"

namespace commons {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kBoundarySuffix = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Lines without their line end; trailing blanks (CR included) are dropped, as RFC 7468 allows.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool isLabelChar(char c) { return c >= 0x21 && c <= 0x7E && c != '-'; }

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ]
bool isValidLabel(std::string_view label) {
  bool afterSeparator = true;
  for (char c : label) {
    if (isLabelChar(c)) {
      afterSeparator = false;
    } else if ((c == '-' || c == ' ') && !afterSeparator) {
      afterSeparator = true;
    } else {
      return false;
    }
  }
  return label.empty() || !afterSeparator;
}

std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size() + kBoundarySuffix.size()) return std::nullopt;
  if (!line.starts_with(prefix) || !line.ends_with(kBoundarySuffix)) return std::nullopt;
  std::string_view label = line.substr(prefix.size(), line.size() - prefix.size() - kBoundarySuffix.size());
  if (!isValidLabel(label)) return std::nullopt;
  return label;
}

bool isBeginLine(std::string_view line) { return boundaryLabel(line, kBeginPrefix).has_value(); }

bool isEndLineOf(std::string_view line, std::string_view label) {
  auto endLabel = boundaryLabel(line, kEndPrefix);
  return endLabel && *endLabel == label;
}

// Boundary lines are never headers, even when their label holds a colon.
bool isHeaderLine(std::string_view line) {
  return line.find(':') != std::string_view::npos && !line.starts_with(kBoundarySuffix);
}
bool isContinuationLine(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Skips the RFC 1421 headers that may open a block ("Name: value", continued on lines that
// start with a blank) and the blank line that ends them; returns the first body line.
std::size_t skipHeaders(const std::vector<std::string_view>& lines, std::size_t first) {
  std::size_t i = first;
  if (i >= lines.size() || !isHeaderLine(lines[i])) return first;
  ++i;
  while (i < lines.size() && (isHeaderLine(lines[i]) || isContinuationLine(lines[i]))) ++i;
  if (i < lines.size() && lines[i].empty()) ++i;
  return i;
}

void appendWithoutBlanks(std::string& out, std::string_view line) {
  for (char c : line) {
    if (!isBlank(c)) out.push_back(c);
  }
}

struct Candidate {
  std::optional<std::string> body;
  std::size_t resumeAt;  // where the search for the next BEGIN line goes on
};

// Reads the block whose BEGIN line is lines[begin]. The scan stops at the matching END line or
// at the next BEGIN line, so a failed candidate's lines hold no BEGIN line before resumeAt and
// no line is looked at more than twice.
Candidate readBlock(const std::vector<std::string_view>& lines, std::size_t begin, std::string_view label) {
  std::string base64;
  for (std::size_t i = skipHeaders(lines, begin + 1); i < lines.size(); ++i) {
    if (isEndLineOf(lines[i], label)) return {decodeBase64Padded(base64), i + 1};
    if (isBeginLine(lines[i])) return {std::nullopt, i};
    appendWithoutBlanks(base64, lines[i]);
  }
  return {std::nullopt, lines.size()};
}

}  // namespace

std::optional<std::string> firstPemBlockBody(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::size_t i = 0;
  while (i < lines.size()) {
    auto label = boundaryLabel(lines[i], kBeginPrefix);
    if (!label) {
      ++i;
      continue;
    }
    Candidate candidate = readBlock(lines, i, *label);
    if (candidate.body) return candidate.body;
    i = candidate.resumeAt;
  }
  return std::nullopt;
}

}  // namespace commons
