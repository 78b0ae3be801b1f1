// Typed command options and the parser of option words: long and one-letter
// forms, "=" values, attached values (-p3000), "--" ending the options.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace fl::cmdline {

struct Command;

enum class FlagType { kString, kInt, kBool, kDuration, kStringList };

// An option as a command declares it.
struct FlagSpec {
  std::string name;    // long name, without "--"
  char shorthand = 0;  // one-letter alias; 0: none
  FlagType type = FlagType::kString;
  std::string usage;          // help text
  std::string default_value;  // default as it would be typed; empty: the type's zero
  // The value taken when the option is given without one ("--inspect"
  // alone); a value must then be attached with "=". Empty: a value is needed.
  std::string no_value;
};

using FlagValue =
    std::variant<std::string, int64_t, bool, std::chrono::nanoseconds, std::vector<std::string>>;

// One option of the running command, with its parsed value.
struct FlagState {
  FlagSpec def;
  const Command* owner = nullptr;  // the command that declared it
  bool persistent = false;         // declared as inherited by subcommands
  FlagValue value;
  std::string default_text;  // the default in printed form ("0", "false", "0s", "[]", text)
  bool changed = false;      // given on the command line
};

// The word shown after the option name in usage lines ("" for booleans).
std::string_view TypeWord(FlagType type);

// The type's name in accessor errors ("stringSlice" for a list).
std::string_view TypeName(FlagType type);

// The error of a value that an option refuses: invalid argument "<text>"
// for "<flag>" flag: <why>, with `why` attached. `flag` as users see it:
// "--name", or "-p, --port" for an option with a one-letter alias.
Error InvalidArgument(std::string_view text, std::string_view flag, Error why);

// The options visible to one command: its own, then inherited ones whose
// names it does not declare itself.
class FlagSet {
 public:
  // Adds an option; ignored when one of that name exists already. Returns
  // an error when the default does not parse (a programming mistake).
  Status Add(const FlagSpec& def, const Command* owner, bool persistent);

  FlagState* Lookup(std::string_view name);
  const FlagState* Lookup(std::string_view name) const;
  const FlagState* LookupShort(char c) const;

  // Parses option words; the others become positional arguments, in order.
  Status Parse(const std::vector<std::string>& words);
  // Sets an option from its text, with the "invalid argument" wording.
  Status Set(FlagState& flag, std::string_view text);

  const std::vector<std::string>& args() const { return args_; }
  // All options, sorted by name.
  const std::map<std::string, FlagState, std::less<>>& all() const { return flags_; }

  // Usage lines, aligned: "  -p, --port int   help" / "      --host string   help".
  static std::string Usages(const std::vector<const FlagState*>& flags);

 private:
  Status ParseLong(std::string_view word, const std::vector<std::string>& words, size_t& i);
  Status ParseShort(std::string_view word, const std::vector<std::string>& words, size_t& i);

  std::map<std::string, FlagState, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace fl::cmdline
