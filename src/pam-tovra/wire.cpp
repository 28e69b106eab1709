// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/wire.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace tovra {

namespace {

// Moves frames over a stream socket and packs and unpacks the payloads they carry. WriteFrame and
// ReadFrame wait in waitReady before each non-blocking transfer, so one deadline covers the whole
// frame however many pieces it takes. EncodeRequest and DecodeRequest must agree on the order of
// bytes and fields. The password in a frame or request is overwritten when that object is moved
// from or destroyed.
constexpr std::size_t kHeader = 3;
constexpr std::size_t kMaxField = 4096;

// explicit_bzero is not optimised away, as a memset just before destruction may be. The string
// keeps its length.
void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
}

std::unexpected<commons::Error> channelError(std::string_view why) {
  return commons::Fail(commons::Format("pass channel: %s", why));
}

// Waits until fd is ready for events or the deadline has passed.
commons::Status waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounding down makes less than 1 ms count as timed out. The check also keeps a negative
    // timeout, which means wait forever, from poll.
    if (left.count() <= 0) return channelError("timed out");
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hangup on fd counts as ready too; the recv or send that follows reports it. A 0
    // goes round to the deadline check.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return channelError(commons::ErrnoText(errno));
  }
}

commons::Status readExactly(int fd, char* into, std::size_t size, Deadline deadline) {
  while (size > 0) {
    if (auto ready = waitReady(fd, POLLIN, deadline); !ready) return ready;
    const ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return channelError(commons::ErrnoText(errno));
    if (n == 0) return channelError("closed");
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// High byte first: 300 becomes 1 and 44. Only the low 16 bits are kept.
void putLength(std::string& out, std::size_t n) {
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
}

// A length-prefixed field of a request, moved past in `in`; none when it does not fit.
std::optional<std::string> takeField(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const std::size_t n = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
  if (n > kMaxField || in.size() < 2 + n) return std::nullopt;
  std::optional<std::string> field(std::in_place, in.substr(2, n));  // returned in place: no copy left behind
  in.remove_prefix(2 + n);
  return field;
}

std::string tagged(std::uint8_t tag, std::string_view text) {
  std::string out(1, static_cast<char>(tag));
  // One byte is left for the tag, so a long text is cut to 8191 bytes instead of WriteFrame
  // refusing the frame.
  out.append(text.substr(0, kMaxFrame - 1));
  return out;
}

}  // namespace

Frame::Frame(Frame&& other) : kind(other.kind), payload(other.payload) { wipe(other.payload); }

Frame::~Frame() { wipe(payload); }

PassRequest::PassRequest(PassRequest&& other)
    : user(std::move(other.user)), password(other.password), debug(other.debug), waitSeconds(other.waitSeconds) {
  wipe(other.password);
}

PassRequest::~PassRequest() { wipe(password); }

commons::Status WriteFrame(int fd, FrameKind kind, std::string_view payload, Deadline deadline) {
  if (payload.size() > kMaxFrame) return channelError(commons::Format("frame of %d bytes", payload.size()));
  std::string frame(1, static_cast<char>(kind));
  putLength(frame, payload.size());
  frame.append(payload);
  // WriteEach gives back only an int, so waitReady's own message, such as "timed out", travels
  // past it here.
  std::optional<commons::Error> waitFailed;
  const int failed = commons::WriteEach(frame, [&](std::string_view rest) -> ssize_t {
    if (auto ready = waitReady(fd, POLLOUT, deadline); !ready) {
      waitFailed = ready.error();
      // errno may still be EINTR from an interrupted poll, the value this lambda uses to ask for
      // another try.
      errno = ETIMEDOUT;
      return -1;
    }
    // With MSG_NOSIGNAL a closed peer gives EPIPE, not a SIGPIPE that could kill the process the
    // module runs in.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) errno = EINTR;  // not ready after all: wait again
    return n;
  });
  // Done before any return, since a request's frame holds the password whether or not it was sent.
  wipe(frame);
  if (failed == 0) return {};
  if (waitFailed) return std::unexpected(*waitFailed);
  return channelError(failed == commons::kNothingWritten ? "closed" : commons::ErrnoText(failed));
}

commons::Result<Frame> ReadFrame(int fd, Deadline deadline) {
  char header[kHeader];
  if (auto got = readExactly(fd, header, kHeader, deadline); !got) return std::unexpected(got.error());
  const std::size_t n = (static_cast<unsigned char>(header[1]) << 8) | static_cast<unsigned char>(header[2]);
  // Checked before the allocation: the two length bytes could claim up to 65535.
  if (n > kMaxFrame) return channelError(commons::Format("frame of %d bytes", n));
  Frame frame(static_cast<FrameKind>(header[0]), std::string(n, '\0'));
  if (auto got = readExactly(fd, frame.payload.data(), n, deadline); !got) return std::unexpected(got.error());
  return frame;
}

std::string EncodeRequest(const PassRequest& request) {
  std::string out;
  out += static_cast<char>(kWireVersion);
  out += static_cast<char>(request.debug ? 1 : 0);
  out += static_cast<char>(request.waitSeconds);
  for (const std::string* field : {&request.user, &request.password}) {
    putLength(out, field->size());
    out.append(*field);
  }
  return out;
}

commons::Result<PassRequest> DecodeRequest(std::string_view in) {
  if (in.size() < 3 || static_cast<std::uint8_t>(in[0]) != kWireVersion || static_cast<std::uint8_t>(in[1]) > 1)
    return channelError("bad request");
  PassRequest request;
  request.debug = in[1] == 1;
  request.waitSeconds = static_cast<unsigned char>(in[2]);
  in.remove_prefix(3);
  std::optional<std::string> user = takeField(in);
  std::optional<std::string> password = takeField(in);
  // Stored before the checks below, so that a refused request wipes it in its destructor too.
  if (password) {
    request.password = *password;
    wipe(*password);
  }
  // A user field that did not fit leaves `in` unmoved, so the password was read from the same
  // bytes; !user refuses that. Bytes after the password are refused too.
  if (!user || !password || !in.empty() || request.waitSeconds > 120) return channelError("bad request");
  request.user = std::move(*user);
  return request;
}

std::string EncodeRecord(Severity severity, std::string_view text) {
  return tagged(static_cast<std::uint8_t>(severity), text);
}

std::string EncodeOutcome(Tone tone, std::string_view text) { return tagged(tone == Tone::Info ? 0 : 1, text); }

}  // namespace tovra
