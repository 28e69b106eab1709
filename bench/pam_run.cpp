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
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

// The header declares C functions without a C linkage block of its own.
extern "C" {
#include <libpamtest.h>
}

#include "pam_paths.hpp"
#include "support/mounts.hpp"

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
      state.SkipWithError(("run_pamtest gave " + std::to_string(rc) + ", pam result " +
                           std::to_string(tests[0].op_rv)).c_str());
      break;
    }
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
