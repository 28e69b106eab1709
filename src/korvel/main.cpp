// SPDX-License-Identifier: Apache-2.0
// korvel, the root daemon that runs signed commands from plugged-in sticks. Every text it
// logs (its lines on standard output, which the journal keeps, and the lines of each
// command's log file) is fixed: the tests assert each one to the byte and administrators match
// on them, so do not reword one.
#include "korvel/daemon.hpp"

// Arguments are ignored: the daemon takes its settings from its configuration file only.
int main() { return korvel::RunDaemon(); }
