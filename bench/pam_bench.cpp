// SPDX-License-Identifier: Apache-2.0
// The launcher of the PAM benchmarks (pam_run.cpp): it lays out the module's fixed paths in a
// directory of its own, acts as the system logger, and starts the runner with pam_wrapper and
// nss_wrapper preloaded (they must be there before libpam is). It checks from the records and
// output lines it collects that every pass of the module really went through to its end.
//
// The runner is a program of its own so that, as in a login program, nothing of the module's
// (OpenSSL above all) is loaded before libpam loads the module.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "commons/util/unique_fd.hpp"
#include "pam_paths.hpp"
#include "signer.hpp"
#include "support.hpp"

namespace {

using bench::Die;
using bench::pam::kPermitService;
using bench::pam::kSandboxVariable;
using bench::pam::kPeerLibsVariable;
using bench::pam::kPeerU2fVariable;
using bench::pam::kTovraService;
using bench::pam::kU2fService;
using bench::pam::kUser;
using commons::UniqueFd;

constexpr const char* kSummaryVariable = "BENCH_PAM_SUMMARY";
// A machine that has seen some logins.
constexpr int kUsedTokens = 100;

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) Die("mkdir " + path + ": " + ::strerror(errno));
}

std::string randomBase64(std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw(bytes, '\0');
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) Die("getrandom failed");
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    const auto b = [&](std::size_t k) { return k < raw.size() ? static_cast<unsigned char>(raw[k]) : 0u; };
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (std::size_t j = 0; j < 4; ++j) out += i + j <= raw.size() ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

void layOut(const bench::TempDir& root) {
  for (const char* d : {"security", "korvel", "scratch", "pam.d", "nss", "run"}) makeDir(root / d);
  bench::WriteFile(root / "scratch/empty", "");
  bench::WriteFile(root / "security/pam_tovra.conf",
                   "# Settings of the pam_tovra module, read at every authentication.\n"
                   "PUBLIC_KEY = /etc/korvel/public.pem\n"
                   "TOKEN_STORE = /etc/korvel/tokens\n");
  bench::WriteFile(root / "korvel/public.pem", bench::RunKey().PublicPem());
  // A full keyring, which the runner moves into the keyring's default place for the passes
  // that measure it: made here, so that the runner loads nothing of OpenSSL's itself.
  makeDir(root / "korvel/keyring64");
  for (int i = 0; i < 64; ++i)
    bench::WriteFile(root / ("korvel/keyring64/key" + std::to_string(100 + i) + ".pem"),
                     testsupport::SigningKey().PublicPem());
  std::string tokens;
  for (int i = 0; i < kUsedTokens; ++i) {
    auto t = korvelctl::NewToken();
    if (!t) Die(t.error().message);
    tokens.append(*t).push_back('\n');
  }
  bench::WriteFile(root / "korvel/tokens", tokens);
  // The password is set by pam_set_items from PAM_AUTHTOK, as an earlier module that asked
  // for it would have done.
  const std::string setItems = std::string(KORVEL_PAM_WRAPPER_MODULES) + "/pam_set_items.so";
  bench::WriteFile(root / (std::string("pam.d/") + kTovraService),
                   "auth required " + setItems + "\nauth required " KORVEL_PAM_MODULE "\n");
  bench::WriteFile(root / (std::string("pam.d/") + kPermitService),
                   "auth required " + setItems + "\nauth required " KORVEL_PAM_PERMIT "\n");
  // The peer looks for its security keys as ours looks for sticks: the user has one registered
  // credential (random, as none is ever plugged in), so that it goes as far as listing devices.
  if (const char* u2f = ::getenv(kPeerU2fVariable); u2f && *u2f) {
    bench::WriteFile(root / "u2f_keys",
                     std::string(kUser) + ":" + randomBase64(64) + "," + randomBase64(65) + ",es256,+presence\n");
    bench::WriteFile(
        root / (std::string("pam.d/") + kU2fService),
        "auth required " + setItems + "\nauth required " + u2f + " authfile=" + (root / "u2f_keys") + " nouserok\n");
  }
  // libpam reads the fall-back service on every start and complains when it is missing.
  bench::WriteFile(root / "pam.d/other", "auth required " KORVEL_PAM_DENY "\naccount required " KORVEL_PAM_DENY "\n");
  // root owns the peer's key file, which the peer checks by looking its owner up.
  bench::WriteFile(root / "nss/passwd", "root:x:0:0:root:/root:/bin/false\n" + std::string(kUser) +
                                            ":x:4242:4242:bench:/nonexistent:/bin/false\n");
  bench::WriteFile(root / "nss/group", "root:x:0:\n" + std::string(kUser) + ":x:4242:\n");
}

UniqueFd makeLogger(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) Die("logger path too long: " + path);
  ::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Die("cannot make the logger socket " + path + ": " + ::strerror(errno));
  return fd;
}

// What the module said while the benchmarks ran.
struct Heard {
  std::map<int, long> recordsByPriority;
  std::map<std::string, long> moduleLines;
  std::string firstCritical;
};

// The module's own standard-output lines; every other line is the benchmark's and is passed on.
bool isModuleLine(std::string_view line) {
  return line == "No USB Device found" || line == "No auth.json file found" || line == "Auth Error" ||
         line == "Auth OK";
}

class Listener {
 public:
  Listener(int outFd, int loggerFd) : outFd_(outFd), loggerFd_(loggerFd) {}

  void UntilOutputCloses() {
    while (outFd_ >= 0) pollOnce(-1);
  }
  void Drain() {
    while (pollOnce(0)) {
    }
  }
  const Heard& heard() const { return heard_; }

 private:
  bool pollOnce(int timeoutMs) {
    std::array<pollfd, 2> fds{{{loggerFd_, POLLIN, 0}, {outFd_, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), outFd_ >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    if (fds[0].revents) takeRecord();
    if (outFd_ >= 0 && fds[1].revents) readOutput();
    return true;
  }

  void takeRecord() {
    std::array<char, 65536> buffer;
    const ssize_t n = ::recv(loggerFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    std::string_view record(buffer.data(), static_cast<std::size_t>(n));
    int priority = -1;
    if (record.starts_with('<')) priority = std::atoi(record.data() + 1);
    ++heard_.recordsByPriority[priority];
    if (priority == 34 && heard_.firstCritical.empty()) heard_.firstCritical = std::string(record);
  }

  void readOutput() {
    std::array<char, 4096> buffer;
    const ssize_t n = ::read(outFd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      ::close(outFd_);
      outFd_ = -1;
      if (!pending_.empty()) passOn(pending_);
      return;
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = pending_.find('\n')) != std::string::npos) {
      passOn(pending_.substr(0, lf));
      pending_.erase(0, lf + 1);
    }
  }

  void passOn(const std::string& line) {
    if (isModuleLine(line)) {
      ++heard_.moduleLines[line];
      return;
    }
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  int outFd_;
  int loggerFd_;
  std::string pending_;
  Heard heard_;
};

void writeSummary(const Heard& heard, int status) {
  const char* path = ::getenv(kSummaryVariable);
  if (!path || !*path) return;
  std::string json = "{\n  \"exit_status\": " + std::to_string(status) + ",\n  \"records_by_priority\": {";
  const char* sep = "";
  for (const auto& [priority, count] : heard.recordsByPriority) {
    json += std::string(sep) + "\"" + std::to_string(priority) + "\": " + std::to_string(count);
    sep = ", ";
  }
  json += "},\n  \"module_lines\": {";
  sep = "";
  for (const auto& [line, count] : heard.moduleLines) {
    json += std::string(sep) + "\"" + line + "\": " + std::to_string(count);
    sep = ", ";
  }
  json += "},\n  \"used_tokens_in_file\": " + std::to_string(kUsedTokens) + "\n}\n";
  bench::WriteFile(path, json);
}

int launch(char** argv) {
  bench::TempDir root("korvel-bench-pam");
  layOut(root);
  UniqueFd logger = makeLogger(root / "scratch/log");
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) Die("pipe2 failed");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const std::string preload = std::string(KORVEL_PAM_WRAPPER_LIB) + ":" + KORVEL_NSS_WRAPPER_LIB;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (root / "pam.d").c_str(), 1);
    ::setenv("NSS_WRAPPER_PASSWD", (root / "nss/passwd").c_str(), 1);
    ::setenv("NSS_WRAPPER_GROUP", (root / "nss/group").c_str(), 1);
    ::setenv("PAM_AUTHTOK", "correct horse battery staple", 1);
    ::setenv(kSandboxVariable, root.path().c_str(), 1);
    if (const char* libs = ::getenv(kPeerLibsVariable); libs && *libs) ::setenv("LD_LIBRARY_PATH", libs, 1);
    argv[0] = const_cast<char*>(KORVEL_BENCH_PAM_RUNNER);
    ::execv(KORVEL_BENCH_PAM_RUNNER, argv);
    ::_exit(127);
  }
  ::close(out[1]);
  Listener listener(out[0], logger.get());
  listener.UntilOutputCloses();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  listener.Drain();
  const Heard& heard = listener.heard();
  writeSummary(heard, status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: the benchmark run ended with wait status %d\n", status);
    return 1;
  }
  // A pass that stopped early (no key, no token file) also answers PAM_AUTH_ERR; only the
  // records tell it from a whole pass.
  if (!heard.firstCritical.empty()) {
    std::fprintf(stderr, "bench: the module did not get through its pass: %s\n", heard.firstCritical.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int /*argc*/, char** argv) { return launch(argv); }
