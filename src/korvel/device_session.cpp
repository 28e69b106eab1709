// SPDX-License-Identifier: Apache-2.0
#include "korvel/device_session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "commons/config/settings.hpp"
#include "commons/crypto/digest.hpp"
#include "commons/fleet/machine_policy.hpp"
#include "commons/fleet/revocations.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/stick/mount.hpp"
#include "commons/stick/stick.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/verdict/command.hpp"
#include "korvel/command_runner.hpp"
#include "korvel/log_line.hpp"
#include "korvel/receipt.hpp"
#include "korvel/state.hpp"

namespace korvel {

namespace {

constexpr std::string_view kEnvelopeName = "command.json";

// A stick whose superblock another mount still holds (a login's pass reading it) answers
// EBUSY. The pass lets it go within seconds, so the mount is tried again for this long
// before the command is given up.
constexpr auto kBusyRetryLimit = std::chrono::seconds(30);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(1000);

// Removes the mount directory this session created, whatever way the session ends. A failed
// removal is left for the operator: the next session then reports the directory as existing.
class CreatedDirectory {
 public:
  explicit CreatedDirectory(std::string path) : path_(std::move(path)) {}
  ~CreatedDirectory() { ::rmdir(path_.c_str()); }
  CreatedDirectory(const CreatedDirectory&) = delete;
  CreatedDirectory& operator=(const CreatedDirectory&) = delete;

 private:
  std::string path_;
};

// Unmounts the partition whatever way the session ends, before the directory is removed.
class MountedPartition {
 public:
  explicit MountedPartition(std::string path) : path_(std::move(path)) {}
  ~MountedPartition() {
    try {
      Log("Unmount %s", path_);
      // Tried plainly first: a stick that something still holds is said so, then detached, and
      // lives on in its holder until that lets go.
      if (auto idle = commons::UMountIfIdle(path_); idle && *idle) return;
      else if (idle) Log("Unmount %s busy : detaching", path_);
      if (auto unmounted = commons::UMount(path_); !unmounted) {
        Log("Error during unmount : %s", unmounted.error());
      }
    } catch (...) {
      // Out of memory while logging: still never leave a stick mounted behind us.
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }
  MountedPartition(const MountedPartition&) = delete;
  MountedPartition& operator=(const MountedPartition&) = delete;

 private:
  std::string path_;
};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// With RECEIPTS=on, the receipt beside the log copy, and its counter; without, nothing at all.
std::optional<std::uint64_t> writeReceiptIfOn(const State& state, const commons::Receipt& facts,
                                              const commons::StickDir& root,
                                              std::optional<std::uint32_t> number = std::nullopt) {
  if (!state.machineKey) return std::nullopt;
  return WriteReceipt(facts, *state.machineKey, state.machineIdFile, root.path, number);
}

// An envelope not run still gets its receipt, giving the reason, before the line that refuses
// it (none for a payload that cannot be read, which never had one).
commons::Status refuse(const State& state, commons::Receipt& facts, const commons::StickDir& root,
                       const commons::Error& error, const std::optional<std::string>& line) {
  facts.refused = error.message;
  facts.start = now();
  const auto counter = writeReceiptIfOn(state, facts, root);
  EventFields fields;
  fields.receiptCounter = counter;
  if (line) LogEvent(Event::Refused, fields, "%s", *line);
  return std::unexpected(error);
}

// The receipt is made, and synced, before "command finished", as the log and its copy are.
commons::Status runAdmitted(const State& state, const commons::OrvanCommandPayload& payload,
                            const commons::StickDir& root, commons::Receipt& facts) {
  facts.start = now();
  WriteJournalOnly("command started : " + payload.Command, Event::Run);
  std::optional<LogCopy> copy;
  commons::Status result = runCommand(state, payload, root.path, state.machineKey ? &copy : nullptr);
  facts.end = now();
  facts.outcome = result ? "<nil>" : result.error().message;
  SetEnd(facts);
  if (copy) {
    facts.log = copy->name;
    facts.logSha256 = copy->digest.sha256;
    facts.logSize = copy->digest.size;
  }
  const auto counter = writeReceiptIfOn(state, facts, root, copy ? std::optional(copy->number) : std::nullopt);
  EventFields ended{facts.exit ? std::optional(std::to_string(*facts.exit)) : std::nullopt, facts.signal, counter};
  LogEvent(Event::Ended, ended, "command finished with %v", result);
  return result;
}

commons::Decoded<commons::OrvanJson> decode(const commons::Result<std::string>& text) {
  if (!text) return {std::nullopt, text.error()};
  return commons::DecodeEnvelope(*text);
}

// The ids of commands run are root's business alone: the jti store is created for its owner only.
commons::CommandVerdict judge(const State& state, const commons::OrvanJson& envelope,
                              const std::vector<std::string>& revokedKeys) {
  commons::TokenFileOnUse jtis(commons::ValueOr(state.props, commons::kJtiStore), 0600);
  return commons::JudgeCommand(envelope, {*state.publicKey, state.keyring, &revokedKeys}, jtis,
                               commons::MachineHere(state.props, state.machineIdFile));
}

// A key that verified but may not run commands is named, in the line and in the receipt;
// otherwise both are as ever.
commons::Status refuseUnsigned(const State& state, commons::Receipt& facts, const commons::StickDir& root,
                               const commons::NoSigner& why) {
  if (!why.refusedKey) return refuse(state, facts, root, why.mismatch, "sign mismatch");
  const commons::Error named{why.mismatch.message + " : " + *why.refusedKey};
  return refuse(state, facts, root, named, "sign mismatch : " + *why.refusedKey);
}

void noteSigner(const State& state, const commons::Signer& signer) {
  // Without a keyring the signer's fingerprint is left unworked; the journal's field needs it.
  if (ToJournal())
    CurrentSession().keyFingerprint =
        signer.fingerprint.empty() ? commons::KeyFingerprint(*signer.key) : signer.fingerprint;
  LogEvent(Event::Accepted, {}, "Valid json : proceed");
  // Without a keyring there is only one key to name, and the log stays as it always was.
  if (!state.keyring.empty()) Log("Signature verified with key %s", signer.fingerprint);
}

commons::Status actOnEnvelope(const State& state, const commons::StickDir& root,
                              const std::vector<std::string>& revokedKeys) {
  auto file = commons::OpenEnvelope(root, kEnvelopeName);
  if (!file) return std::unexpected(file.error());
  auto text = commons::ReadEnvelopeText(std::move(*file));
  commons::Receipt facts;
  // The digests of the envelope and of the log copy are the receipt's alone: without receipts
  // neither is worked out.
  if (text && state.machineKey) facts.envelopeSha256 = commons::Sha256Hex(*text);
  auto envelope = decode(text);
  if (envelope.error) return refuse(state, facts, root, *envelope.error, "err : " + envelope.error->message);
  if (!envelope.value) return {};

  commons::CommandVerdict verdict = judge(state, *envelope.value, revokedKeys);
  if (verdict.noSigner) return refuseUnsigned(state, facts, root, *verdict.noSigner);
  noteSigner(state, *verdict.signer);
  if (!verdict.payload) return refuse(state, facts, root, verdict.payload.error(), std::nullopt);
  facts.command = verdict.payload->Command;
  facts.args = verdict.payload->Args;
  facts.jti = verdict.jti;
  CurrentSession().jti = facts.jti.value_or("");
  if (!verdict.admitted) return refuse(state, facts, root, verdict.admitted.error(), verdict.admitted.error().message);
  return runAdmitted(state, *verdict.payload, root, facts);
}

// The pause between two tries; false when a stop request ended it.
bool pauseUnlessStopped(const CancelToken* stop) {
  const int stopFd = stop != nullptr ? stop->Fd() : -1;
  pollfd wait{stopFd, POLLIN, 0};
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kBusyRetryPause);
  while (::poll(&wait, 1, static_cast<int>(pause.count())) < 0 && errno == EINTR) {
  }
  return stop == nullptr || !stop->Cancelled();
}

// The file systems to mount the stick as: the one udev found on it, when FILESYSTEMS allows it.
commons::Result<std::vector<commons::StickFs>> typesFor(const commons::Config& props, udev_device& device,
                                                        const std::string& devnode) {
  return commons::TypesToTry(devnode, PropertyOf(device, "ID_FS_TYPE"), commons::ConfiguredFilesystems(props).types);
}

// MountStick, tried again each second while the stick is busy, one line per try that failed.
commons::Result<commons::StickDir> mountWhenFree(const State& state, udev_device& device, const std::string& devnode,
                                                 const std::string& mountPath) {
  auto types = typesFor(state.props, device, devnode);
  if (!types) return std::unexpected(types.error());
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryLimit;
  for (int attempt = 1;; ++attempt) {
    auto root = commons::MountStick(devnode, mountPath, commons::StickAccess::ReadWrite, *types);
    if (root || !commons::IsBusyMount(root.error()) || std::chrono::steady_clock::now() >= deadline) return root;
    Log("Mount of %s busy (try %d), again in 1 s", devnode, attempt);
    if (!pauseUnlessStopped(state.stop)) return root;
  }
}

bool isEnvelope(const commons::DirEntry& entry) { return !entry.isDirectory && entry.name == kEnvelopeName; }

// Error: the listing's, the reader's or the command's.
commons::Status walkTopLevel(const State& state, const commons::StickDir& root) {
  const auto revocations = commons::ApplyStickRevocations(root, state.props, *state.publicKey, state.keyring);
  for (const commons::RevocationLine& line : revocations.lines) Log("%s", line.text);
  auto entries = commons::ListTopLevel(root);
  if (!entries) {
    Log("Error reading dir %s", root.path);
    return std::unexpected(entries.error());
  }
  for (const commons::DirEntry& entry : *entries) {
    // Log escapes control characters, so a name from the stick cannot forge further lines.
    Log("walk %s/%s", root.path, entry.name);
    if (isEnvelope(entry)) return actOnEnvelope(state, root, revocations.revokedKeys);
  }
  return {};
}

// A disk image that any local user may attach (a loop device, for one) is no stick that the key
// holder handed over: its signed commands would run with nobody at the machine.
bool refusedAsVirtual(const commons::Config& props, udev_device& device) {
  const auto disk = VirtualDiskOf(device);
  if (!disk || commons::ValueOr(props, commons::kAllowVirtualDisks) == "yes") return false;
  Log("Refused %s : a partition of the virtual disk %s", DevnodeOf(device), *disk);
  return true;
}

}  // namespace

std::string MountPath() { return commons::Format("/tmp/usb%d", ::getpid()); }

commons::Status parseDirToFindJson(const State& state, std::string_view root) {
  Log("parse %s", root);
  auto dir = commons::OpenDirectory(std::string(root));
  if (!dir) {
    Log("Error reading dir %s", root);
    return std::unexpected(dir.error());
  }
  return walkTopLevel(state, *dir);
}

void handleAddUsb(const State& state, udev_device& device) {
  if (refusedAsVirtual(state.props, device)) return;
  const pid_t pid = ::getpid();
  Log("PId %d : %s", pid, std::to_string(pid));
  const std::string mountPath = MountPath();
  Log("MPath %s", mountPath);

  if (auto made = commons::MakeMountDir(mountPath); !made) {
    Log("Error during mkdir %s ", made.error());
    return;
  }
  CreatedDirectory directory(mountPath);

  const std::string devnode = DevnodeOf(device);
  SessionScope session(devnode);
  Log("About to mount %s into %s", devnode, mountPath);
  auto root = mountWhenFree(state, device, devnode, mountPath);
  if (!root) {
    Log("Error during mount : %s", root.error());
    return;
  }
  MountedPartition partition(mountPath);

  Log("parse %s", mountPath);
  (void)walkTopLevel(state, *root);
  root->fd.reset();  // nothing of ours stays open in the stick once it is unmounted
}

}  // namespace korvel
