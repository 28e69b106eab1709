// SPDX-License-Identifier: Apache-2.0
// The rule for callers that are not root, through the service's own connection code on a socket
// pair: the caller is the user its uid names, and asks for that user alone.
#include "tovra-pass/connection.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "pass/frames.hpp"

namespace tovrapass {
namespace {

using namespace std::chrono_literals;

// Serves one connection from peer that sends payload; every frame of the answer, in order.
std::vector<std::string> answerTo(const Peer& peer, const std::string& payload) {
  std::array<int, 2> fds{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  commons::UniqueFd caller(fds[0]);
  Shared shared(1);
  std::thread service(ServeConnection, commons::UniqueFd(fds[1]), peer, std::ref(shared));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  EXPECT_TRUE(tovra::WriteFrame(caller.get(), tovra::FrameKind::Request, payload, deadline));
  std::vector<std::string> frames = FramesUntilClosed(caller.get(), deadline);
  service.join();
  return frames;
}

TEST(Connection, ACallerThatIsNotRootMayAskOnlyForItsOwnUser) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "the test needs the user nobody";
  const int uid = static_cast<int>(nobody->pw_uid);
  struct Case {
    uid_t uid;
    const char* user;
    std::string refusal;
  };
  const Case cases[] = {
      {nobody->pw_uid, "root", "Pass refused : caller uid " + std::to_string(uid) + " is user nobody, not root"},
      {nobody->pw_uid, "nobody2", "Pass refused : caller uid " + std::to_string(uid) + " is user nobody, not nobody2"},
      {3999999, "nobody", "Pass refused : caller uid 3999999 has no user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(
        answerTo(Peer{::getpid(), c.uid}, RequestFor(c.user)),
        (std::vector<std::string>{"record 3 " + c.refusal, "record 3 Auth ERROR", "line 1 Auth Error", "verdict 0"}));
  }
}

// A request that is not one gets no answer at all: the connection is closed.
TEST(Connection, AMalformedRequestIsClosedWithoutAnAnswer) {
  EXPECT_EQ(answerTo(Peer{::getpid(), 0}, std::string("\x01\x00", 2)), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovrapass
