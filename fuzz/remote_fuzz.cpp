// SPDX-License-Identifier: Apache-2.0
// The remote check as deny_remote runs it: PAM_RHOST, PAM_TTY, this host's name, the
// multiplexer variable set and logind's session are the input's first five lines (the session
// line empty for none, else a byte of flags, 1 remote and 2 seated, then its type); the rest is
// the utmp file, written where the check reads it. Besides "no crash": a host named as
// anything but a local name is remote, sshd's terminal is remote, local names ignore case, a
// terminal reads the same with or without /dev/, a multiplexer's or a remote session is never
// evidence of a local one, and without a session a local console or display is.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pam-tovra/remote.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

std::string_view nextLine(std::string_view& input) {
  const std::size_t lf = input.find('\n');
  const std::string_view line = input.substr(0, lf);
  input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
  return line;
}

const std::string& utmpPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "remote_fuzz.XXXXXX").string();
    if (!::mkdtemp(dir.data())) violated();
    static const std::string removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return dir + "/utmp";
  }();
  return path;
}

void writeUtmp(std::string_view bytes) {
  const int fd = ::open(utmpPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) violated();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) violated();
  ::close(fd);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view rhost = nextLine(input), tty = nextLine(input), host = nextLine(input);
  const std::string_view multiplexer = nextLine(input), sessionLine = nextLine(input);
  writeUtmp(input);

  const bool remote = tovra::IsRemoteTransaction(rhost, tty, host);
  const bool localName = tovra::IsLocalName(rhost, host);
  if (!rhost.empty() && !localName && !remote) violated();
  if ((tty == "ssh" || tty == "NODEVssh") && !remote) violated();
  if (localName != tovra::IsLocalName(upper(rhost), upper(host))) violated();

  const bool network = tovra::IsNetworkTerminal(tty, utmpPath());
  if (!tty.starts_with("/dev/") && network != tovra::IsNetworkTerminal("/dev/" + std::string(tty), utmpPath()))
    violated();

  tovra::LocalEvidence evidence{tty, multiplexer, std::nullopt};
  if (!sessionLine.empty()) {
    const auto flags = static_cast<unsigned char>(sessionLine.front());
    evidence.session = tovra::LoginSession{"1", (flags & 1) != 0, std::string(sessionLine.substr(1)), (flags & 2) != 0};
  }
  const std::optional<std::string> why = tovra::WhyNotLocal(evidence);
  if (why && why->empty()) violated();
  if ((!multiplexer.empty() || (evidence.session && evidence.session->remote)) && !why) violated();
  if (multiplexer.empty() && !evidence.session && why.has_value() == tovra::IsLocalConsoleOrDisplay(tty)) violated();
  return 0;
}
