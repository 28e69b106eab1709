// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "commons/util/unique_fd.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;

struct Pair {
  commons::UniqueFd a, b;
  Pair() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

Deadline soon(std::chrono::milliseconds d = 200ms) { return std::chrono::steady_clock::now() + d; }

TEST(Wire, RequestGoesThroughAFrameWhole) {
  PassRequest request;
  request.user = "alice";
  request.password = std::string("pass\0word", 9);
  request.debug = true;
  request.waitSeconds = 120;
  Pair pair;
  ASSERT_TRUE(WriteFrame(pair.a.get(), FrameKind::Request, EncodeRequest(request), soon()));
  auto frame = ReadFrame(pair.b.get(), soon());
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->kind, FrameKind::Request);
  auto decoded = DecodeRequest(frame->payload);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->user, "alice");
  EXPECT_EQ(decoded->password, request.password);
  EXPECT_TRUE(decoded->debug);
  EXPECT_EQ(decoded->waitSeconds, 120);
}

TEST(Wire, MalformedRequestsAreRefused) {
  PassRequest good;
  good.user = "alice";
  good.password = "secret";
  const std::string valid = EncodeRequest(good);
  const std::string cases[] = {
      "",
      valid.substr(0, 3),                                 // no fields
      valid.substr(0, valid.size() - 1),                  // a field cut short
      valid + "x",                                        // bytes after the fields
      std::string("\x02") + valid.substr(1),              // another version
      valid.substr(0, 1) + "\x02" + valid.substr(2),      // a flag not known
      valid.substr(0, 2) + "\x79" + valid.substr(3),      // wait=121
      valid.substr(0, 3) + "\x10\x01" + valid.substr(5),  // a user field over 4096 bytes
  };
  for (const std::string& payload : cases) {
    auto decoded = DecodeRequest(payload);
    ASSERT_FALSE(decoded) << "taken: " << testing::PrintToString(payload);
    EXPECT_EQ(decoded.error().message, "pass channel: bad request");
  }
}

TEST(Wire, ReadsEndAtTheirDeadlineOrWhenThePeerGoes) {
  Pair silent;
  auto waited = ReadFrame(silent.b.get(), soon(50ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "pass channel: timed out");

  Pair cut;
  ASSERT_EQ(::send(cut.a.get(),
                   "\x02\x00\x05"
                   "ab",
                   5, 0),
            5);  // five bytes announced, two sent
  cut.a.reset();
  auto closed = ReadFrame(cut.b.get(), soon());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "pass channel: closed");

  Pair big;
  ASSERT_EQ(::send(big.a.get(), "\x02\x20\x01", 3, 0), 3);  // 8193 bytes announced
  auto refused = ReadFrame(big.b.get(), soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "pass channel: frame of 8193 bytes");
  EXPECT_EQ(WriteFrame(big.a.get(), FrameKind::Record, std::string(kMaxFrame + 1, 'x'), soon()).error().message,
            "pass channel: frame of 8193 bytes");
}

// A peer that reads nothing cannot hold a writer beyond its deadline.
TEST(Wire, WritesEndAtTheirDeadline) {
  Pair pair;
  const std::string payload(kMaxFrame, 'x');
  commons::Status sent;
  for (int i = 0; i < 10000 && sent; ++i) sent = WriteFrame(pair.a.get(), FrameKind::Record, payload, soon(50ms));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "pass channel: timed out");
}

TEST(Wire, RecordsAndLinesCarryTheirKindInTheFirstByte) {
  EXPECT_EQ(EncodeRecord(Severity::Warn, "No USB Device found"), "\x04No USB Device found");
  EXPECT_EQ(EncodeOutcome(Tone::Refusal, "Auth Error"),
            "\x01"
            "Auth Error");
  EXPECT_EQ(EncodeOutcome(Tone::Info, std::string(kMaxFrame + 10, 'x')).size(), kMaxFrame);  // cut to fit a frame
}

}  // namespace
}  // namespace tovra
