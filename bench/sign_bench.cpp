// SPDX-License-Identifier: Apache-2.0
// One envelope signature as korvelctl makes it (sign, then check with the public key): with the
// key in a PEM file, and with the key in a SoftHSM2 token reached through p11-kit. The token
// lives in a directory of this run (SOFTHSM2_CONF); the session is opened once, as
// korvelctl opens it once per envelope.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "key_source.hpp"
#include "pkcs11_key.hpp"
#include "signer.hpp"
#include "support.hpp"

namespace {

using bench::Die;

constexpr const char* kPayload = R"({"command":"/usr/bin/uptime","args":["-p"]})";

bench::TempDir& workDir() {
  static bench::TempDir dir("korvel-bench-sign");
  return dir;
}

void signLoop(benchmark::State& state, korvelctl::KeySource& key) {
  for (auto _ : state) {
    auto sig = korvelctl::SignChecked(key, kPayload);
    if (!sig) {
      state.SkipWithError(sig.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(sig->data());
  }
}

void BM_Sign_FileKey(benchmark::State& state) {
  static const std::string path = [] {
    auto pem = commons::PrivateKeyPem(bench::RunKey().get());
    if (!pem) Die(pem.error().message);
    bench::WriteFile(workDir() / "korvel-private.pem", *pem, 0600);
    return workDir() / "korvel-private.pem";
  }();
  auto key = korvelctl::LoadFileKey(path);
  if (!key) Die(key.error().message);
  signLoop(state, **key);
}
BENCHMARK(BM_Sign_FileKey)->Unit(benchmark::kMicrosecond);

// The PIN reaches korvelctl's reader as the one line of standard input it expects.
void feedPin() {
  int fds[2];
  if (::pipe(fds) != 0 || ::write(fds[1], "4321\n", 5) != 5 || ::dup2(fds[0], STDIN_FILENO) < 0)
    Die("cannot feed the PIN");
  ::close(fds[0]);
  ::close(fds[1]);
}

std::unique_ptr<korvelctl::KeySource> tokenKey(std::string& why) {
  if (!std::filesystem::exists(SOFTHSM2_MODULE)) {
    why = "SoftHSM2 is not installed";
    return nullptr;
  }
  const std::string tokens = workDir() / "tokens", conf = workDir() / "softhsm2.conf";
  std::filesystem::create_directories(tokens);
  bench::WriteFile(conf, "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  const std::string init = "softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 4321 >/dev/null";
  if (std::system(init.c_str()) != 0) {
    why = "softhsm2-util could not make the token";
    return nullptr;
  }
  const std::string uri = std::string("pkcs11:token=bench;object=korvel?module-path=") + SOFTHSM2_MODULE;
  feedPin();
  auto made =
      korvelctl::GenerateTokenKey(uri, korvelctl::PinFrom::Stdin, [](const std::string&) { return commons::Status{}; });
  if (!made) Die(made.error().message);
  feedPin();
  auto key = korvelctl::OpenTokenKey(uri, korvelctl::PinFrom::Stdin);
  if (!key) Die(key.error().message);
  return std::move(*key);
}

void BM_Sign_SoftHsm2(benchmark::State& state) {
  static std::string why;
  static std::unique_ptr<korvelctl::KeySource> key = tokenKey(why);
  if (!key) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  signLoop(state, *key);
}
BENCHMARK(BM_Sign_SoftHsm2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
