// The command tree: commands with nested subcommands, their options, help
// and usage text, and the run of one command line (find the command, parse
// its options, run the start-up hooks, check arguments, call the handler).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmdline/flags.h"

namespace fl::cmdline {

class CommandContext;

// A command's action.
using Handler = std::function<Status(CommandContext&)>;
// A positional-argument rule; an error stops the command before its handler.
using ArgsRule = std::function<Status(const Command&, const std::vector<std::string>&)>;

struct Command {
  std::string use;         // usage word; its first word is the name
  std::string short_text;  // one line, shown in command lists
  std::string long_text;   // top of the help; Short is shown when empty
  std::vector<std::string> aliases;
  std::vector<FlagSpec> flags;             // local options
  std::vector<FlagSpec> persistent_flags;  // options inherited by subcommands
  Handler run;                             // empty: the command only prints its help
  ArgsRule args;                           // empty: any arguments
  // Groups of option names of which at most one may be given on a command
  // line; checked after parsing, before the start-up hooks.
  std::vector<std::vector<std::string>> exclusive_flags;
  bool hidden = false;                     // not listed, not suggested
  bool disable_flag_parsing = false;       // every word is a positional argument
  bool disable_flags_in_use_line = false;  // no " [flags]" in the use line
  bool is_help_command = false;            // listed although not "available"
  bool no_file_completion = false;         // shells offer no file names for its arguments

  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;  // in registration order

  // Attaches a subcommand and returns it.
  Command& Add(std::unique_ptr<Command> child);

  std::string Name() const;
  std::string CommandPath() const;
  const Command& Root() const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Listed in help and offered as a suggestion.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // Subcommands sorted by name.
  std::vector<const Command*> SortedChildren() const;
  // The child called `name` (or with that alias), or null.
  Command* FindChild(std::string_view name) const;

  // Own options plus those inherited from ancestors; a command's own option
  // shadows an inherited one of the same name.
  FlagSet BuildFlagSet() const;
  // Use line: the path plus the rest of Use, plus " [flags]".
  std::string UseLine() const;
  // The usage text, ending with a line feed.
  std::string UsageString() const;
  // Long (or Short) text, a blank line, then the usage text.
  std::string HelpString() const;
};

// Exactly `n` positional arguments: "accepts %d arg(s), received %d".
ArgsRule ExactArgs(int n);
// None: "unknown command %q for %q".
ArgsRule NoArgs();
// At least `n`: "requires at least %d arg(s), only received %d".
ArgsRule MinimumArgs(int n);

// What a handler works with.
class CommandContext {
 public:
  CommandContext(const Command& command, const FlagSet& flags, std::vector<std::string> args,
                 std::ostream& out, std::ostream& err);

  const Command& command() const { return command_; }
  const std::vector<std::string>& args() const { return args_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  // Typed option values by name; an error when the command has no such
  // option or it has another type.
  Result<std::string> GetString(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringList(std::string_view name) const;
  // Whether the option was given on the command line.
  bool Changed(std::string_view name) const;
  // The option as parsed, or null.
  const FlagState* Lookup(std::string_view name) const { return flags_.Lookup(name); }

  // The command's help text (what --help prints).
  std::string Help() const { return command_.HelpString(); }

 private:
  template <typename T>
  Result<T> Get(std::string_view name, FlagType type) const;

  const Command& command_;
  const FlagSet& flags_;
  std::vector<std::string> args_;
  std::ostream& out_;
  std::ostream& err_;
};

// Runs before the argument check and the handler of every command that runs.
using InitHook = std::function<void(CommandContext&)>;

struct ExecuteOptions {
  std::vector<InitHook> initializers;
};

// The outcome of locating a command for a command line.
struct FoundCommand {
  const Command* command = nullptr;
  std::vector<std::string> words;  // the words left for the command (options and arguments)
  Status status;                   // an unknown command word at the root
};

// Locates the command named by the leading non-option words.
FoundCommand Find(const Command& root, const std::vector<std::string>& args);

// Runs one command line against the tree; returns the exit status. Help
// and results go to `out`, error reports to `err`.
int Execute(const Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, const ExecuteOptions& options);

// Edit distance between two texts, compared without letter case.
int EditDistanceIgnoreCase(std::string_view a, std::string_view b);

}  // namespace fl::cmdline
