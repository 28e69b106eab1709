// SPDX-License-Identifier: Apache-2.0
#pragma once
// Starting one program and waiting for it.
#include <chrono>
#include <string>
#include <vector>

#include "commons/util/error.hpp"

namespace korvel {

// Starts the program at path (no PATH search) with argv, reading /dev/null and writing both
// standard output and standard error to outputFd, with every other descriptor closed, all
// signals at their default action and none blocked; the environment and working directory
// are ours. It leads a process group of its own. Waits for it to end. None when it exited 0;
// otherwise "exit status N", "signal: DESCRIPTION" (+ " (core dumped)"), or "fork/exec PATH:
// description" when it could not be started.
//
// Once stopFd (-1: none) is readable, the daemon is stopping: the program's process group gets
// SIGTERM, and SIGKILL once the program has ended or after kStopGrace, so that nothing it
// started runs on.
//
// cgroupFd (-1: none) is an open cgroup directory for the program to start in: the program and
// everything it starts are then in that cgroup from their first instant.
commons::Status runProcess(const std::string& path, const std::vector<std::string>& argv, int outputFd, int stopFd = -1,
                           int cgroupFd = -1);

inline constexpr std::chrono::milliseconds kStopGrace{2000};

}  // namespace korvel
