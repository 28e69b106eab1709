// SPDX-License-Identifier: Apache-2.0
// What any local user may send the pass service: bytes on its socket. They are cut into
// frames as the service reads them, and each frame's payload is decoded as a request. A frame
// never exceeds its bound, and a request taken must encode back to the very bytes it came
// from: nothing of what the caller sent is read twice or left out.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/util/unique_fd.hpp"
#include "pam-tovra/wire.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

void checkRequest(std::string_view payload) {
  auto request = tovra::DecodeRequest(payload);
  if (!request) {
    if (request.error().message != "pass channel: bad request") violated();
    return;
  }
  if (tovra::EncodeRequest(*request) != payload) violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRequest(input);
  // As a stream: the frames the service would read, until the input is used up or refused.
  std::array<int, 2> fds{};
  if (size > 65536 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) return 0;
  commons::UniqueFd writer(fds[0]), reader(fds[1]);
  if (::send(writer.get(), input.data(), input.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
  writer.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (std::size_t read = 0; read < size;) {
    auto frame = tovra::ReadFrame(reader.get(), deadline);
    if (!frame) break;
    if (frame->payload.size() > tovra::kMaxFrame) violated();
    read += 3 + frame->payload.size();
    if (frame->kind == tovra::FrameKind::Request) checkRequest(frame->payload);
  }
  return 0;
}
