// SPDX-License-Identifier: Apache-2.0
#include "korvel/receipt.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "commons/crypto/machine_id.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/file.hpp"
#include "korvel/log_file.hpp"
#include "korvel/log_line.hpp"

namespace korvel {

namespace {

constexpr std::string_view kExitPrefix = "exit status ";
constexpr std::string_view kSignalPrefix = "signal: ";

std::optional<std::string> machineIdentity(std::string_view machineIdFile) {
  auto identity = commons::ReadMachineIdentity(machineIdFile);
  return identity ? std::optional(std::move(*identity)) : std::nullopt;
}

commons::Result<std::uint64_t> writeSigned(commons::Receipt& receipt, const MachineKey& key, std::string_view dir,
                                           std::optional<std::uint32_t> number) {
  auto counter = NextCounter(CounterPath(key));
  if (!counter) return std::unexpected(counter.error());
  receipt.key = key.fingerprint;
  receipt.counter = static_cast<std::int64_t>(*counter);
  const std::string payload = commons::ReceiptPayloadText(receipt);
  auto signature = commons::SignES512(key.key.get(), payload);
  if (!signature) return std::unexpected(signature.error());
  auto file = createReceiptFile(dir, number);
  if (!file) return std::unexpected(file.error());
  if (auto written = commons::WriteAll(file->fd.get(), file->path, commons::EnvelopeText(payload, *signature));
      !written) {
    ::unlink(file->path.c_str());  // a stick too full: no partial receipt, and the copy stays
    return std::unexpected(written.error());
  }
  syncWithDirectory(*file);
  Log("Receipt %d : %s", *counter, file->path);
  return *counter;
}

}  // namespace

void SetEnd(commons::Receipt& receipt) {
  std::string_view outcome = receipt.outcome;
  if (outcome == "<nil>") {
    receipt.exit = 0;
  } else if (outcome.starts_with(kExitPrefix)) {
    std::string_view digits = outcome.substr(kExitPrefix.size());
    int status = 0;
    auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec == std::errc() && at == digits.data() + digits.size()) receipt.exit = status;
  } else if (outcome.starts_with(kSignalPrefix)) {
    receipt.signal = std::string(outcome.substr(kSignalPrefix.size()));
  }
}

std::optional<std::uint64_t> WriteReceipt(commons::Receipt receipt, const MachineKey& key,
                                          std::string_view machineIdFile, std::string_view dir,
                                          std::optional<std::uint32_t> number) {
  receipt.machine = machineIdentity(machineIdFile);
  auto written = writeSigned(receipt, key, dir, number);
  if (written) return *written;
  Log("Error when writing receipt : %s", written.error());
  return std::nullopt;
}

}  // namespace korvel
