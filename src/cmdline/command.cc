/*
 * Runs a tree of commands. Find walks the leading non-option words down through the children, and
 * each step skips option values using that command's option set. Execute then builds the chosen
 * command's options, parses them, answers --help, checks exclusive groups, runs the hooks, the
 * argument rule and the handler. Any failure is printed on err, followed by the usage text. Help
 * and usage text are built from the same BuildFlagSet result, and error messages pass through
 * AppendSafe before reaching the terminal.
 */
#include "cmdline/command.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "base/safe_text.h"
#include "base/text.h"

namespace fl::cmdline {
namespace {

// The minimum width of command names in command lists.
constexpr size_t kMinNamePadding = 11;

// FlagSet::Usages output is trimmed, so each usage section is followed by exactly one blank line.
std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Whether an option word takes no separate value word ("--flag" of a
// boolean); unknown options are assumed to take one.
bool LongTakesNoValue(std::string_view name, const FlagSet& flags) {
  const FlagState* f = flags.Lookup(name);
  return f != nullptr && f->def.type == FlagType::kBool;
}

bool ShortTakesNoValue(char c, const FlagSet& flags) {
  const FlagState* f = flags.LookupShort(c);
  return f != nullptr && f->def.type == FlagType::kBool;
}

// Whether `word` is an option that consumes the next word as its value.
bool ConsumesNext(std::string_view word, const FlagSet& flags) {
  // "--path=x" or "-p=x" already carries its value, so the next word is left alone.
  if (word.find('=') != std::string_view::npos) return false;
  if (word.starts_with("--")) return !LongTakesNoValue(word.substr(2), flags);
  // Only a two-character short word such as "-p" can take the next word. "-pvalue" or "-ab" never
  // does.
  return word.size() == 2 && word[0] == '-' && !ShortTakesNoValue(word[1], flags);
}

// The words that are not options or option values, up to "--".
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> commands;
  const FlagSet flags = c.BuildFlagSet();
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    // Words after "--" are never taken as command names.
    if (s == "--") break;
    if (s.starts_with("-") && ConsumesNext(s, flags)) {
      // "--flag value": skip the value; a lone last value ends the scan.
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    // Option words that take no separate value, such as booleans and "--a=b", are dropped, and so
    // are empty words.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// `args` without the first non-option occurrence of `x`.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, const Command& c,
                                        const std::string& x) {
  const FlagSet flags = c.BuildFlagSet();
  // Uses the same skipping rules as StripFlags, so the word removed is the one Find matched and
  // not an option's value.
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (s.starts_with("-") && ConsumesNext(s, flags)) {
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      // Keeps every other word in its original order, so options before and after the command name
      // survive.
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  // When x is not found, the words come back unchanged.
  return args;
}

std::string Suggestions(const Command& c, std::string_view typed) {
  std::string out;
  for (const auto& child : c.children) {
    if (!child->IsAvailable()) continue;
    const std::string name = child->Name();
    // A child is suggested when it is within two edits of the typed word, or when its name starts
    // with that word, with case ignored in both tests. For example, "versoin" is within two edits
    // of "version", and "LIS" is a prefix of "listen".
    if (EditDistanceIgnoreCase(typed, name) <= 2 ||
        AsciiLower(name).starts_with(AsciiLower(typed))) {
      out += "\t" + name + "\n";
    }
  }
  // The result is empty when nothing matches, so the error then ends at the quoted command path.
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// "Error: " and the message as a line. Messages carry outside text (a
// typed word, a server's answer, a path), which must not drive the terminal.
void WriteErrorLine(const Error& error, std::ostream& err) {
  std::string line = "Error: ";
  // As the tests show, control bytes come out as \xNN escapes, while tabs, line feeds and UTF-8
  // text are kept.
  AppendSafe(line, error.message(), true);
  line += '\n';
  err << line;
}

// An error when options of one exclusive group were given together: the
// group as declared, then the given ones sorted by name.
Status CheckExclusiveFlags(const Command& cmd, const FlagSet& flags) {
  // Only the first group with two or more given options is reported.
  for (const std::vector<std::string>& group : cmd.exclusive_flags) {
    std::vector<std::string> given;
    for (const std::string& name : group) {
      const FlagState* f = flags.Lookup(name);
      // "Changed" means typed on the command line, so defaults never count. "--a=" with an empty
      // value and "--b=false" do count.
      if (f != nullptr && f->changed) given.push_back(name);
    }
    if (given.size() < 2) continue;
    // The given names are sorted so the message does not depend on typing order. For the declared
    // group [c b a], typing --c, --b and --a reports "[a b c]".
    std::sort(given.begin(), given.end());
    auto join = [](const std::vector<std::string>& names) {
      std::string out;
      for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
      return "[" + out + "]";
    };
    return Error("if any flags in the group " + join(group) +
                 " are set none of the others can be; " + join(given) + " were all set");
  }
  return Status::Ok();
}

void ReportError(const Command& cmd, const Error& error, std::ostream& err) {
  WriteErrorLine(error, err);
  // The usage text ends with its own line feed, so this adds a blank line after it.
  err << cmd.UsageString() << "\n";
}

}  // namespace

Command& Command::Add(std::unique_ptr<Command> child) {
  // The parent must be set for CommandPath, UseLine and inherited options to work on the child.
  child->parent = this;
  children.push_back(std::move(child));
  // The reference stays valid as more children are added, because each child lives behind its own
  // unique_ptr.
  return *children.back();
}

std::string Command::Name() const {
  // With no space, npos takes the whole word. For example, "run [flags]" gives "run" and "run"
  // gives "run".
  const size_t sp = use.find(' ');
  return use.substr(0, sp);
}

std::string Command::CommandPath() const {
  // For example, a root "prog" with child "run" gives "prog run".
  return parent == nullptr ? Name() : parent->CommandPath() + " " + Name();
}

const Command& Command::Root() const {
  return parent == nullptr ? *this : parent->Root();
}

bool Command::IsAvailable() const {
  // Hidden and help commands are never available. A command with no handler is listed only when
  // some descendant is, so a group whose children are all hidden disappears.
  if (hidden || is_help_command) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children.begin(), children.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

std::vector<const Command*> Command::SortedChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children) out.push_back(c.get());
  // A stable sort keeps registration order among children with equal names.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children) {
    // Each child's name is checked before its aliases. The first child in registration order that
    // matches wins.
    if (c->Name() == name) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

FlagSet Command::BuildFlagSet() const {
  FlagSet set;
  // Declarations are fixed at build time and their defaults are checked by
  // the tests, so a failing default is not expected here.
  for (const FlagSpec& f : flags) (void)set.Add(f, this, false);
  // Options are added in this order: own, own persistent, help, then each ancestor's persistent
  // options from the nearest parent upward.
  for (const FlagSpec& f : persistent_flags) (void)set.Add(f, this, true);
  (void)set.Add(FlagSpec{"help", 'h', FlagType::kBool, "help for " + Name(), ""}, this, false);
  for (const Command* p = parent; p != nullptr; p = p->parent) {
    for (const FlagSpec& f : p->persistent_flags) (void)set.Add(f, p, true);
  }
  return set;
}

std::string Command::UseLine() const {
  // The root shows its use text as is. A child is prefixed with its parent's path, as in "prog run
  // [flags]".
  std::string line = parent == nullptr ? use : parent->CommandPath() + " " + use;
  // " [flags]" is not added a second time when the use text already contains it.
  if (!disable_flags_in_use_line && line.find("[flags]") == std::string::npos) {
    line += " [flags]";  // every command has at least its help option
  }
  return line;
}

std::string Command::UsageString() const {
  const FlagSet set = BuildFlagSet();
  std::vector<const FlagState*> local, inherited;
  // Options owned by this command, including help and its own persistent options, go under
  // "Flags". Options from ancestors go under "Global Flags".
  for (const auto& [name, f] : set.all()) (f.owner == this ? local : inherited).push_back(&f);
  const bool subcommands = HasAvailableSubCommands();

  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (subcommands) out += "\n  " + CommandPath() + " [command]";
  if (subcommands) {
    // The name column is at least 11 wide and grows to the longest non-hidden child name, so the
    // short texts line up.
    size_t padding = kMinNamePadding;
    for (const auto& c : children) {
      if (!c->hidden) padding = std::max(padding, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const Command* c : SortedChildren()) {
      // The help command is listed even though IsAvailable is false for it.
      if (!c->IsAvailable() && !c->is_help_command) continue;
      std::string name = c->Name();
      name.resize(padding, ' ');
      out += "\n  " + name + " " + c->short_text;
    }
  }
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagSet::Usages(local));
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagSet::Usages(inherited));
  if (subcommands) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  // The long text is preferred. It is trimmed so exactly one blank line comes before the usage
  // text.
  std::string top = TrimRight(long_text.empty() ? short_text : long_text);
  std::string out;
  if (!top.empty()) out = top + "\n\n";
  // A command with no handler and no children prints only its text.
  if (Runnable() || !children.empty()) out += UsageString();
  return out;
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return Error("accepts " + std::to_string(n) + " arg(s), received " +
                   std::to_string(args.size()));
    }
    return Status::Ok();
  };
}

ArgsRule NoArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) {
      // The first extra word is reported as an unknown command, quoted with the command's path.
      return Error("unknown command " + Quote(args[0]) + " for " + Quote(c.CommandPath()));
    }
    return Status::Ok();
  };
}

ArgsRule MinimumArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) < n) {
      return Error("requires at least " + std::to_string(n) + " arg(s), only received " +
                   std::to_string(args.size()));
    }
    return Status::Ok();
  };
}

CommandContext::CommandContext(const Command& command, const FlagSet& flags,
                               std::vector<std::string> args, std::ostream& out, std::ostream& err)
    : command_(command), flags_(flags), args_(std::move(args)), out_(out), err_(err) {}

template <typename T>
Result<T> CommandContext::Get(std::string_view name, FlagType type) const {
  const FlagState* f = flags_.Lookup(name);
  if (f == nullptr) return Error("flag accessed but not defined: " + std::string(name));
  if (f->def.type != type) {
    return Error("trying to get " + std::string(TypeName(type)) + " value of flag of type " +
                 std::string(TypeName(f->def.type)));
  }
  // The type check above guarantees that the FlagType each getter passes is the one whose stored
  // alternative is T.
  return std::get<T>(f->value);
}

Result<std::string> CommandContext::GetString(std::string_view name) const {
  return Get<std::string>(name, FlagType::kString);
}
Result<int64_t> CommandContext::GetInt(std::string_view name) const {
  return Get<int64_t>(name, FlagType::kInt);
}
Result<bool> CommandContext::GetBool(std::string_view name) const {
  return Get<bool>(name, FlagType::kBool);
}
Result<std::chrono::nanoseconds> CommandContext::GetDuration(std::string_view name) const {
  return Get<std::chrono::nanoseconds>(name, FlagType::kDuration);
}
Result<std::vector<std::string>> CommandContext::GetStringList(std::string_view name) const {
  return Get<std::vector<std::string>>(name, FlagType::kStringList);
}
bool CommandContext::Changed(std::string_view name) const {
  const FlagState* f = flags_.Lookup(name);
  // An unknown name reads as not given here, instead of producing an error.
  return f != nullptr && f->changed;
}

FoundCommand Find(const Command& root, const std::vector<std::string>& args) {
  const Command* c = &root;
  std::vector<std::string> words = args;
  // For example, from the root, {"run", "--path", "x"} gives the plain word "run", so the search
  // descends with {"--path", "x"}. In "run", --path takes "x", no plain word remains, and the loop
  // stops.
  while (true) {
    const std::vector<std::string> plain = StripFlags(words, *c);
    if (plain.empty()) break;
    const Command* next = c->FindChild(plain[0]);
    if (next == nullptr) break;
    words = ArgsMinusFirst(words, *c, plain[0]);
    c = next;
  }
  FoundCommand found{c, words, Status::Ok()};
  // Without an argument rule, a word at the root that names no command is
  // an unknown command; subcommands take extra words as arguments.
  if (!c->args && !c->children.empty() && c->parent == nullptr) {
    const std::vector<std::string> plain = StripFlags(words, *c);
    if (!plain.empty()) {
      found.status = Error("unknown command " + Quote(plain[0]) + " for " +
                           Quote(c->CommandPath()) + Suggestions(*c, plain[0]));
    }
  }
  return found;
}

int Execute(const Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, const ExecuteOptions& options) {
  FoundCommand found = Find(root, args);
  const Command& cmd = *found.command;
  if (!found.status) {
    WriteErrorLine(found.status.error(), err);
    // An unknown command gets a pointer to --help instead of the full usage text.
    err << "Run '" << cmd.CommandPath() << " --help' for usage.\n";
    return 1;
  }

  FlagSet flags = cmd.BuildFlagSet();
  std::vector<std::string> positional;
  if (cmd.disable_flag_parsing) {
    // With parsing turned off, every word, --help included, goes to the handler as a positional
    // argument.
    positional = found.words;
  } else {
    if (Status st = flags.Parse(found.words); !st) {
      ReportError(cmd, st.error(), err);
      return 1;
    }
    positional = flags.args();
    const FlagState* help = flags.Lookup("help");
    // --help is handled before the runnable and exclusive-group checks. So "run --a x --b --help"
    // prints help and exits with 0.
    if (help != nullptr && std::get<bool>(help->value)) {
      out << cmd.HelpString();
      return 0;
    }
  }
  if (!cmd.Runnable()) {
    // A command without a handler prints its help and exits with 0, whatever words follow.
    out << cmd.HelpString();
    return 0;
  }

  // The order is exclusive groups, then hooks, then the argument rule, then the handler. An option
  // error therefore stops everything before any hook runs.
  if (Status st = CheckExclusiveFlags(cmd, flags); !st) {
    ReportError(cmd, st.error(), err);
    return 1;
  }

  CommandContext ctx(cmd, flags, positional, out, err);
  // The hooks run even when the argument rule is about to fail.
  for (const InitHook& hook : options.initializers) hook(ctx);
  if (cmd.args) {
    if (Status st = cmd.args(cmd, positional); !st) {
      ReportError(cmd, st.error(), err);
      return 1;
    }
  }
  if (Status st = cmd.run(ctx); !st) {
    ReportError(cmd, st.error(), err);
    return 1;
  }
  return 0;
}

int EditDistanceIgnoreCase(std::string_view a, std::string_view b) {
  const std::string s = AsciiLower(a), t = AsciiLower(b);
  // This is Levenshtein distance kept in two rows of |t|+1 cells. prev holds row i-1, and its
  // first row is 0..|t|.
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= s.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= t.size(); ++j) {
      const int cost = s[i - 1] == t[j - 1] ? 0 : 1;
      // The three choices are deletion, insertion, and substitution or a match, so "kitten" to
      // "sitting" costs 3.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the last swap, prev holds the final row. When s is empty, the result is |t|.
  return prev[t.size()];
}

}  // namespace fl::cmdline
