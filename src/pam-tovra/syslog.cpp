// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/syslog.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>

#include "commons/util/escape.hpp"
#include "commons/util/file.hpp"
#include "commons/util/unique_fd.hpp"

namespace tovra {

namespace {

constexpr std::string_view kTag = "pam-tovra";
constexpr int kConnectionPriority = LOG_AUTH | LOG_WARNING;
constexpr std::array<const char*, 3> kLoggerPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
constexpr std::array<int, 2> kSocketTypes = {SOCK_DGRAM, SOCK_STREAM};

// English whatever the host's locale: log readers parse these.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

thread_local RecordSink* currentRecordSink = nullptr;

struct LoggerConnection {
  commons::UniqueFd fd;
  int type;
};

std::optional<LoggerConnection> connectTo(int type, const char* path) {
  commons::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  return LoggerConnection{std::move(fd), type};
}

std::optional<LoggerConnection> connectToLogger() {
  for (int type : kSocketTypes) {
    for (const char* path : kLoggerPaths) {
      if (auto connection = connectTo(type, path)) return connection;
    }
  }
  return std::nullopt;
}

// A stream logger frames records by their line feed, which every record ends with; the
// connection is closed after this one record anyway.
bool sendRecord(const LoggerConnection& connection, std::string_view record) {
  const bool datagram = connection.type == SOCK_DGRAM;
  return commons::WriteEach(record, [&](std::string_view rest) -> ssize_t {
           const ssize_t sent = ::send(connection.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
           // A datagram goes whole or not at all: a part of one is no record.
           if (datagram && sent >= 0 && static_cast<std::size_t>(sent) != rest.size()) return 0;
           return sent;
         }) == 0;
}

void deliver(std::string_view record) {
  auto connection = connectToLogger();
  if (!connection) return;
  if (sendRecord(*connection, record)) return;
  connection = connectToLogger();
  if (connection) sendRecord(*connection, record);
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string timestamp(const std::tm& t) {
  const char* month = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonths[static_cast<std::size_t>(t.tm_mon)] : "???";
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%s %2d %02d:%02d:%02d", month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text.data();
}

// Returns whether the reader had gone (EPIPE). Stops at the first other failure.
bool writeAll(int fd, std::string_view data) {
  return commons::WriteEach(data, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); }) ==
         EPIPE;
}

// The host's SIGPIPE disposition is its own business: we neither change its handler nor let
// our write raise the signal. SIGPIPE is blocked in this thread for the write, and one that
// our write left pending is taken away before the mask is restored.
void writeWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipeOnly;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return;
  sigset_t pending;
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  const bool pendingBefore = ::sigismember(&pending, SIGPIPE) == 1;
  if (writeAll(fd, data) && !pendingBefore) {
    const timespec noWait{};
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

std::string EscapeControlChars(std::string_view message) {
  const bool finalLineFeed = !message.empty() && message.back() == '\n';
  if (finalLineFeed) message.remove_suffix(1);
  std::string out = commons::EscapeLine(message, commons::ControlSpelling::Hex);
  if (finalLineFeed) out += '\n';
  return out;
}

std::string BuildRecord(Severity severity, const std::tm& localTime, pid_t pid, std::string_view message) {
  const int priority = (kConnectionPriority & ~LOG_PRIMASK) | static_cast<int>(severity);
  const bool hasLineFeed = !message.empty() && message.back() == '\n';
  return commons::Format("<%d>%s %s[%d]: %s%s", priority, timestamp(localTime), kTag, static_cast<int>(pid), message,
                         hasLineFeed ? "" : "\n");
}

ScopedRecordSink::ScopedRecordSink(RecordSink* sink) noexcept : previous_(currentRecordSink) {
  currentRecordSink = sink;
}

ScopedRecordSink::~ScopedRecordSink() { currentRecordSink = previous_; }

void SendToSysLog(Severity severity, std::string_view message) noexcept {
  if (currentRecordSink != nullptr) return currentRecordSink->Record(severity, message);
  try {
    deliver(BuildRecord(severity, localNow(), ::getpid(), EscapeControlChars(message)));
  } catch (...) {  // out of memory: the record is lost
  }
}

void WriteStdOut(std::string_view message) noexcept {
  try {
    std::string line = EscapeControlChars(message);
    line += '\n';
    writeWithoutSigpipe(STDOUT_FILENO, line);
  } catch (...) {
  }
}

}  // namespace tovra
