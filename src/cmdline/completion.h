// Shell completion: the `completion` command with one subcommand per shell
// printing a script, and the hidden `__complete` command that the scripts
// call back with the words typed so far.
#pragma once

#include <string>
#include <string_view>

#include "cmdline/command.h"

namespace fl::cmdline {

// Adds `completion` (bash, zsh, fish, powershell) and the hidden
// completion-request commands under `root`.
void AddCompletionCommands(Command& root);

// The script for one shell ("bash", "zsh", "fish", "powershell");
// `descriptions` selects candidates with their descriptions.
std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions);

// Candidates for the word being typed (the last of `words`), one per line
// as "name\tdescription" (or "name"), then ":<directive>". The directive
// is a bit set: 1 error, 2 no space, 4 no file names.
struct CompletionAnswer {
  std::string out;  // standard output of the request
  std::string err;  // the directive's name line
};
CompletionAnswer Complete(const Command& root, const std::vector<std::string>& words,
                          bool descriptions);

}  // namespace fl::cmdline
