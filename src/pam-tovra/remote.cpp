// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/remote.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "commons/util/file.hpp"
#include "commons/util/unique_fd.hpp"

namespace tovra {

namespace {

// Judges whether a login comes from the network in two separate ways: from the host and terminal
// texts alone, or from the client address in the terminal's utmp record. The text route tries the
// remote host, then sshd's terminal names, then an X display, and asks IsLocalName about both
// kinds of host. The utmp route reads the file afresh at each call; no state is kept.
constexpr std::array<std::string_view, 6> kLoopbackNames = {
    "localhost", "localhost.localdomain", "localhost6", "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"};

// What sshd sets PAM_TTY to before authentication; older builds wrote "NODEVssh".
constexpr std::array<std::string_view, 2> kSshTtys = {"ssh", "NODEVssh"};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must match first, since this form of std::equal reads as many characters of b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// ::1, or an IPv4 loopback mapped into IPv6.
bool isLoopbackV6(const in6_addr& v6) {
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool isLoopbackAddress(std::string_view text) {
  const std::string address(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && isLoopbackV6(v6);
}

// An X display name is [HOST]:DISPLAY[.SCREEN]; without a host it is on this machine.
bool isDisplayOnAnotherHost(std::string_view tty, std::string_view hostName) {
  if (tty.starts_with("/")) return false;  // a device path, such as /dev/tty1
  // The last colon splits, so an IPv6 host keeps its own: "::1:0" gives host "::1" and display
  // "0". ":0" has no host and is local.
  const auto colon = tty.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view display = tty.substr(colon + 1);
  if (display.empty() || display.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  const std::string_view host = tty.substr(0, colon);
  return !host.empty() && !IsLocalName(host, hostName);
}

// A file of sessions, not of history: a few records per terminal in use. A larger one is not
// read at all rather than read on and on inside the host.
constexpr off_t kMaxUtmpSize = 1 << 20;

std::vector<utmp> readUtmp(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; fstat then checks the very file that will be
  // read.
  commons::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxUtmpSize) return {};
  // The division drops an incomplete record at the end.
  std::vector<utmp> records(static_cast<std::size_t>(status.st_size) / sizeof(utmp));
  const std::size_t wanted = records.size() * sizeof(utmp);
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t n = ::read(fd.get(), reinterpret_cast<char*>(records.data()) + got, wanted - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank meanwhile, the records that were not read whole are cut off.
  records.resize(got / sizeof(utmp));
  return records;
}

// IPv4 sits in the first word with the other three zero; IPv6 takes all four.
bool isRemoteAddress(const std::int32_t (&words)[4]) {
  in6_addr v6{};
  static_assert(sizeof v6 == sizeof words);
  std::memcpy(&v6, words, sizeof v6);
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
  if (words[1] == 0 && words[2] == 0 && words[3] == 0) return v6.s6_addr[0] != 127;
  return !isLoopbackV6(v6);
}

// A utmp field that fills its array has no terminating NUL, so the length is bounded by the
// array's size.
std::string_view fixedField(const char* field, std::size_t size) {
  return std::string_view(field, ::strnlen(field, size));
}

bool isNumber(std::string_view text) {
  return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What logind says of its session of the caller.
std::optional<std::string> whyNotLocal(const LoginSession& session) {
  constexpr std::array<std::string_view, 4> kLocalTypes = {"tty", "x11", "wayland", "mir"};
  if (session.remote) return "logind session " + session.id + " is remote";
  if (!session.seated) return "logind session " + session.id + " has no seat";
  if (std::find(kLocalTypes.begin(), kLocalTypes.end(), session.type) == kLocalTypes.end())
    return "logind session " + session.id + " is of type " + (session.type.empty() ? "unknown" : session.type);
  return std::nullopt;
}

}  // namespace

bool IsLocalConsoleOrDisplay(std::string_view tty) {
  if (tty.starts_with(":")) {
    const std::string_view display = tty.substr(1);
    const std::size_t dot = display.find('.');
    return isNumber(display.substr(0, dot)) && (dot == std::string_view::npos || isNumber(display.substr(dot + 1)));
  }
  if (tty.starts_with("/dev/")) tty.remove_prefix(5);
  // tty0 is whichever console is in front, not one of its own.
  return tty.starts_with("tty") && isNumber(tty.substr(3)) && tty[3] != '0';
}

std::optional<std::string> WhyNotLocal(const LocalEvidence& evidence) {
  if (!evidence.multiplexer.empty())
    return std::string(evidence.multiplexer) +
           " set: a terminal multiplexer's session, which may be attached from anywhere";
  if (evidence.session) return whyNotLocal(*evidence.session);
  if (IsLocalConsoleOrDisplay(evidence.tty)) return std::nullopt;
  return std::string(
      "no evidence of a local session: no logind session, and PAM_TTY is neither a virtual console nor a "
      "local display");
}

bool IsNetworkTerminal(std::string_view tty, const std::string& utmpPath) {
  // utmp names lines without the prefix: "/dev/pts/3" is looked up as "pts/3".
  if (tty.starts_with("/dev/")) tty.remove_prefix(5);
  if (tty.empty() || tty.size() > UT_LINESIZE) return false;
  for (const utmp& record : readUtmp(utmpPath)) {
    if (record.ut_type != USER_PROCESS || fixedField(record.ut_line, sizeof record.ut_line) != tty) continue;
    // A record without a remote address does not end the search; a later one for the same line may
    // still have one.
    if (isRemoteAddress(record.ut_addr_v6)) return true;
  }
  return false;
}

bool IsLocalName(std::string_view name, std::string_view hostName) {
  for (std::string_view alias : kLoopbackNames) {
    if (sameIgnoringCase(name, alias)) return true;
  }
  if (!hostName.empty() && sameIgnoringCase(name, hostName)) return true;
  return !commons::HoldsNul(name) && isLoopbackAddress(name);
}

bool IsRemoteTransaction(std::string_view rhost, std::string_view tty, std::string_view hostName) {
  if (!rhost.empty() && !IsLocalName(rhost, hostName)) return true;
  if (std::find(kSshTtys.begin(), kSshTtys.end(), tty) != kSshTtys.end()) return true;
  return isDisplayOnAnotherHost(tty, hostName);
}

}  // namespace tovra
