/*
 * Builds the `completion` command with one subcommand per shell, plus the hidden request commands
 * that the printed scripts run to ask the program for candidates. Each shell template holds
 * @NAME@, @FN@ and @REQUEST@ placeholders that CompletionScript fills in. A generated script runs
 * the program with the request command, the words before the cursor and the word being typed. It
 * reads back one candidate per line, then a final ":<directive>" line. Complete produces that
 * reply: it resolves the command from the earlier words and picks option names, subcommand names
 * or nothing for the current word.
 */
#include "cmdline/completion.h"

#include <ostream>

namespace fl::cmdline {
namespace {

// Bits of the directive written as ":<n>" on the reply's last line; every script template tests
// these numbers literally (1, 2, 4), so changing one means editing all four templates.
constexpr int kDirectiveError = 1;
constexpr int kDirectiveNoSpace = 2;
constexpr int kDirectiveNoFile = 4;

// Bash template: it uses _get_comp_words_by_ref when present so "=" and ":" don't split words,
// filters candidates by the typed prefix itself, and only when listing several alternatives
// (COMP_TYPE 63) pads names to one width and appends descriptions; otherwise it offers bare names
// so the inserted text never includes a description.
constexpr std::string_view kBashScript =
    R"SCRIPT(# bash completion for @NAME@                             -*- shell-script -*-
#
# Load it in the current shell with:
#   source <(@NAME@ completion bash)

__@FN@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    # Ask the program itself: the words typed so far, then the current one.
    local out line directive=0
    out=$("${words[0]}" @REQUEST@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    line=${out##*$'\n'}
    if [[ $line == :* ]]; then
        directive=${line:1}
        out=${out%"$line"}
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0

    COMPREPLY=()
    if (( directive & 1 )); then
        return
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi

    local -a names=() descs=()
    local name
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        [[ $name == "$cur"* ]] || continue
        names+=("$name")
        if [[ $line == *$'\t'* ]]; then
            descs+=("${line#*$'\t'}")
        else
            descs+=("")
        fi
    done <<< "$out"

    if (( ${#names[@]} > 1 )) && [[ ${COMP_TYPE:-} == 63 ]]; then
        # Listing the alternatives: show each with its description.
        local i width=0
        for i in "${!names[@]}"; do
            (( ${#names[i]} > width )) && width=${#names[i]}
        done
        for i in "${!names[@]}"; do
            if [[ -n ${descs[i]} ]]; then
                COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "${names[i]}" "${descs[i]}")")
            else
                COMPREPLY+=("${names[i]}")
            fi
        done
    else
        COMPREPLY=("${names[@]}")
    fi
}

complete -o default -F __@FN@_complete @NAME@
)SCRIPT";

// Zsh template: colons in names are escaped because _describe splits "name:description" on the
// first colon; bit 2 becomes -S '' (no suffix), and with no candidates it falls back to _files
// unless bit 4 is set. When autoloaded from fpath it runs the function directly, otherwise it
// registers it with compdef.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it in the current shell with:
#   source <(@NAME@ completion zsh)

__@FN@_complete() {
    local -a before lines completions
    local out directive=0 line name desc
    before=("${(@)words[2,CURRENT-1]}")
    out=$("${words[1]}" @REQUEST@ "${before[@]}" "${words[CURRENT]}" 2>/dev/null)
    lines=("${(@f)out}")
    if [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    (( directive & 1 )) && return 1

    completions=()
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
            completions+=("${name}:${desc}")
        else
            completions+=("${name}")
        fi
    done

    if (( ${#completions} > 0 )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' completions -S ''
        else
            _describe -t values 'completions' completions
        fi
    elif (( ! (directive & 4) )); then
        _files
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    __@FN@_complete "$@"
else
    compdef __@FN@_complete @NAME@
fi
)SCRIPT";

// Fish template: fish lacks bitwise operators, so bit 1 is tested as directive % 2 and bit 4 as
// floor(directive / 4) % 2; for example 6 gives 0 and 1, so no file paths. Candidates are echoed
// unchanged, and because `complete -f` turns off file completion, paths come only from the
// explicit __fish_complete_path call.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @NAME@
#
# Load it in the current shell with:
#   @NAME@ completion fish | source

function __@FN@_complete
    set -l args (commandline -opc)
    set -l program $args[1]
    set -e args[1]
    set -l current (commandline -ct)
    set -l out ($program @REQUEST@ $args "$current" 2>/dev/null)
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "$directive % 2") -eq 1
        return
    end
    set -l found 0
    for line in $out
        if test -n "$line"
            echo $line
            set found 1
        end
    end
    if test $found -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FN@_complete)'
)SCRIPT";

// PowerShell template: it rebuilds the words by splitting the command text up to the cursor on
// spaces, adds an explicit empty argument when the current word is empty (as '""' before 7.3), and
// when bit 4 is set with no matches it returns one empty string instead of nothing so file-name
// completion does not take over.
constexpr std::string_view kPowershellScript = R"SCRIPT(# powershell completion for @NAME@
#
# Load it in the current session with:
#   @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $line = $CommandAst.Extent.ToString()
    if ($line.Length -gt $CursorPosition) { $line = $line.Substring(0, $CursorPosition) }
    $words = @($line.Split(' ', [System.StringSplitOptions]::RemoveEmptyEntries))
    $program = $words[0]
    $rest = @()
    if ($words.Count -gt 1) { $rest = @($words[1..($words.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # An empty word must reach the program as an argument of its own.
        if ($PSVersionTable.PSVersion -lt [version]'7.3') { $rest += '""' } else { $rest += '' }
    }

    $out = @(& $program @REQUEST@ @rest 2>$null)
    $directive = 0
    if ($out.Count -gt 0 -and $out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        $out = @($out | Select-Object -SkipLast 1)
    }
    if ($directive -band 1) { return }

    $results = foreach ($entry in $out) {
        if (-not $entry) { continue }
        $name, $desc = $entry -split "`t", 2
        if (-not $name.StartsWith($WordToComplete)) { continue }
        if (-not $desc) { $desc = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
    if ($results) { $results } elseif ($directive -band 4) { '' }
}
)SCRIPT";

// Each search resumes after the inserted text (pos + to.size()), so text produced by a replacement
// is never scanned again for `from`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Joins the names of the set bits with ", ", or gives the default name for 0; for example 6 gives
// "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp".
std::string DirectiveName(int directive) {
  std::string out;
  auto add = [&](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (directive & kDirectiveError) add("ShellCompDirectiveError");
  if (directive & kDirectiveNoSpace) add("ShellCompDirectiveNoSpace");
  if (directive & kDirectiveNoFile) add("ShellCompDirectiveNoFileComp");
  if (out.empty()) add("ShellCompDirectiveDefault");
  return out;
}

// With no newline, find returns npos and substr keeps the whole string.
std::string FirstLine(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

// Builds one per-shell subcommand. It takes no arguments and offers no file names. Its run prints
// the script for the root command's name. --no-descriptions switches the callback to
// __completeNoDesc.
std::unique_ptr<Command> ShellCommand(std::string_view shell, std::string long_text) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::string(shell);
  cmd->short_text = "Generate the autocompletion script for " + std::string(shell);
  cmd->long_text = std::move(long_text);
  cmd->flags = {{"no-descriptions", 0, FlagType::kBool, "disable completion descriptions", ""}};
  cmd->args = NoArgs();
  cmd->disable_flags_in_use_line = true;
  cmd->no_file_completion = true;
  // The shell name is copied into the closure as a std::string, so the command doesn't depend on
  // the lifetime of the string_view argument.
  cmd->run = [shell = std::string(shell)](CommandContext& ctx) -> Status {
    const bool no_desc = ctx.GetBool("no-descriptions").value();
    ctx.out() << CompletionScript(shell, ctx.command().Root().Name(), !no_desc);
    return Status::Ok();
  };
  return cmd;
}

// Builds a hidden request command. Flag parsing is off so the user's option words reach Complete
// unparsed, and at least one argument is required because the scripts always pass the current
// word, even when it is empty.
std::unique_ptr<Command> RequestCommand(std::string name, bool descriptions) {
  auto cmd = std::make_unique<Command>();
  cmd->use = name + " [command-line]";
  cmd->short_text = "Request shell completion choices for the specified command-line";
  cmd->long_text =
      "__complete is a special command that is used by the shell completion logic\n"
      "to request completion choices for the specified command-line.";
  cmd->hidden = true;
  cmd->disable_flag_parsing = true;
  cmd->args = MinimumArgs(1);
  // The command reports success whatever happens; failures reach the script through the directive
  // line, and the directive's name goes to stderr, which every script discards.
  cmd->run = [descriptions](CommandContext& ctx) -> Status {
    const CompletionAnswer answer = Complete(ctx.command().Root(), ctx.args(), descriptions);
    ctx.out() << answer.out;
    ctx.err() << answer.err;
    return Status::Ok();
  };
  return cmd;
}

}  // namespace

// Any shell name other than bash, zsh or fish gets the PowerShell template.
std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions) {
  std::string_view tmpl;
  if (shell == "bash") {
    tmpl = kBashScript;
  } else if (shell == "zsh") {
    tmpl = kZshScript;
  } else if (shell == "fish") {
    tmpl = kFishScript;
  } else {
    tmpl = kPowershellScript;
  }
  // The function-name placeholder needs an identifier, so every non-alphanumeric byte becomes '_':
  // "fernloop-cli" becomes "fernloop_cli".
  std::string fn(program);
  for (char& c : fn) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::string script = ReplaceAll(std::string(tmpl), "@FN@", fn);
  script =
      ReplaceAll(std::move(script), "@REQUEST@", descriptions ? "__complete" : "__completeNoDesc");
  // @NAME@ is replaced last, so a program name that happens to contain another placeholder is not
  // itself rewritten.
  return ReplaceAll(std::move(script), "@NAME@", program);
}

// The last word is the one being typed and the rest locate the command; with no words the current
// word is "" and the command is looked up from an empty list.
CompletionAnswer Complete(const Command& root, const std::vector<std::string>& words,
                          bool descriptions) {
  const std::string current = words.empty() ? "" : words.back();
  const std::vector<std::string> before(words.begin(),
                                        words.empty() ? words.end() : words.end() - 1);
  std::vector<std::string> candidates;
  int directive = 0;
  // Only the description's first line is kept, because a newline would start a new candidate in
  // the line-based reply; the tab separates name from description.
  auto add = [&](const std::string& name, const std::string& desc) {
    candidates.push_back(descriptions && !desc.empty() ? name + "\t" + FirstLine(desc) : name);
  };

  // When the words don't resolve to a command, no candidates are produced and the directive stays
  // 0, leaving completion to the shell.
  const FoundCommand found = Find(root, before);
  if (found.status) {
    const Command& cmd = *found.command;
    FlagSet flags = cmd.BuildFlagSet();
    (void)flags.Parse(found.words);  // only to learn which options were given
    // Once any earlier word is "--", every later word is positional, so neither option values nor
    // option names are offered.
    bool after_dashdash = false;
    for (const std::string& w : found.words) after_dashdash = after_dashdash || w == "--";
    // Decides whether the previous word is an option still waiting for its value. For example,
    // "serve --port" with --port an int sets wants_value, while "--port=80", a boolean option, or
    // a cluster such as "-vp" does not.
    const std::string last = found.words.empty() ? "" : found.words.back();
    bool wants_value = false;
    if (!after_dashdash && last.starts_with("-") && last != "--" &&
        last.find('=') == std::string::npos) {
      const FlagState* f = last.starts_with("--") ? flags.Lookup(last.substr(2))
                           : last.size() == 2     ? flags.LookupShort(last[1])
                                                  : nullptr;
      wants_value = f != nullptr && f->def.type != FlagType::kBool;
    }

    if (wants_value) {
      directive = 0;  // an option value: leave it to the shell
    } else if (current.starts_with("-") && current.find('=') == std::string::npos &&
               !after_dashdash) {
      // Own options first, then inherited ones; each sorted by name.
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [name, f] : flags.all()) {
          if ((f.owner == &cmd) != (pass == 0)) continue;
          if (f.changed && f.def.type != FlagType::kStringList) continue;
          if (("--" + name).starts_with(current)) add("--" + name, f.def.usage);
          if (f.def.shorthand != 0 && (std::string("-") + f.def.shorthand).starts_with(current)) {
            add(std::string("-") + f.def.shorthand, f.def.usage);
          }
        }
      }
      directive = kDirectiveNoFile;
    } else if (cmd.is_help_command) {
      // For a help command, the candidates are subcommands of the command named by its positional
      // arguments; for example "help serve " lists serve's children.
      const FoundCommand target = Find(root, flags.args());
      for (const Command* c : target.command->SortedChildren()) {
        if ((c->IsAvailable() || c->is_help_command) && c->Name().starts_with(current)) {
          add(c->Name(), c->short_text);
        }
      }
      directive = kDirectiveNoFile;
    } else if (!cmd.children.empty() && flags.args().empty()) {
      for (const Command* c : cmd.SortedChildren()) {
        if ((c->IsAvailable() || c->is_help_command) && c->Name().starts_with(current)) {
          add(c->Name(), c->short_text);
        }
      }
      directive = kDirectiveNoFile;
    } else if (cmd.no_file_completion) {
      directive = kDirectiveNoFile;
    }
  }

  // Reply format: one candidate per line, then ":<directive>"; for example "serve\tRun it\n:4\n".
  CompletionAnswer answer;
  for (const std::string& c : candidates) answer.out += c + "\n";
  answer.out += ":" + std::to_string(directive) + "\n";
  answer.err = "Completion ended with directive: " + DirectiveName(directive) + "\n";
  return answer;
}

// Names in the help texts come from the root at call time. The two request commands carry the
// exact names that CompletionScript writes for @REQUEST@, with descriptions on for __complete and
// off for __completeNoDesc.
void AddCompletionCommands(Command& root) {
  const std::string name = root.Name();
  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->short_text = "Generate the autocompletion script for the specified shell";
  completion->long_text = "Generate the autocompletion script for " + name +
                          " for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated "
                          "script.\n";
  completion->args = NoArgs();
  completion->no_file_completion = true;

  completion->Add(
      ShellCommand("bash",
                   "Generate the autocompletion script for the bash shell.\n\n"
                   "To load completions in your current shell session:\n\n"
                   "\tsource <(" +
                       name +
                       " completion bash)\n\n"
                       "To load completions for every new session, execute once:\n\n"
                       "#### Linux:\n\n"
                       "\t" +
                       name + " completion bash > /etc/bash_completion.d/" + name +
                       "\n\n"
                       "You will need to start a new shell for this setup to take effect.\n"));
  completion->Add(
      ShellCommand("zsh",
                   "Generate the autocompletion script for the zsh shell.\n\n"
                   "If shell completion is not already enabled in your environment you will need\n"
                   "to enable it.  You can execute the following once:\n\n"
                   "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                   "To load completions in your current shell session:\n\n"
                   "\tsource <(" +
                       name +
                       " completion zsh)\n\n"
                       "To load completions for every new session, execute once:\n\n"
                       "\t" +
                       name + " completion zsh > \"${fpath[1]}/_" + name +
                       "\"\n\n"
                       "You will need to start a new shell for this setup to take effect.\n"));
  completion->Add(
      ShellCommand("fish",
                   "Generate the autocompletion script for the fish shell.\n\n"
                   "To load completions in your current shell session:\n\n"
                   "\t" +
                       name +
                       " completion fish | source\n\n"
                       "To load completions for every new session, execute once:\n\n"
                       "\t" +
                       name + " completion fish > ~/.config/fish/completions/" + name +
                       ".fish\n\n"
                       "You will need to start a new shell for this setup to take effect.\n"));
  completion->Add(ShellCommand(
      "powershell",
      "Generate the autocompletion script for powershell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\t" +
          name +
          " completion powershell | Out-String | Invoke-Expression\n\n"
          "To load completions for every new session, add the output of the above command\n"
          "to your powershell profile.\n"));
  root.Add(std::move(completion));
  root.Add(RequestCommand("__complete", true));
  root.Add(RequestCommand("__completeNoDesc", false));
}

}  // namespace fl::cmdline
