// SPDX-License-Identifier: Apache-2.0
#include "korvel/daemon.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "commons/config/config.hpp"
#include "commons/config/settings.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/stick/mount.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "korvel/cancel_token.hpp"
#include "korvel/cgroup.hpp"
#include "korvel/event_loop.hpp"
#include "korvel/log_line.hpp"
#include "korvel/machine_key.hpp"
#include "korvel/pub_key_suppl.hpp"
#include "korvel/state.hpp"
#include "korvel/stop_signals.hpp"
#include "korvel/udev.hpp"

namespace korvel {

namespace {

constexpr std::string_view kConfigPath = commons::kDaemonConfigPath;
constexpr int kExitNoKey = 2;
constexpr int kExitNoMonitor = 1;

// The context is kept beside the monitor for the whole run; the monitor goes first.
struct UdevMonitor {
  UdevPtr context;
  UdevMonitorPtr monitor;
};

// The only output on standard error: why start-up stopped, or what it could not set up.
void reportStartup(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)commons::WriteAll(STDERR_FILENO, "stderr", line);
}

commons::Result<UdevMonitor> createPartitionMonitor() {
  UdevMonitor m;
  m.context.reset(WithUdevContextLock([] { return udev_new(); }));
  if (!m.context) return commons::Fail("Error when creating udev context");
  m.monitor.reset(WithUdevContextLock([&m] { return udev_monitor_new_from_netlink(m.context.get(), "udev"); }));
  if (!m.monitor) return commons::Fail("Error when creating udev monitor");
  // In place before receiving is enabled, so no other device ever reaches the loop.
  int filtered = WithUdevContextLock(
      [&m] { return udev_monitor_filter_add_match_subsystem_devtype(m.monitor.get(), "block", "partition"); });
  if (filtered < 0) return commons::Fail("Error when adding udev filter");
  return m;
}

// Started with a standard descriptor closed, the first file opened would take its number, and
// the log lines would go into a command's log or onto a stick.
void keepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one; it stays open for the whole run.
    (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

// Read once, as the key is: a key added later counts from the next start.
void loadKeyring(State& state) { state.keyring = commons::LoadConfiguredKeyring(state.props, LogKeyNote); }

commons::Result<MachineKey> machineKeyOfConfig(const commons::Config& props) {
  return LoadOrMakeMachineKey(commons::ValueOr(props, commons::kMachineKey));
}

// RECEIPTS=on: the machine key, made at the first start. Without it the daemon still runs
// commands, and writes no receipts.
void loadMachineKey(State& state) {
  if (!ReceiptsOn(state.props)) return;
  auto key = machineKeyOfConfig(state.props);
  if (!key) {
    Log("Error when loading machine key : %s", key.error());
    return;
  }
  Log("Machine key %s : %s", key->fingerprint, key->path);
  state.machineKey = std::move(*key);
}

// Without a delegated cgroup (not under systemd, or a unit without Delegate=yes) commands run
// as they always did. Said on standard error, so that the log lines stay what they were.
void findCommandCgroups(State& state) {
  auto cgroups = FindDelegatedCgroup();
  if (!cgroups) {
    reportStartup(
        commons::Format("No delegated cgroup, what a command leaves behind is not ended : %s", cgroups.error()));
    return;
  }
  RemoveLeftCommandCgroups(*cgroups);
  state.commandCgroups = std::move(*cgroups);
}

}  // namespace

int PrintMachineId() {
  auto identity = commons::ReadMachineIdentity(commons::kMachineIdPath);
  if (!identity) {
    reportStartup(commons::Format("Error when reading machine identity : %s", identity.error()));
    return 1;
  }
  std::string out = *identity + "\n";
  // With receipts, what the key holder collects to read them back: the key's name and its
  // public half. Without, the identity alone, as always.
  const commons::Config props = commons::LoadConfig(kConfigPath);
  if (ReceiptsOn(props)) {
    ::umask(077);
    auto key = machineKeyOfConfig(props);
    if (!key) {
      reportStartup(commons::Format("Error when loading machine key : %s", key.error()));
      return 1;
    }
    out += key->fingerprint + "\n" + key->publicPem;
  }
  return commons::WriteAll(STDOUT_FILENO, "stdout", out) ? 0 : 1;
}

int RunDaemon() {
  // Mount directories, log files and their copies on sticks are root's alone, however the
  // daemon was started (a manual start under umask 022, a test bed).
  ::umask(077);
  keepStandardDescriptorsOpen();
  // The one State of the run: filled in here, then handed down to every session.
  State state;
  state.props = commons::LoadConfig(kConfigPath);
  for (const std::string& name : commons::ConfiguredFilesystems(state.props).ignored)
    Log("Ignoring unknown file system %s in FILESYSTEMS", name);

  PubKeySuppl supplier(state.props);
  auto key = commons::LoadPublicKey(supplier);
  if (!key) {
    reportStartup("Error when loading public key");
    return kExitNoKey;
  }
  state.publicKey = std::move(*key);
  loadKeyring(state);
  loadMachineKey(state);

  auto monitor = createPartitionMonitor();
  if (!monitor) {
    reportStartup(monitor.error().message);
    return kExitNoMonitor;
  }

  findCommandCgroups(state);
  CancelToken& token = CancelOnStopSignals();
  state.stop = &token;
  Log("Ctx is %s", CancelToken::kDescription);
  RunEventLoop(*monitor->monitor, token, state);
  return 0;
}

}  // namespace korvel
