// SPDX-License-Identifier: Apache-2.0
#include "tovra-pass/connection.hpp"

#include <pwd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/util/format.hpp"
#include "pam-tovra/pass_home.hpp"
#include "pam-tovra/syslog.hpp"
#include "pam-tovra/wire.hpp"
#include "tovra-pass/service.hpp"

namespace tovrapass {

using tovra::Deadline;
using tovra::FrameKind;

namespace {

constexpr auto kFrameLimit = std::chrono::seconds(10);  // for the caller to take one frame

Deadline after(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// The pass's records and lines, each sent to the caller as it comes. A caller that stops
// reading or goes away loses the rest; the pass goes on to its end all the same.
class Answer final : public tovra::OutcomeSink, public tovra::RecordSink {
 public:
  explicit Answer(int fd) : fd_(fd) {}
  void Write(tovra::Tone tone, std::string_view line) noexcept override {
    send(FrameKind::Outcome, tovra::EncodeOutcome(tone, line));
  }
  void Record(tovra::Severity severity, std::string_view message) noexcept override {
    send(FrameKind::Record, tovra::EncodeRecord(severity, message));
  }
  // Whether the caller, asked once the wait is over, says go within limit.
  bool CallerGoesOn(std::chrono::seconds limit) noexcept {
    send(FrameKind::Begin, "");
    if (gone_) return false;
    try {
      auto go = tovra::ReadFrame(fd_, after(limit));
      gone_ = !go || go->kind != FrameKind::Go || !go->payload.empty();
    } catch (...) {
      gone_ = true;
    }
    return !gone_;
  }
  void Verdict(bool success) noexcept { send(FrameKind::Verdict, std::string(1, success ? '\1' : '\0')); }
  // The reason and the pass's "Auth ERROR" and "Auth Error", for a request refused before
  // its pass; the verdict follows.
  void Refuse(const std::string& why) noexcept {
    {
      const tovra::ScopedRecordSink own(nullptr);  // the service's own record: a caller may write none
      tovra::SysLogErr("%s", why);
    }
    Record(tovra::Severity::Err, why);
    Record(tovra::Severity::Err, "Auth ERROR");
    Write(tovra::Tone::Refusal, "Auth Error");
  }

 private:
  void send(FrameKind kind, const std::string& payload) noexcept {
    if (gone_) return;
    try {
      gone_ = !tovra::WriteFrame(fd_, kind, payload, after(kFrameLimit));
    } catch (...) {
      gone_ = true;
    }
  }
  int fd_;
  bool gone_ = false;
};

std::optional<std::string> userNameOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

// The caller's turn for the length of its pass; only a caller that is not root is held to it,
// and root always has one.
class UidTurn {
 public:
  UidTurn(RunningCallers& running, uid_t uid)
      : running_(running), uid_(uid), entered_(uid != 0 && running.Enter(uid)) {}
  ~UidTurn() {
    if (entered_) running_.Leave(uid_);
  }
  bool Taken() const { return uid_ == 0 || entered_; }
  UidTurn(const UidTurn&) = delete;
  UidTurn& operator=(const UidTurn&) = delete;

 private:
  RunningCallers& running_;
  uid_t uid_;
  bool entered_;
};

// The refusal for a caller that is not root and asks for someone else, or none.
std::optional<std::string> callerRuleRefusal(const Peer& peer, const tovra::PassRequest& request) {
  if (peer.uid == 0) return std::nullopt;
  const std::optional<std::string> name = userNameOf(peer.uid);
  const int uid = static_cast<int>(peer.uid);
  if (!name) return commons::Format("Pass refused : caller uid %d has no user name", uid);
  if (*name != request.user)
    return commons::Format("Pass refused : caller uid %d is user %s, not %s", uid, *name, request.user);
  return std::nullopt;
}

// The pass in a slot of its own, once the wait for a stick (which takes none) is over and the
// caller still wants it: a host stopped in the wait has no pass run, and no token spent, for it.
// Without a wait the caller has only just asked, and the pass runs at once.
bool runPass(Answer& answer, const Peer& peer, const tovra::PassRequest& request, PassSlots& slots) {
  const tovra::ScopedPassOutput output(&answer, request.debug);
  const tovra::ScopedRecordSink records(&answer);
  tovra::WaitForStickIfAsked(std::chrono::seconds(request.waitSeconds));
  if (request.waitSeconds > 0 && !answer.CallerGoesOn(kFrameLimit)) return false;
  if (!slots.Take(after(kQueueLimit))) {
    answer.Refuse(commons::Format("Pass refused : %d passes running, none ended within %d s", slots.Limit(),
                                  static_cast<int>(kQueueLimit.count())));
    return false;
  }
  bool success = false;
  try {
    success = tovra::RunPass(request.user, request.password, peer.pid) == tovra::AuthSuccess;
  } catch (...) {
  }
  slots.Give();
  return success;
}

void answerRequest(Answer& answer, const Peer& peer, const tovra::PassRequest& request, Shared& shared) {
  std::optional<std::string> refusal = callerRuleRefusal(peer, request);
  const UidTurn turn(shared.running, peer.uid);
  if (!refusal && !turn.Taken())
    refusal = commons::Format("Pass refused : caller uid %d has a pass running", static_cast<int>(peer.uid));
  if (refusal) {
    answer.Refuse(*refusal);
    return answer.Verdict(false);
  }
  const auto started = std::chrono::steady_clock::now();
  const bool success = runPass(answer, peer, request, shared.slots);
  if (peer.uid != 0 && !success) std::this_thread::sleep_until(started + kFailureDelay);
  answer.Verdict(success);
}

}  // namespace

bool RunningCallers::Enter(uid_t uid) {
  std::lock_guard lock(mutex_);
  return uids_.insert(uid).second;
}

void RunningCallers::Leave(uid_t uid) {
  std::lock_guard lock(mutex_);
  uids_.erase(uid);
}

bool PassSlots::Take(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void PassSlots::Give() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

void ServeConnection(commons::UniqueFd fd, const Peer& peer, Shared& shared) {
  auto frame = tovra::ReadFrame(fd.get(), after(kRequestLimit));
  if (!frame || frame->kind != FrameKind::Request) {
    tovra::SysLogErr("Pass refused : %s", frame ? std::string("pass channel: bad request") : frame.error().message);
    return;
  }
  auto request = tovra::DecodeRequest(frame->payload);
  if (!request) {
    tovra::SysLogErr("Pass refused : %s", request.error());
    return;
  }
  Answer answer(fd.get());
  answerRequest(answer, peer, *request, shared);
}

}  // namespace tovrapass
