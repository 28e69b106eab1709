// SPDX-License-Identifier: Apache-2.0
// One PAM authentication with no stick plugged in, through libpamtest under pam_wrapper and
// nss_wrapper, against the same stack with pam_permit in the module's place. Started by the
// launcher (pam_bench.cpp) only.
//
// A transaction is what a login program pays: pam_start loads the modules, pam_end unloads
// them. The "loaded" pair repeats pam_authenticate on one kept handle, which leaves loading out
// and shows the pass itself.
#include <benchmark/benchmark.h>
#include <security/pam_appl.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>

#include <array>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

// The header declares C functions without a C linkage block of its own.
extern "C" {
#include <libpamtest.h>
}

#include "pam_paths.hpp"
#include "support/mounts.hpp"
#include "support/pass_service.hpp"

namespace {

using bench::pam::kPermitService;
using bench::pam::kPeerU2fVariable;
using bench::pam::kTovraService;
using bench::pam::kU2fService;
using bench::pam::kUser;

void runTransaction(benchmark::State& state, const char* service, int expected) {
  for (auto _ : state) {
    pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, expected)};
    const pamtest_err rc = run_pamtest(service, kUser, nullptr, tests, nullptr);
    if (rc != PAMTEST_ERR_OK) {
      state.SkipWithError(
          ("run_pamtest gave " + std::to_string(rc) + ", pam result " + std::to_string(tests[0].op_rv)).c_str());
      break;
    }
  }
}

// The one transaction of a fresh process, as su, sudo or login pay it: the module is loaded
// and its key parsed anew. Each iteration starts this runner again (kOneTransaction), which
// times its run_pamtest alone and writes the nanoseconds on its standard output; starting the
// process is left out. The figure comes back on descriptor kFigureFd, as standard output
// carries the module's lines to the launcher.
constexpr const char* kOneTransaction = "--one-transaction";
constexpr int kFigureFd = 3;

// The other shape the pass could take, a root helper started for every pass (fork and exec, as
// pam_unix starts unix_chkpwd): the service itself, started for this one transaction in a
// /run/tovra of the process's own, so that its start, its libraries and its pass are timed.
constexpr const char* kFreshHelper = "fresh-helper";

bool ownPassSocketDirectory() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/run/tovra", "tmpfs", 0, "mode=0755") == 0;
}

long long oneTransaction(const char* service, int expected, bool freshHelper) {
  if (freshHelper && !ownPassSocketDirectory()) return -1;
  pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, expected)};
  const auto start = std::chrono::steady_clock::now();
  std::optional<testsupport::PassService> helper;
  if (freshHelper) helper.emplace(KORVEL_PASS_SERVICE);
  const pamtest_err rc = run_pamtest(service, kUser, nullptr, tests, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  return rc == PAMTEST_ERR_OK ? std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() : -1;
}

void runFirstTransaction(benchmark::State& state, const char* service, int expected, bool freshHelper = false) {
  const std::string code = std::to_string(expected);
  for (auto _ : state) {
    std::array<int, 2> out{};
    if (::pipe2(out.data(), O_CLOEXEC) != 0) return state.SkipWithError("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], kFigureFd);
    char* const argv[] = {const_cast<char*>("/proc/self/exe"),
                          const_cast<char*>(kOneTransaction),
                          const_cast<char*>(service),
                          const_cast<char*>(code.c_str()),
                          const_cast<char*>(freshHelper ? kFreshHelper : "service"),
                          nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    const long long ns = said.empty() ? -1 : std::atoll(said.c_str());
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || ns <= 0)
      return state.SkipWithError("the fresh process's transaction failed");
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
}

void runLoaded(benchmark::State& state, const char* service, int expected) {
  pam_testcase tests[] = {pam_test(PAMTEST_AUTHENTICATE, expected), pam_test(PAMTEST_KEEPHANDLE, 0)};
  if (run_pamtest(service, kUser, nullptr, tests, nullptr) != PAMTEST_ERR_OK) {
    state.SkipWithError("the first transaction failed");
    return;
  }
  pam_handle_t* handle = tests[1].case_out.ph;
  for (auto _ : state) {
    const int rc = pam_authenticate(handle, 0);
    if (rc != expected) {
      state.SkipWithError(("pam_authenticate gave " + std::to_string(rc)).c_str());
      break;
    }
  }
  pam_end(handle, PAM_SUCCESS);
}

// The same pass on a machine whose keyring holds 64 keys, the most it takes: the launcher laid
// them out beside the keyring's default place, /etc/korvel/keys.d, which is absent otherwise.
class FullKeyring {
 public:
  FullKeyring() : in_(::rename(kLaidOut, kDefault) == 0) {}
  ~FullKeyring() {
    if (in_) ::rename(kDefault, kLaidOut);
  }
  bool in() const { return in_; }

 private:
  static constexpr const char* kLaidOut = "/etc/korvel/keyring64";
  static constexpr const char* kDefault = "/etc/korvel/keys.d";
  bool in_;
};

void withFullKeyring(benchmark::State& state, void (*run)(benchmark::State&, const char*, int)) {
  FullKeyring keyring;
  if (!keyring.in()) {
    state.SkipWithError("cannot move the 64 keys into /etc/korvel/keys.d");
    return;
  }
  run(state, kTovraService, PAM_AUTH_ERR);
}

void BM_PamTransaction_Tovra(benchmark::State& state) { runTransaction(state, kTovraService, PAM_AUTH_ERR); }
void BM_PamTransaction_Permit(benchmark::State& state) { runTransaction(state, kPermitService, PAM_SUCCESS); }
void BM_PamAuthenticateLoaded_Tovra(benchmark::State& state) { runLoaded(state, kTovraService, PAM_AUTH_ERR); }
void BM_PamAuthenticateLoaded_Permit(benchmark::State& state) { runLoaded(state, kPermitService, PAM_SUCCESS); }
void BM_PamTransaction_Tovra_Keyring64(benchmark::State& state) { withFullKeyring(state, runTransaction); }
void BM_PamAuthenticateLoaded_Tovra_Keyring64(benchmark::State& state) { withFullKeyring(state, runLoaded); }
// The peer with no key plugged in fails as ours does with no stick.
void BM_PamTransaction_U2f(benchmark::State& state) {
  if (!::getenv(kPeerU2fVariable)) return state.SkipWithError("pam_u2f not unpacked");
  runTransaction(state, kU2fService, PAM_AUTH_ERR);
}
void BM_PamAuthenticateLoaded_U2f(benchmark::State& state) {
  if (!::getenv(kPeerU2fVariable)) return state.SkipWithError("pam_u2f not unpacked");
  runLoaded(state, kU2fService, PAM_AUTH_ERR);
}
void BM_PamFirstTransaction_Tovra(benchmark::State& state) { runFirstTransaction(state, kTovraService, PAM_AUTH_ERR); }
void BM_PamFirstTransaction_Tovra_FreshHelper(benchmark::State& state) {
  runFirstTransaction(state, kTovraService, PAM_AUTH_ERR, true);
}
void BM_PamFirstTransaction_U2f(benchmark::State& state) {
  if (!::getenv(kPeerU2fVariable)) return state.SkipWithError("pam_u2f not unpacked");
  runFirstTransaction(state, kU2fService, PAM_AUTH_ERR);
}
BENCHMARK(BM_PamFirstTransaction_Tovra)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamFirstTransaction_Tovra_FreshHelper)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamFirstTransaction_U2f)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamTransaction_Tovra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamTransaction_U2f)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamTransaction_Permit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamAuthenticateLoaded_Tovra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamAuthenticateLoaded_U2f)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamAuthenticateLoaded_Permit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamTransaction_Tovra_Keyring64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PamAuthenticateLoaded_Tovra_Keyring64)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Started by runFirstTransaction, inside the namespace it inherits.
  if (argc == 5 && std::string_view(argv[1]) == kOneTransaction) {
    const long long ns = oneTransaction(argv[2], std::atoi(argv[3]), std::string_view(argv[4]) == kFreshHelper);
    const std::string figure = std::to_string(ns) + "\n";
    if (::write(kFigureFd, figure.data(), figure.size()) != static_cast<ssize_t>(figure.size())) return 1;
    return ns < 0 ? 1 : 0;
  }
  const char* root = ::getenv(bench::pam::kSandboxVariable);
  if (!root) {
    std::fputs("bench: start korvel_bench_pam, which prepares the sandbox and runs this\n", stderr);
    return 2;
  }
  const std::string dir(root);
  std::vector<testsupport::Bind> binds = {
      {dir + "/security", "/etc/security", true},
      {dir + "/korvel", "/etc/korvel", true},
      {dir + "/scratch/log", "/dev/log", false},
      {dir + "/run", "/run/tovra"},
  };
  // A logger the host may run at the module's other paths must not take our records.
  for (const char* other : {"/var/run/syslog", "/var/run/log"}) {
    struct stat st {};
    if (::stat(other, &st) == 0 && !S_ISDIR(st.st_mode)) binds.push_back({dir + "/scratch/empty", other, false});
  }
  // A benchmark that runs against the host's real files must not report.
  if (const std::string error = testsupport::EnterPrivateMounts(binds, dir + "/scratch"); !error.empty()) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 2;
  }
  // The module reaches the pass there, as on an installed machine; its cost per pass is the
  // loaded pair's figure.
  const testsupport::PassService service(KORVEL_PASS_SERVICE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
