// SPDX-License-Identifier: Apache-2.0
#include "sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commons/util/file.hpp"
#include "commons/util/unique_fd.hpp"
#include "support/mounts.hpp"
#include "support/signing.hpp"

namespace testsupport {

using commons::UniqueFd;

// Forks a child, gives it private mounts, runs the test's body there and gathers in the parent
// what it returns, prints and logs. The result and standard output come back through two pipes,
// log records through a socket in the scratch directory that the child sees as /dev/log. The
// parent makes the socket and pipes before the fork, reads until both pipes close, reaps the
// child, and then empties the logger's queue. Raw records are parsed last, and one that does not
// fit the form fails the test.
std::ostream& operator<<(std::ostream& out, const Record& record) {
  return out << "<" << record.priority << "> [" << record.pid << "] \"" << record.text << "\"";
}

// The whole input must match, with exactly one line feed, at the end. "<38>Mar  5 07:08:09
// pam-tovra[42]: hello\n" gives priority 38, pid 42 and text "hello"; a day written "05" is
// refused, because a single digit is padded with a space. Groups 2 to 4 (month, day, hour) are
// only checked, not returned.
std::optional<Record> ParseRecord(std::string_view raw) {
  static const std::regex form(R"(<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12]\d|3[01]) )"
                               R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d pam-tovra\[(\d+)\]: ([^\n]*)\n)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(raw.begin(), raw.end(), match, form)) return std::nullopt;
  return Record{std::stoi(match[1].str()), static_cast<pid_t>(std::stol(match[5].str())), match[6].str()};
}

std::vector<Record> RecordsOf(pid_t pid, const std::vector<std::pair<int, std::string>>& lines) {
  std::vector<Record> records;
  for (const auto& [priority, text] : lines) records.push_back({priority, pid, text});
  return records;
}

void Sandbox::WriteConfig(std::string_view text) const { WriteFile(security_ / "pam_tovra.conf", text); }

void Sandbox::InstallPublicKey(const std::string& path) const { WriteFile(path, SigningKey().PublicPem()); }

namespace {

// --- in the child -------------------------------------------------------------------------

// what: the whole reason, errno's text included.
[[noreturn]] void childStops(const std::string& what) {
  // Written straight to the descriptor and followed by _exit, so that no exit handler copied from
  // the test process runs. The status of 100 makes Run report a failure in the parent.
  std::string line = "sandbox: " + what + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(100);
}

[[noreturn]] void childFails(const std::string& what) { childStops(what + ": " + ::strerror(errno)); }

// The check must be the last call that sets errno, since childFails appends its text.
void require(bool ok, const std::string& what) {
  if (!ok) childFails(what);
}

void bindOver(const std::string& source, const std::string& target) {
  const std::string error = BindOver(source, target);
  if (!error.empty()) childStops(error);
}

// A logger the host might run at one of the other paths must not take our records.
void coverIfLogger(const std::string& path, const std::string& emptyFile) {
  struct stat status {};
  // A path that is missing or is a directory is left alone; stat follows links, so a link to a
  // logger's socket counts as one.
  if (::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) bindOver(emptyFile, path);
}

struct ChildPaths {
  std::string security, korvel, logger, scratch, run;
};

void enterPrivateNamespace(const ChildPaths& paths) {
  const std::string error = EnterPrivateMounts({{paths.korvel, "/etc/korvel"},
                                                {paths.security, "/etc/security"},
                                                {paths.logger, "/dev/log", false},
                                                {paths.run, "/run/tovra"}},
                                               paths.scratch);
  if (!error.empty()) childStops(error);
  const std::string emptyFile = paths.scratch + "/empty";
  UniqueFd created(::open(emptyFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  require(created.valid(), "create " + emptyFile);
  coverIfLogger("/var/run/syslog", emptyFile);
  coverIfLogger("/var/run/log", emptyFile);
  // Where logind runs, deny_remote would take its view of the test's own session (a remote one
  // for a test run over ssh): the pass sees a machine without it. /dev/log may lead into the
  // hidden tree, so the logger is bound again.
  if (::access("/run/systemd/seats", F_OK) == 0) {
    if (const std::string hidden = HidePath("/run/systemd/seats", paths.scratch); !hidden.empty()) childStops(hidden);
    bindOver(paths.logger, "/dev/log");
  }
}

[[noreturn]] void runChild(const ChildPaths& paths, const std::function<std::string()>& body, int outFd, int resultFd) {
  // Standard output is redirected before anything else, so that whatever the setup or the body
  // prints reaches the pipe.
  require(::dup2(outFd, STDOUT_FILENO) == STDOUT_FILENO, "dup2 stdout");
  ::umask(0);
  enterPrivateNamespace(paths);
  std::string result;
  try {
    // An exception must not leave this function: it would unwind into the child's copy of the test
    // runner, which would then carry on with the tests a second time.
    result = body();
  } catch (const std::exception& e) {
    // childFails appends errno's text, and a value left by some earlier call would name a cause
    // that has nothing to do with the exception.
    errno = 0;
    childFails(std::string("body threw ") + e.what());
  } catch (...) {
    errno = 0;
    childFails("body threw");
  }
  // A result larger than the pipe's capacity gets through because the parent reads while the child
  // writes.
  require(commons::WriteAll(resultFd, "the result pipe", result).has_value(), "write result");
  // exit, not _exit: pam_wrapper, set up anew in this process, removes its directory in /tmp
  // from an exit handler.
  std::exit(0);
}

// --- in the parent ------------------------------------------------------------------------

UniqueFd makeLogger(Logger logger, const std::string& path) {
  ::unlink(path.c_str());
  if (logger == Logger::Down) {
    // A plain file gives the mount a source while connecting to it fails, as with a logger that is
    // not running. The empty descriptor returned keeps the Collector from watching one.
    WriteFile(path, "");
    return UniqueFd();
  }
  const int type = logger == Logger::Datagram ? SOCK_DGRAM : SOCK_STREAM;
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind refuses a path that already exists, hence the unlink above: a Sandbox may run several
  // times with the same scratch directory.
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0)) {
    throw std::runtime_error("cannot make the logger socket " + path + ": " + ::strerror(errno));
  }
  return fd;
}

// Gathers what the child writes and logs while it runs: the logger's queue is short, and a
// child blocked on a full queue would never end.
class Collector {
 public:
  // The Collector closes the two pipe ends itself at their end of file. The logger's descriptor is
  // only borrowed, and outcome must outlive the object.
  Collector(Logger logger, int loggerFd, int outFd, int resultFd, Outcome& outcome)
      : logger_(logger), loggerFd_(loggerFd), outFd_(outFd), resultFd_(resultFd), outcome_(outcome) {}

  // False when the child still holds them at the deadline: a hung pass fails its case, with
  // the case's trace, instead of holding the whole binary until ctest's time-out.
  bool UntilPipesClose(std::chrono::steady_clock::time_point deadline) {
    while (outFd_ >= 0 || resultFd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollOnce(static_cast<int>(left.count()));
    }
    return true;
  }

  // The child is gone: whatever it sent is queued already.
  void Drain() {
    while (pollOnce(0)) {
    }
  }

 private:
  struct Connection {
    UniqueFd fd;
    // An index into rawRecords, not a pointer, because the vector may move its strings as it
    // grows.
    std::size_t slot;
  };

  bool pollOnce(int timeoutMs) {
    std::vector<pollfd> fds;
    auto watch = [&fds](int fd) { fds.push_back({fd, POLLIN, 0}); };
    if (outFd_ >= 0) watch(outFd_);
    if (resultFd_ >= 0) watch(resultFd_);
    if (loggerFd_ >= 0) watch(loggerFd_);
    for (const auto& connection : connections_) watch(connection.fd.get());
    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted poll counts as progress, so that Drain tries again instead of stopping with
    // records still queued.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    // i walks fds in the order they were added above. The test for a valid descriptor comes first
    // in each condition, so i advances only past entries that were really added.
    std::size_t i = 0;
    if (outFd_ >= 0 && fds[i++].revents) readPipe(outFd_, outcome_.out);
    if (resultFd_ >= 0 && fds[i++].revents) readPipe(resultFd_, outcome_.result);
    if (loggerFd_ >= 0 && fds[i++].revents) takeFromLogger();
    // takeFromLogger may just have appended a connection that was not polled. With two polled and
    // a third accepted, the bound on i stops the loop after the second.
    for (std::size_t c = 0; c < connections_.size() && i < fds.size(); ++c, ++i) {
      if (fds[i].revents) readConnection(connections_[c]);
    }
    // Closed connections go only after the loop, since erasing inside it would break the pairing
    // of connections_ with fds.
    std::erase_if(connections_, [](const Connection& connection) { return !connection.fd.valid(); });
    return true;
  }

  static void readPipe(int& fd, std::string& into) {
    std::array<char, 4096> buffer;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) return;
    // Zero means that the last write end has closed. Setting the member to -1 through the
    // reference takes the pipe out of later polls and lets UntilPipesClose end.
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    into.append(buffer.data(), static_cast<std::size_t>(n));
  }

  void takeFromLogger() {
    if (logger_ == Logger::Datagram) {
      std::array<char, 65536> buffer;
      ssize_t n = ::recv(loggerFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // One datagram is one record, and an empty one is kept too, so that it fails the parse in
      // Run instead of vanishing.
      if (n >= 0) outcome_.rawRecords.emplace_back(buffer.data(), static_cast<std::size_t>(n));
      return;
    }
    UniqueFd accepted(::accept4(loggerFd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) return;
    // The slot is taken in connection order, which is the order the records were sent in.
    outcome_.rawRecords.emplace_back();
    connections_.push_back({std::move(accepted), outcome_.rawRecords.size() - 1});
  }

  void readConnection(Connection& connection) {
    std::array<char, 4096> buffer;
    ssize_t n = ::read(connection.fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      connection.fd.reset();
      return;
    }
    // A stream may deliver a record in pieces, so they are joined in the connection's slot until
    // the sender closes.
    outcome_.rawRecords[connection.slot].append(buffer.data(), static_cast<std::size_t>(n));
  }

  Logger logger_;
  int loggerFd_;
  int outFd_;
  int resultFd_;
  Outcome& outcome_;
  std::vector<Connection> connections_;
};

// fork() copies only the calling thread. Any other thread may hold a lock at that moment, the
// allocator's among them (the sanitizer runtime of g++ 12 does not release its own at fork), and
// the child would wait on it for ever. So the test process must have no second thread when it
// forks: whatever starts threads (umockdev's test bed, GLib) belongs in the child. Returns the
// threads, by id and name, when there is more than one.
std::string threadsIfSeveral() {
  std::vector<std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this read, hence the fallback name.
    const std::string name = ReadFileIfAny(task.path() / "comm").value_or("?\n");
    threads.push_back(task.path().filename().string() + " (" + name.substr(0, name.find('\n')) + ")");
  }
  if (threads.size() == 1) return "";
  std::string list = std::to_string(threads.size()) + " threads:";
  for (const auto& thread : threads) list += " " + thread;
  return list;
}

// Generous: a pass takes milliseconds, a slow one under a loaded machine a few seconds.
constexpr std::chrono::seconds kChildDeadline{60};

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A status of -1 has all its low bits set, so WIFEXITED is false for it and Run reports a
    // failure.
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Outcome Sandbox::Run(const std::function<std::string()>& body, Logger logger) const {
  const ChildPaths paths{security_.path(), korvel_.path(), scratch_ / "log", scratch_.path(), run_.path()};
  UniqueFd loggerFd = makeLogger(logger, paths.logger);
  std::array<int, 2> out{}, result{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(result.data(), O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  std::fflush(nullptr);
  if (const std::string threads = threadsIfSeveral(); !threads.empty()) {
    for (const int fd : {out[0], out[1], result[0], result[1]}) ::close(fd);
    throw std::logic_error("the test process would fork with " + threads);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    loggerFd.reset();
    ::close(out[0]);
    ::close(result[0]);
    runChild(paths, body, out[1], result[1]);
  }
  ::close(out[1]);
  ::close(result[1]);

  Outcome outcome;
  outcome.pid = pid;
  Collector collector(logger, loggerFd.get(), out[0], result[0], outcome);
  if (!collector.UntilPipesClose(std::chrono::steady_clock::now() + kChildDeadline)) {
    ADD_FAILURE() << "the sandboxed child " << pid << " did not end within " << kChildDeadline.count()
                  << " s; its output so far: \"" << outcome.out << "\"";
    ::kill(pid, SIGKILL);
  }
  const int status = waitFor(pid);
  collector.Drain();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "the sandboxed child did not end normally, wait status " << status;
  for (const std::string& raw : outcome.rawRecords) {
    if (auto record = ParseRecord(raw)) {
      outcome.records.push_back(*record);
    } else {
      ADD_FAILURE() << "record not in the expected form: \"" << raw << "\"";
    }
  }
  return outcome;
}

}  // namespace testsupport
