// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include "korvel/stop_signals.hpp"

namespace korvel {
namespace {

// In a child of its own: the handlers stay for the rest of the process, and a test binary that
// ignored SIGTERM from then on could not be stopped.
void cancelledBy(int sig) {
  CancelToken& token = CancelOnStopSignals();
  if (&CancelOnStopSignals() != &token || token.Cancelled()) ::_exit(1);
  if (::raise(sig) != 0) ::_exit(2);
  pollfd readable{token.Fd(), POLLIN, 0};
  if (!token.Cancelled() || ::poll(&readable, 1, 0) != 1) ::_exit(3);
  ::_exit(0);
}

TEST(StopSignals, EachCancelsTheOneTokenOfTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(cancelledBy(sig), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace korvel
