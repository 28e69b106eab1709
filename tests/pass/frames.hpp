// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a caller of the pass service sees: a request sent, and every frame of the answer as text,
// in order, until the service closes the connection.
#include <string>
#include <vector>

#include "pam-tovra/wire.hpp"

namespace tovrapass {

inline std::string FrameText(const tovra::Frame& frame) {
  using tovra::FrameKind;
  switch (frame.kind) {
    case FrameKind::Record: return "record " + std::to_string(frame.payload[0]) + " " + frame.payload.substr(1);
    case FrameKind::Outcome: return "line " + std::to_string(frame.payload[0]) + " " + frame.payload.substr(1);
    case FrameKind::Verdict: return "verdict " + std::to_string(frame.payload[0]);
    default: return "kind " + std::to_string(static_cast<int>(frame.kind));
  }
}

// Every frame until the service closes the connection (or the deadline): none for a connection
// closed without an answer.
inline std::vector<std::string> FramesUntilClosed(int fd, tovra::Deadline deadline) {
  std::vector<std::string> frames;
  for (;;) {
    auto frame = tovra::ReadFrame(fd, deadline);
    if (!frame) return frames;
    frames.push_back(FrameText(*frame));
  }
}

inline std::string RequestFor(const std::string& user) {
  tovra::PassRequest request;
  request.user = user;
  request.password = "secret";
  return tovra::EncodeRequest(request);
}

}  // namespace tovrapass
