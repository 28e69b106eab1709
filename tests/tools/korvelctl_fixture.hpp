// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs the built korvelctl as a user would, in a fresh directory, and reads what it wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/signature.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/file.hpp"
#include "support/test_support.hpp"

namespace testsupport {

namespace fs = std::filesystem;

// Runs shell command lines for the tests and captures their exit status and both output streams.
// Each line goes through run, which feeds standard input from a file and reads the streams back
// once the command has ended; ctl only puts the tool's quoted path in front. publicKey and
// envelope then parse what a command left in the same directory.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class KorvelctlTest : public ::testing::Test {
 protected:
  // Runs a shell command line in the test's directory, as a user would.
  Outcome run(const std::string& line, const std::string& input = "") {
    fs::path in = dir_ / ".stdin", out = dir_ / ".stdout", err = dir_ / ".stderr";
    WriteFile(in, input);
    std::string cmd = "cd '" + dir_.string() + "' && " + line + " <'" + in.string() + "' >'" + out.string() + "' 2>'" +
                      err.string() + "'";
    int raw = std::system(cmd.c_str());
    // A shell that did not exit normally gives -1, which equals no real exit status.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
  }

  Outcome ctl(const std::string& args, const std::string& input = "") {
    return run(std::string("'") + KORVELCTL + "' " + args, input);
  }

  std::shared_ptr<const commons::PublicKey> publicKey(const std::string& name = "public.pem") {
    auto key = commons::ParsePublicKeyPem(ReadFile(dir_ / name));
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message);
    // A failed parse marks the test failed and gives null; the caller goes on running.
    return key ? *key : nullptr;
  }

  commons::OrvanJson envelope(const std::string& name) {
    auto file = commons::OpenRead((dir_ / name).string());
    EXPECT_TRUE(file.has_value());
    auto env = commons::LoadJson(std::move(*file));
    EXPECT_FALSE(env.error) << env.error->message;
    return env.value.value_or(commons::OrvanJson{});
  }

  // The names in the test's directory but those of run's own standard streams.
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (!e.path().filename().string().starts_with(".std")) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir tmp_{"korvelctl-test"};
  // Reads tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

}  // namespace testsupport
