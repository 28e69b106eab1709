// SPDX-License-Identifier: Apache-2.0
#pragma once
// korvelctl's command line in two tables: every option once (its value, where the parser puts
// it, its line of help), and every command once (its usage paragraph and the options it takes).
// The parser, --help, each command's --help and the shell completion all read these tables,
// so that a new option is one row and none of them can drift from the others.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

// A value the parser reads as a T (a number, a time) into its member; what read refuses, the
// command says when it comes to that member (given.hpp).
template <typename T>
struct ReadInto {
  Given<T> Args::*member;
  commons::Result<T> (*read)(std::string_view option, std::string_view text);
};

// Where the parser puts an option: a flag sets its bool; a value goes into its member as the
// member's type has it, a repeatable one after those given before it.
using Binding =
    std::variant<bool Args::*, std::optional<std::string> Args::*, std::optional<std::filesystem::path> Args::*,
                 std::vector<std::string> Args::*, std::vector<std::filesystem::path> Args::*, ReadInto<std::uint32_t>,
                 ReadInto<std::int64_t>, ReadInto<When>>;

struct OptionRow {
  std::string_view name;            // "--private-key"
  std::string_view value;           // what it takes as --help shows it ("FILE"); empty for a flag
  std::string_view help;            // one line
  Binding into;                     // where the parser puts it
  bool mayBeEmpty = true;           // false: an empty value names nothing and is a usage error
  std::string_view elsewhere = "";  // the refusal when a command that does not take it is given it
};

// Whether the option is a flag, which takes no value.
bool IsFlag(const OptionRow& row);

struct CommandRow {
  std::string_view name;
  std::string_view usage;    // its paragraph of --help, each line indented by two
  std::string_view options;  // the options it takes, separated by blanks
};

std::span<const OptionRow> Options();
std::span<const CommandRow> Commands();

const OptionRow* FindOption(std::string_view name);
const CommandRow* FindCommand(std::string_view name);

// The names in row.options, in order.
std::vector<std::string_view> OptionNames(const CommandRow& row);

// korvelctl --help, and korvelctl COMMAND --help (the paragraph, then one line per option).
std::string GeneralUsage();
std::string CommandUsage(const CommandRow& row);

// What the command line asks for: a command with its arguments, its help, or the version.
struct Parsed {
  enum class Kind { Run, Help, CommandHelp, Version } kind = Kind::Run;
  const CommandRow* command = nullptr;
  Args args;
};

// argv as main has it. Error: the usage error's message ("unknown option --x", ...).
commons::Result<Parsed> ParseCommandLine(int argc, char** argv);

}  // namespace korvelctl
