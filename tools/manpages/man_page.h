// Manual pages (section 1) written from the command tree itself, so that
// they say what `--help` says: one page for the program and one for each
// command listed in help, plus a page made from another program's help text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/manpages/command_tree.h"

namespace fl::manpages {

// What the header and footer of every page show.
struct PageHeader {
  std::string date;    // e.g. "2026-07-11"
  std::string source;  // e.g. "fernloop-cli 0.1.3"
};

// One written page.
struct Page {
  std::string name;  // "fernloop-cli-listen"; the file is name + ".1"
  std::string text;  // roff source
};

// The page name of a command: its path with dashes ("fernloop-cli-listen").
std::string PageName(const Command& command);

// The commands that get a page: `root` and, depth first in name order,
// every command below it that help lists (hidden ones have none).
std::vector<const Command*> PagedCommands(const Command& root);

// The page of one command: name, synopsis, description, subcommands,
// options with help text and default, inherited (global) options, the
// configuration file and environment, and related pages.
std::string CommandPage(const Command& command, const PageHeader& header);

// Every page of the tree under `root`, in PagedCommands order.
std::vector<Page> CommandPages(const Command& root, const PageHeader& header);

// A page from a program's help text: the first line is "name: summary",
// a block starting with "Usage:" becomes the synopsis, one starting with
// "Options:" the options, the rest the description. `see_also` names
// related pages ("fernloop-cli").
Page HelpTextPage(std::string_view help, const PageHeader& header,
                  const std::vector<std::string>& see_also);

}  // namespace fl::manpages
