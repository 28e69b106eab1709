// SPDX-License-Identifier: Apache-2.0
#include "korvel/command_runner.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/cgroup.hpp"
#include "korvel/log_file.hpp"
#include "korvel/log_line.hpp"
#include "korvel/process_path.hpp"
#include "korvel/process_spawn.hpp"
#include "commons/config/settings.hpp"
#include "commons/util/file.hpp"

namespace korvel {

namespace {

struct Program {
  std::string path;
  std::vector<std::string> argv;
};

// The program to start, or why it cannot be. The failure is only reported as the result of
// the run, once the log file exists: a command that cannot start still leaves both logs.
commons::Result<Program> prepareProgram(const commons::OrvanCommandPayload& payload) {
  if (payload.Command.empty()) return commons::Fail("exec: no command");
  Program program{payload.Command, {payload.Command}};
  if (payload.Command.find('/') == std::string::npos) {
    auto found = lookPath(payload.Command);
    if (!found) return std::unexpected(found.error());
    program.path = std::move(*found);
  }
  program.argv.insert(program.argv.end(), payload.Args.begin(), payload.Args.end());
  return program;
}

std::string temporaryDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A present but empty LOG_DIR is a deliberate choice of the temporary directory.
std::string chooseLogDir(const commons::Config& props) {
  auto [dir, present] = props.Lookup(commons::kLogDir.key);
  if (!present) {
    Log("Log Dir not set, use default instead");
    return std::string(commons::kLogDir.fallback);
  }
  return dir.empty() ? temporaryDir() : dir;
}

// What the copy holds on the stick; its digest is of nothing when it cannot be read back.
LogCopy describeCopy(const LogFile& copy) {
  auto digest = commons::Sha256HexOfFile(copy.fd.get(), copy.path);
  return {copy.path.substr(copy.path.rfind('/') + 1), copy.number, digest ? *digest : commons::FileDigest{}};
}

// With a delegated cgroup, the command runs in a cgroup of its own, and whatever of it is left
// when it ends (a process started with setsid, a double fork, holding the stick) is ended
// with the cgroup, before its log is copied and the stick unmounted.
commons::Status run(const State& state, const commons::Result<Program>& program, const LogFile& log) {
  if (!program) return std::unexpected(program.error());
  const int stopFd = state.stop ? state.stop->Fd() : -1;
  if (state.commandCgroups.empty()) return runProcess(program->path, program->argv, log.fd.get(), stopFd);
  auto cgroup = CommandCgroup::Make(state.commandCgroups);
  if (!cgroup) {
    // The command is admitted (its jti recorded): it runs, as it would without cgroups.
    Log("Error when making the command's cgroup : %s", cgroup.error());
    return runProcess(program->path, program->argv, log.fd.get(), stopFd);
  }
  commons::Status ran = runProcess(program->path, program->argv, log.fd.get(), stopFd, cgroup->Fd());
  if (auto ended = cgroup->End(); !ended) Log("Error when ending the command's cgroup : %s", ended.error());
  return ran;
}

}  // namespace

commons::Status runCommand(const State& state, const commons::OrvanCommandPayload& payload, std::string_view usbDir,
                           std::optional<LogCopy>* copy) {
  auto program = prepareProgram(payload);
  auto log = createLogFile(chooseLogDir(state.props));
  if (!log) return std::unexpected(log.error());

  commons::Status ran = run(state, program, *log);
  // What the log held when the command ended: processes it left behind may write on, and a
  // copy that followed them could never end.
  auto endSize = contentSize(*log);
  syncWithDirectory(*log);

  // Declared after the log, so it is closed first.
  auto stickCopy = createLogFile(usbDir);
  if (!stickCopy) return std::unexpected(stickCopy.error());
  commons::Status copied = endSize ? copyLogContent(*log, *endSize, *stickCopy) : std::unexpected(endSize.error());
  syncWithDirectory(*stickCopy);
  if (copy) *copy = describeCopy(*stickCopy);
  return ran ? copied : ran;
}

}  // namespace korvel
