// SPDX-License-Identifier: Apache-2.0
#include "commons/json/receipt.hpp"

#include <limits>

#include "commons/json/json_writer.hpp"
#include "commons/json/record_decoder.hpp"

namespace commons {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

void member(std::string& out, std::string_view name, std::string_view jsonValue) {
  out += out.empty() ? "{" : ",";
  out += JsonQuote(name) + ":" + std::string(jsonValue);
}

void runMembers(std::string& out, const Receipt& r) {
  member(out, "start", std::to_string(r.start));
  member(out, "end", std::to_string(r.end));
  member(out, "outcome", JsonQuote(r.outcome));
  if (r.exit) member(out, "exit", std::to_string(*r.exit));
  if (r.signal) member(out, "signal", JsonQuote(*r.signal));
  if (!r.log) return;
  member(out, "log", JsonQuote(*r.log));
  member(out, "log_sha256", JsonQuote(r.logSha256));
  member(out, "log_size", std::to_string(r.logSize));
}

// The members that are plain values once present.
struct Present {
  std::optional<std::string> key, sha, log, logSha;
  std::optional<std::int64_t> counter, start, end, time, logSize;
};

void settle(Receipt& r, Present& p) {
  r.key = p.key.value_or("");
  r.counter = p.counter.value_or(0);
  r.envelopeSha256 = p.sha.value_or("");
  r.start = r.refused ? p.time.value_or(0) : p.start.value_or(0);
  r.end = p.end.value_or(0);
  r.log = p.log;
  r.logSha256 = p.logSha.value_or("");
  r.logSize = p.logSize.value_or(0);
}

}  // namespace

std::string ReceiptPayloadText(const Receipt& r) {
  std::string out;
  member(out, "machine", r.machine ? JsonQuote(*r.machine) : "null");
  member(out, "key", JsonQuote(r.key));
  member(out, "counter", std::to_string(r.counter));
  if (!r.envelopeSha256.empty()) member(out, "command_sha256", JsonQuote(r.envelopeSha256));
  if (r.jti) member(out, "jti", JsonQuote(*r.jti));
  if (r.command) {
    member(out, "command", JsonQuote(*r.command));
    member(out, "args", JsonQuoteList(r.args));
  }
  if (r.refused) {
    member(out, "time", std::to_string(r.start));
    member(out, "refused", JsonQuote(*r.refused));
  } else {
    runMembers(out, r);
  }
  return out + "}";
}

Decoded<Receipt> DecodeReceiptPayload(std::string_view text) {
  Receipt r;
  Present p;
  std::string machine;
  const JsonField fields[] = {
      {"machine", &machine},
      {"key", PresentText{&p.key}},
      {"counter", PresentInteger{&p.counter, 1, kMax}},
      {"command_sha256", PresentText{&p.sha}},
      {"jti", PresentText{&r.jti}},
      {"command", PresentText{&r.command}},
      {"args", &r.args},
      {"refused", PresentText{&r.refused}},
      {"start", PresentInteger{&p.start, 0, kMax}},
      {"end", PresentInteger{&p.end, 0, kMax}},
      {"time", PresentInteger{&p.time, 0, kMax}},
      {"outcome", &r.outcome},
      {"exit", PresentInteger{&r.exit, 0, 255}},
      {"signal", PresentText{&r.signal}},
      {"log", PresentText{&p.log}},
      {"log_sha256", PresentText{&p.logSha}},
      {"log_size", PresentInteger{&p.logSize, 0, kMax}},
  };
  Result<DecodeOutcome> outcome = DecodeRecord(text, "receipt", fields);
  if (!outcome) return {std::nullopt, std::move(outcome.error())};
  if (outcome->isNull) return {};
  if (!machine.empty()) r.machine = machine;
  settle(r, p);
  std::optional<Error> error = std::move(outcome->typeError);
  if (!error && !p.key) error = Error{"receipt without key"};
  if (!error && !p.counter) error = Error{"receipt without counter"};
  return {std::move(r), std::move(error)};
}

}  // namespace commons
