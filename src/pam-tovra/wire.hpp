// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pass service's protocol on its stream socket, spoken by the module and the service
// alike. Every message is a frame: a kind byte, a 16-bit big-endian length and that many
// bytes, never more than kMaxFrame. The module sends one request; the service answers with
// the pass's records and outcome lines as they happen, then one verdict. Those of
// wait=SECONDS come first; then the service asks (Begin) and the module answers (Go) before
// the pass itself runs, so that a host stopped in the wait has no pass run for it. Without a
// wait there is neither. Every read and write
// has a deadline, so that neither side waits on the other for longer.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "pam-tovra/outcome.hpp"
#include "pam-tovra/syslog.hpp"

namespace tovra {

// The socket of the pass service: systemd listens there and starts the service on the first
// connection (packaging/systemd/tovra-pass.socket).
inline constexpr std::string_view kPassSocket = "/run/tovra/pass.socket";

inline constexpr std::size_t kMaxFrame = 8192;
inline constexpr std::uint8_t kWireVersion = 1;

enum class FrameKind : std::uint8_t { Request = 1, Record = 2, Outcome = 3, Verdict = 4, Begin = 5, Go = 6 };

using Deadline = std::chrono::steady_clock::time_point;

// The payload is wiped when the frame goes: a request's holds the password.
struct Frame {
  FrameKind kind = FrameKind::Verdict;
  std::string payload;
  Frame() = default;
  Frame(FrameKind k, std::string p) : kind(k), payload(std::move(p)) {}
  Frame(Frame&& other);
  Frame& operator=(Frame&&) = delete;
  ~Frame();
};

// What the module asks. From a caller that is not root only the password, and the debug and
// wait of its own pass, are taken as said.
struct PassRequest {
  std::string user;
  std::string password;
  bool debug = false;
  int waitSeconds = 0;  // wait=SECONDS, 0 to 120
  PassRequest() = default;
  // A copy and a wipe: a moved short string would leave its bytes behind.
  PassRequest(PassRequest&& other);
  PassRequest& operator=(PassRequest&&) = delete;
  ~PassRequest();
};

// Errors: "pass channel: ..." (errno's text, "timed out", "closed", "frame of N bytes").
commons::Status WriteFrame(int fd, FrameKind kind, std::string_view payload, Deadline deadline);
commons::Result<Frame> ReadFrame(int fd, Deadline deadline);

// Error: "pass channel: bad request".
std::string EncodeRequest(const PassRequest& request);
commons::Result<PassRequest> DecodeRequest(std::string_view payload);

// A record or outcome frame's payload: one byte of severity or tone, then the text.
std::string EncodeRecord(Severity severity, std::string_view text);
std::string EncodeOutcome(Tone tone, std::string_view text);

}  // namespace tovra
