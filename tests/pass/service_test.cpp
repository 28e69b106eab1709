// SPDX-License-Identifier: Apache-2.0
// The pass service's accept loop, run whole in a forked child on a listening socket of its own.
// The child reports on a pipe, one line each, what its loop does: every accept4 and every pause
// (through the linker's --wrap, so the loop's own calls are seen) and every record it logs.
#include "tovra-pass/service.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "pam-tovra/syslog.hpp"
#include "pass/frames.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace {

// The child's end of the report pipe; -1 in the test itself, whose calls pass through unseen.
int reportFd = -1;

void report(const std::string& line) noexcept {
  if (reportFd >= 0) (void)commons::WriteAll(reportFd, "report", line + "\n");
}

}  // namespace

extern "C" {
int __real_accept4(int fd, sockaddr* address, socklen_t* length, int flags);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain);

int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  const int result = __real_accept4(fd, address, length, flags);
  const int err = errno;
  report(result >= 0 ? std::string("accept") : std::string("accept failed: ") + ::strerrorname_np(err));
  errno = err;
  return result;
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) {
  report(commons::Format("pause %d ms", static_cast<int>(request->tv_sec * 1000 + request->tv_nsec / 1000000)));
  return __real_clock_nanosleep(clock, flags, request, remain);
}
}

namespace tovrapass {
namespace {

using namespace std::chrono_literals;
using commons::UniqueFd;

// Callers with no user name: the service answers them at once, without a pass.
constexpr uid_t kCaller = 3999998;
constexpr uid_t kOtherCaller = 3999999;

// The records of the loop's own thread, reported as "record SEVERITY TEXT".
class ReportedRecords final : public tovra::RecordSink {
 public:
  void Record(tovra::Severity severity, std::string_view message) noexcept override {
    report(commons::Format("record %d %s", static_cast<int>(severity), message));
  }
};

// Serve in a forked child, killed on destruction (and with the test, were it killed first).
class ServiceChild {
 public:
  // descriptors: the child's soft limit of open files while it serves, if not the test's own.
  explicit ServiceChild(std::optional<rlim_t> descriptors = std::nullopt) {
    address_.sun_family = AF_UNIX;
    // An abstract name: callers of any uid reach it, and nothing is left on disk.
    const std::string name = commons::Format("korvel-pass-test-%d", static_cast<int>(::getpid()));
    name.copy(address_.sun_path + 1, sizeof address_.sun_path - 2);
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listening.get(), address(), length_) != 0 || ::listen(listening.get(), 16) != 0)
      throw std::runtime_error(std::string("cannot listen: ") + ::strerror(errno));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    lines_.reset(fds[0]);
    UniqueFd reportEnd(fds[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) serve(std::move(listening), std::move(reportEnd), descriptors);
  }
  ~ServiceChild() {
    ::kill(pid_, SIGKILL);
    (void)testsupport::WaitFor(pid_);
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  // A connection whose caller is uid as the kernel sees it: the effective uid at connect. As
  // root the test becomes uid for the connect alone; otherwise it can only be itself.
  UniqueFd Connect(uid_t uid) const {
    const bool become = uid != ::geteuid();
    if (become && ::seteuid(uid) != 0) throw std::runtime_error("seteuid failed");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool connected = fd && ::connect(fd.get(), address(), length_) == 0;
    if (become && ::seteuid(0) != 0) throw std::runtime_error("seteuid back to root failed");
    if (!connected) throw std::runtime_error(std::string("cannot connect: ") + ::strerror(errno));
    return fd;
  }

  // The child's next line; "" (the case fails) when none comes within a time no healthy child
  // takes.
  std::string NextLine() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{lines_.get(), POLLIN, 0};
      char chunk[512];
      const ssize_t n = ::poll(&ready, 1, 10'000) == 1 ? ::read(lines_.get(), chunk, sizeof chunk) : -1;
      if (n <= 0) {
        ADD_FAILURE() << "the service reported nothing more";
        return "";
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next record the loop logged, past the accepts before it.
  std::string NextRecord() {
    std::string line;
    while ((line = NextLine()) == "accept") {
    }
    return line;
  }

  // Raises or lowers the child's soft limit of open files from outside, as an administrator would.
  void SetDescriptorLimit(rlim_t soft) const {
    rlimit limit{};
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) throw std::runtime_error("prlimit failed");
    limit.rlim_cur = soft;
    if (::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("prlimit failed");
  }

 private:
  [[noreturn]] static void serve(UniqueFd listening, UniqueFd reportEnd, std::optional<rlim_t> descriptors) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    reportFd = reportEnd.release();
    ReportedRecords records;
    const tovra::ScopedRecordSink sink(&records);
    rlimit limit{};
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = descriptors.value_or(limit.rlim_cur);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    ::_exit(Serve(listening.release()));
  }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

  sockaddr_un address_{};
  socklen_t length_ = 0;
  pid_t pid_ = -1;
  UniqueFd lines_;
  std::string buffer_;
};

tovra::Deadline soon() { return std::chrono::steady_clock::now() + 10s; }

// Asks for root on fd; the frames of the answer, none when the connection was closed unanswered.
std::vector<std::string> askForRoot(const UniqueFd& fd) {
  (void)tovra::WriteFrame(fd.get(), tovra::FrameKind::Request, RequestFor("root"), soon());
  return FramesUntilClosed(fd.get(), soon());
}

// The answer to a caller that is not root asking for root, which comes at once.
std::vector<std::string> refusedForRoot(uid_t uid) {
  const passwd* user = ::getpwuid(uid);
  const std::string why = user ? commons::Format("is user %s, not root", user->pw_name) : "has no user name";
  return {commons::Format("record 3 Pass refused : caller uid %d %s", static_cast<int>(uid), why),
          "record 3 Auth ERROR", "line 1 Auth Error", "verdict 0"};
}

// Whether the service has left fd open: neither an answer nor its end has come.
bool stillOpen(const UniqueFd& fd) {
  pollfd ready{fd.get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) == 0;
}

// A retry at once would spin for as long as descriptors lack; each failed accept must be
// followed by a pause before the next try. A caller queued meanwhile is served once the
// administrator gives descriptors back: the loop neither spun nor died.
TEST(Service, OutOfDescriptorsTheLoopPausesBeforeEachTryAndServesOnceTheyAreBack) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ServiceChild service(0);  // no new descriptor at all: every accept fails with EMFILE
  const uid_t caller = testsupport::IsRoot() ? kCaller : ::geteuid();
  const UniqueFd queued = service.Connect(caller);
  const std::string pause = commons::Format("pause %d ms", static_cast<int>(kExhaustedPause.count()));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(service.NextLine(), "accept failed: EMFILE");
    EXPECT_EQ(service.NextLine(), pause);
  }
  service.SetDescriptorLimit(own.rlim_cur);
  EXPECT_EQ(askForRoot(queued), refusedForRoot(caller));
}

// So that no user can take all the service's connections, one caller that is not root may hold
// a few: the next is closed unanswered while another caller still gets in, and a connection
// that ends gives its place back.
TEST(Service, ACallerThatIsNotRootHoldsFourConnectionsAtMost) {
  if (!testsupport::IsRoot()) SKIP_OR_FAIL_IN_CI("needs root: connects as two other uids");
  ServiceChild service;
  const std::string full = commons::Format("record 3 Pass refused : caller uid %d has %d connections open",
                                           static_cast<int>(kCaller), kMaxConnectionsPerUser);
  // Held without a request, these stay open until the service's request limit.
  const auto heldUntil = std::chrono::steady_clock::now() + kRequestLimit;
  std::vector<UniqueFd> held;
  for (int i = 0; i < kMaxConnectionsPerUser; ++i) held.push_back(service.Connect(kCaller));
  EXPECT_EQ(askForRoot(service.Connect(kCaller)), std::vector<std::string>{});
  EXPECT_EQ(service.NextRecord(), full);
  EXPECT_EQ(askForRoot(service.Connect(kOtherCaller)), refusedForRoot(kOtherCaller));

  held.pop_back();
  // The service sees the end on that connection's own thread, a moment after the caller closed
  // it: until then a new connection is refused as the fifth was.
  std::vector<std::string> answer;
  while ((answer = askForRoot(service.Connect(kCaller))).empty()) {
    ASSERT_EQ(service.NextRecord(), full);
    ASSERT_LT(std::chrono::steady_clock::now(), heldUntil) << "no place given back while the others were held";
  }
  EXPECT_EQ(answer, refusedForRoot(kCaller));
  // The place was the closed connection's, not one that the request limit ended.
  for (const UniqueFd& fd : held) EXPECT_TRUE(stillOpen(fd));
}

// The test process as a setuid host that uid started: that real uid, root's effective one.
class StartedBy {
 public:
  explicit StartedBy(uid_t uid) {
    if (::setresuid(uid, 0, 0) != 0) throw std::runtime_error("setresuid failed");
  }
  ~StartedBy() {
    if (::setresuid(0, 0, 0) != 0) std::abort();  // the rest of the binary must not run as another uid
  }
  StartedBy(const StartedBy&) = delete;
  StartedBy& operator=(const StartedBy&) = delete;
};

// A setuid host (su, sudo) connects as root whoever started it. Its connections count as that
// user's, so that a hundred su of hers fill her few places and not everyone's; root's own hosts
// are not counted.
TEST(Service, ASetuidHostCountsAsTheUserWhoStartedIt) {
  if (!testsupport::IsRoot()) SKIP_OR_FAIL_IN_CI("needs root: runs as a setuid host another uid started");
  ServiceChild service;
  std::vector<UniqueFd> held;
  {
    const StartedBy su(kCaller);
    for (int i = 0; i < kMaxConnectionsPerUser; ++i) held.push_back(service.Connect(0));
    EXPECT_EQ(askForRoot(service.Connect(0)), std::vector<std::string>{});
    EXPECT_EQ(service.NextRecord(), commons::Format("record 3 Pass refused : caller uid %d has %d connections open",
                                                    static_cast<int>(kCaller), kMaxConnectionsPerUser));
  }
  const std::vector<std::string> rootHost = askForRoot(service.Connect(0));
  ASSERT_FALSE(rootHost.empty()) << "a host root started was refused";
  EXPECT_THAT(rootHost.back(), ::testing::StartsWith("verdict "));
  for (const UniqueFd& fd : held) EXPECT_TRUE(stillOpen(fd));
}

}  // namespace
}  // namespace tovrapass
