// SPDX-License-Identifier: Apache-2.0
#include "receipts.hpp"

#include <algorithm>
#include <charconv>
#include <regex>
#include <sstream>

#include "claim_options.hpp"
#include "commons/crypto/digest.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/fleet/revocations.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/json/json_writer.hpp"
#include "commons/stick/stick.hpp"
#include "commons/util/escape.hpp"
#include "commons/util/format.hpp"

namespace korvelctl {

namespace {

// Checks the signed receipts at the top level of a directory against a list of known machines and
// renders the outcome as a table or as JSON. ParseMachines builds the list that CheckReceipts
// needs, and the checks that returns go to ReceiptTable or ReceiptJson. A fault in the machine
// list fails the whole parse, while a faulty receipt only gets a verdict saying so, and the other
// receipts are still checked.
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

// Upper-case digits are refused, so identities can later be compared as plain strings.
bool hexOfLength(std::string_view text, std::size_t n) {
  return text.size() == n &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The lines of text, and the number of the first.
struct Lines {
  std::vector<std::string> lines;
  // Zero-based index of the next line to read; messages print it plus one.
  std::size_t at = 0;
  bool Done() const { return at >= lines.size(); }
};

// Reads identity, fingerprint and PEM key from consecutive lines. The caller makes sure a line is
// left at in.at; on success in.at stands just after the end line of the key, ready for the next
// block.
commons::Result<KnownMachine> parseBlock(Lines& in, const std::string& name) {
  auto fail = [&](std::string_view what) {
    return commons::Fail(commons::Format("%s: line %d: %s", name, in.at + 1, what));
  };
  KnownMachine m;
  m.identity = in.lines[in.at];
  if (!hexOfLength(m.identity, commons::kMachineIdentityDigits)) return fail("not a machine identity");
  if (++in.at >= in.lines.size() || !commons::IsKeyFingerprint(in.lines[in.at])) return fail("not a key fingerprint");
  m.fingerprint = in.lines[in.at];
  if (++in.at >= in.lines.size() || in.lines[in.at] != kPemBegin) return fail("not the start of a public key");
  std::string pem;
  const std::size_t begin = in.at;
  for (; in.at < in.lines.size() && in.lines[in.at] != kPemEnd; ++in.at) pem += in.lines[in.at] + "\n";
  if (in.at >= in.lines.size()) {
    // Goes back to the begin line, so that the message points at the unfinished key and not past
    // the end of the text.
    in.at = begin;
    return fail("public key without its end line");
  }
  pem += std::string(kPemEnd) + "\n";
  ++in.at;
  auto key = commons::ParsePublicKeyPem(pem);
  if (!key) return fail(key.error().message);
  m.key = std::move(*key);
  // Receipts find their key by fingerprint, so the stated one has to be proven from the key itself
  // before it is used for lookups.
  const std::string actual = commons::KeyFingerprint(*m.key);
  if (actual != m.fingerprint) {
    return commons::Fail(
        commons::Format("%s: the key of %s has fingerprint %s, not %s", name, m.identity, actual, m.fingerprint));
  }
  return m;
}

// The result points into machines and is valid only while that vector is unchanged. With duplicate
// fingerprints the first entry wins.
const KnownMachine* findMachine(const std::vector<KnownMachine>& machines, std::string_view fingerprint) {
  for (const KnownMachine& m : machines)
    if (m.fingerprint == fingerprint) return &m;
  return nullptr;
}

// The log copy's state: its digest and size against the receipt's.
std::string logState(const commons::StickDir& dir, const commons::Receipt& r) {
  if (!r.log) return "-";
  static const std::regex kLogName(R"(log_command\.[0-9]{1,10}\.log)");
  // The name comes from the receipt, which may have failed its signature check by now. The whole
  // name must match, so one with a path separator is never opened.
  if (!std::regex_match(*r.log, kLogName)) return "altered";  // a receipt names no other file
  auto file = commons::OpenEnvelope(dir, *r.log);
  // An envelope that cannot be opened for whatever reason counts as missing, as does one that
  // cannot be read through for its digest.
  if (!file) return "missing";
  auto digest = commons::Sha256HexOfFile(file->fd.get(), file->name);
  if (!digest) return "missing";
  return digest->sha256 == r.logSha256 && digest->size == r.logSize ? "verified" : "altered";
}

ReceiptCheck check(const commons::StickDir& dir, const std::string& name, const std::vector<KnownMachine>& machines) {
  ReceiptCheck c{name, "", "-", std::nullopt};
  auto file = commons::OpenEnvelope(dir, name);
  auto text =
      file ? commons::ReadEnvelopeText(std::move(*file)) : commons::Result<std::string>(std::unexpected(file.error()));
  // A read error is put in the place of a decode error, so the test below handles both.
  auto envelope =
      text ? commons::DecodeEnvelope(*text) : commons::Decoded<commons::OrvanJson>{std::nullopt, text.error()};
  if (envelope.error || !envelope.value) {
    c.verdict = "unreadable: " + (envelope.error ? envelope.error->message : std::string("null"));
    return c;
  }
  auto receipt = commons::DecodeReceiptPayload(envelope.value->Payload);
  if (receipt.error || !receipt.value) {
    c.verdict = "unreadable: " + (receipt.error ? receipt.error->message : std::string("null"));
    return c;
  }
  c.receipt = std::move(receipt.value);
  // The key field is only the receipt's own claim; it selects the candidate whose key must then
  // confirm the signature.
  const KnownMachine* machine = findMachine(machines, c.receipt->key);
  if (!machine) {
    c.verdict = "unknown machine";
  } else {
    const bool signedByIt = envelope.value->CheckSign(*machine->key).has_value();
    // A good signature is not enough: the receipt must also name the identity listed with that
    // key. A receipt without a machine compares unequal and so counts as altered.
    c.verdict = signedByIt && c.receipt->machine == machine->identity ? "verified" : "altered";
  }
  c.log = logState(dir, *c.receipt);
  return c;
}

// Gives nullopt for names that are not receipts. Ten digits reach at most 9999999999, which fits
// 64 bits, so the conversion cannot overflow.
std::optional<std::uint64_t> receiptNumber(std::string_view name) {
  static const std::regex kName(R"(receipt\.([0-9]{1,10})\.json)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, kName)) return std::nullopt;
  std::uint64_t n = 0;
  std::from_chars(m[1].first, m[1].second, n);
  return n;
}

std::string escaped(std::string_view text) { return commons::EscapeLine(text, commons::ControlSpelling::Short); }

// Arguments are joined by single spaces without quoting, so "a b" and two arguments a and b look
// alike here; the JSON form keeps them apart.
std::string commandText(const commons::Receipt& r) {
  if (!r.command) return "?";
  std::string out = *r.command;
  for (const std::string& a : r.args) out += " " + a;
  return escaped(out);
}

// The first field present wins: refusal, exit code, signal, then the outcome. The test is for
// presence, so exit code 0 prints as "0".
std::string exitText(const commons::Receipt& r) {
  if (r.refused) return "refused: " + escaped(*r.refused);
  if (r.exit) return std::to_string(*r.exit);
  if (r.signal) return "signal: " + escaped(*r.signal);
  return escaped(r.outcome);
}

// The columns of one row: the receipt's own state stands in the LOG column when it is not verified.
std::vector<std::string> row(const ReceiptCheck& c) {
  // An altered receipt with a verified log shows "receipt altered", since a log is worth no more
  // than the receipt that vouches for it. A verified receipt shows "no log" or, for instance, "log
  // missing".
  const std::string state = c.verdict != "verified" ? "receipt " + c.verdict : c.log == "-" ? "no log" : "log " + c.log;
  // Without a decoded receipt the file name is all that identifies the row, so it goes into the
  // last column.
  if (!c.receipt) return {"?", "?", "?", "?", escaped(c.file) + ": " + escaped(state)};
  const commons::Receipt& r = *c.receipt;
  return {r.machine ? escaped(*r.machine) : "?", commandText(r), Rfc3339(r.start), exitText(r), state};
}

// Needs at least one row, and no row longer than the first, which sets the number of widths; the
// header from ReceiptTable meets both.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the widest cell plus two: with a width of 10, "MACHINE" gets 10 - 7 + 2 = 5
      // spaces. The last column gets none, so lines have no trailing padding.
      if (i + 1 < r.size()) line += std::string(widths[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string optionalText(const std::optional<std::string>& text) { return text ? commons::JsonQuote(*text) : "null"; }

std::string jsonObject(const ReceiptCheck& c) {
  std::string out = "{\"file\":" + commons::JsonQuote(c.file) + ",\"receipt\":" + commons::JsonQuote(c.verdict) +
                    ",\"log\":" + commons::JsonQuote(c.log);
  // An unreadable receipt yields an object with just these three members, so a consumer must
  // expect the others to be absent.
  if (!c.receipt) return out + "}";
  const commons::Receipt& r = *c.receipt;
  out += ",\"machine\":" + optionalText(r.machine) + ",\"key\":" + commons::JsonQuote(r.key) +
         ",\"counter\":" + std::to_string(r.counter) + ",\"command\":" + optionalText(r.command) +
         ",\"args\":" + commons::JsonQuoteList(r.args);
  out += ",\"start\":" + std::to_string(r.start) + ",\"exit\":" + (r.exit ? std::to_string(*r.exit) : "null") +
         ",\"signal\":" + optionalText(r.signal) + ",\"refused\":" + optionalText(r.refused) + "}";
  return out;
}

}  // namespace

// Empty lines are skipped between blocks. The first bad block discards the whole list, and an
// empty text gives an empty list, not an error.
commons::Result<std::vector<KnownMachine>> ParseMachines(const std::string& text, const std::string& name) {
  Lines in;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) in.lines.push_back(line);
  std::vector<KnownMachine> machines;
  while (!in.Done()) {
    if (in.lines[in.at].empty()) {
      ++in.at;
      continue;
    }
    auto m = parseBlock(in, name);
    if (!m) return std::unexpected(m.error());
    machines.push_back(std::move(*m));
  }
  return machines;
}

commons::Result<std::vector<ReceiptCheck>> CheckReceipts(const std::string& dir,
                                                         const std::vector<KnownMachine>& machines) {
  auto root = commons::OpenDirectory(dir);
  if (!root) return std::unexpected(root.error());
  auto entries = commons::ListTopLevel(*root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (const commons::DirEntry& e : *entries)
    if (auto n = receiptNumber(e.name); n && !e.isDirectory) names.emplace_back(*n, e.name);
  // Sorts by number, so receipt.9.json comes before receipt.10.json, which sorting by name would
  // reverse.
  std::sort(names.begin(), names.end());
  std::vector<ReceiptCheck> checks;
  for (const auto& [n, name] : names) checks.push_back(check(*root, name, machines));
  // In the order things happened: by time, then by each machine's counter; unreadable ones last.
  std::stable_sort(checks.begin(), checks.end(), [](const ReceiptCheck& a, const ReceiptCheck& b) {
    // Two unreadable receipts compare as equal, which keeps the ordering consistent and, as the
    // sort is stable, leaves them in file number order.
    if (!a.receipt || !b.receipt) return a.receipt.has_value() && !b.receipt.has_value();
    return std::pair(a.receipt->start, a.receipt->counter) < std::pair(b.receipt->start, b.receipt->counter);
  });
  return checks;
}

std::string ReceiptTable(const std::vector<ReceiptCheck>& checks) {
  std::vector<std::vector<std::string>> rows{{"MACHINE", "COMMAND", "START", "EXIT", "LOG"}};
  for (const ReceiptCheck& c : checks) rows.push_back(row(c));
  return aligned(rows);
}

std::string ReceiptJson(const std::vector<ReceiptCheck>& checks) {
  std::string out = "[";
  // The comma goes before each object but the first; with no checks the output is an empty array.
  for (std::size_t i = 0; i < checks.size(); ++i) out += (i ? "," : "") + jsonObject(checks[i]);
  return out + "]\n";
}

}  // namespace korvelctl
