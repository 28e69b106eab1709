// SPDX-License-Identifier: Apache-2.0
#include "korvel/daemon.hpp"

// Arguments are ignored: the daemon takes its settings from its configuration file only.
int main() { return korvel::RunDaemon(); }
