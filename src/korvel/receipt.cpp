// SPDX-License-Identifier: Apache-2.0
#include "korvel/receipt.hpp"

#include <unistd.h>

#include <charconv>

#include "commons/crypto/machine_id.hpp"
#include "commons/json/json_writer.hpp"
#include "commons/util/file.hpp"
#include "korvel/log_file.hpp"
#include "korvel/log_line.hpp"
#include "korvel/state.hpp"

namespace korvel {

namespace {

constexpr std::string_view kExitPrefix = "exit status ";
constexpr std::string_view kSignalPrefix = "signal: ";

void member(std::string& out, std::string_view name, std::string_view jsonValue) {
  out += out.empty() ? "{" : ",";
  out += commons::JsonQuote(name) + ":" + std::string(jsonValue);
}

std::string numberText(std::int64_t n) { return std::to_string(n); }

// How the run ended, from the text the runner gives: "exit" N, or "signal" and its name;
// neither when it could not start.
void endMembers(std::string& out, std::string_view outcome) {
  if (outcome == "<nil>") return member(out, "exit", "0");
  if (outcome.starts_with(kExitPrefix)) {
    std::string_view digits = outcome.substr(kExitPrefix.size());
    int status = 0;
    auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec == std::errc() && at == digits.data() + digits.size()) member(out, "exit", numberText(status));
  } else if (outcome.starts_with(kSignalPrefix)) {
    member(out, "signal", commons::JsonQuote(outcome.substr(kSignalPrefix.size())));
  }
}

std::string argsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + commons::JsonQuote(args[i]);
  return out + "]";
}

void runMembers(std::string& out, const ReceiptFacts& facts) {
  member(out, "start", numberText(facts.start));
  member(out, "end", numberText(facts.end));
  member(out, "outcome", commons::JsonQuote(facts.outcome));
  endMembers(out, facts.outcome);
  if (!facts.logName) return;
  member(out, "log", commons::JsonQuote(*facts.logName));
  member(out, "log_sha256", commons::JsonQuote(facts.logSha256));
  member(out, "log_size", numberText(facts.logSize));
}

std::optional<std::string> machineIdentity() {
  auto identity = commons::ReadMachineIdentity(state.machineIdFile);
  return identity ? std::optional(std::move(*identity)) : std::nullopt;
}

commons::Status writeSigned(const ReceiptFacts& facts, const MachineKey& key, std::string_view dir) {
  auto counter = NextCounter(CounterPath(key));
  if (!counter) return std::unexpected(counter.error());
  const std::string payload = ReceiptPayload(facts, machineIdentity(), key.fingerprint, *counter);
  auto signature = commons::SignES512(key.key.get(), payload);
  if (!signature) return std::unexpected(signature.error());
  auto file = createReceiptFile(dir, facts.number);
  if (!file) return std::unexpected(file.error());
  if (auto written = commons::WriteAll(file->fd.get(), file->path, commons::EnvelopeText(payload, *signature));
      !written) {
    ::unlink(file->path.c_str());  // a stick too full: no partial receipt, and the copy stays
    return written;
  }
  if (auto synced = commons::SyncWithDirectory(file->fd.get(), file->path); !synced) {
    Log("Error during sync : %s", synced.error());
  }
  Log("Receipt %s : %s", std::to_string(*counter), file->path);
  return {};
}

}  // namespace

std::string ReceiptPayload(const ReceiptFacts& facts, const std::optional<std::string>& machine,
                           std::string_view fingerprint, std::uint64_t counter) {
  std::string out;
  member(out, "machine", machine ? commons::JsonQuote(*machine) : "null");
  member(out, "key", commons::JsonQuote(fingerprint));
  member(out, "counter", std::to_string(counter));
  if (!facts.envelopeSha256.empty()) member(out, "command_sha256", commons::JsonQuote(facts.envelopeSha256));
  if (facts.jti) member(out, "jti", commons::JsonQuote(*facts.jti));
  if (facts.command) {
    member(out, "command", commons::JsonQuote(*facts.command));
    member(out, "args", argsText(facts.args));
  }
  if (facts.refused) {
    member(out, "time", numberText(facts.start));
    member(out, "refused", commons::JsonQuote(*facts.refused));
  } else {
    runMembers(out, facts);
  }
  return out + "}";
}

void WriteReceipt(const ReceiptFacts& facts, const MachineKey& key, std::string_view dir) {
  if (auto written = writeSigned(facts, key, dir); !written) Log("Error when writing receipt : %s", written.error());
}

}  // namespace korvel
