/*
 * Renders roff manual pages. CommandPages walks the command tree in preorder and visits listed
 * children in sorted order. For each command, CommandPage puts together the title, NAME, SYNOPSIS,
 * DESCRIPTION, COMMANDS, options split by owner, the shared configuration sections and SEE ALSO.
 * HelpTextPage instead parses a --help text: its first line "name: summary", then blocks separated
 * by blank lines, each sorted by its header line.
 */
#include "tools/manpages/man_page.h"

#include <algorithm>
#include <cctype>

#include "tools/manpages/config_section.h"
#include "tools/manpages/roff.h"

namespace fl::manpages {
namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char keeps std::toupper away from negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string TitleLine(std::string_view name, const PageHeader& header) {
  return ".TH " + Quoted(Upper(std::string(name))) + " 1 " + Quoted(header.date) + " " +
         Quoted(header.source) + " \"User Commands\"\n" +
         // Ragged right and no hyphenation: option names and URLs stay whole.
         ".nh\n.ad l\n";
}

std::string NameSection(std::string_view name, std::string_view summary) {
  return ".SH NAME\n" + Escape(name) + " \\- " + Escape(summary) + "\n";
}

// A synopsis line: the command in bold, then the rest of its usage.
std::string UsageLine(std::string_view line, std::string_view command) {
  // A line that does not start with the command is escaped whole with no bold; for example,
  // "fernloop-cli listen [flags]" with command "fernloop-cli listen" gives the bold command
  // followed by " [flags]".
  if (line.substr(0, command.size()) != command) return Escape(line) + "\n";
  return "\\fB" + Escape(command) + "\\fR" + Escape(line.substr(command.size())) + "\n";
}

bool Listed(const Command& c) {
  // Hidden commands never get a page, while the help command is listed even when it is not
  // available.
  return !c.hidden && (c.IsAvailable() || c.is_help_command);
}

// "Default: ..." as the framework prints defaults; options whose default
// is their type's zero value (other than booleans) are simply not set.
std::string DefaultSentence(const FlagState& f) {
  // Booleans always print their default. For any other type, an empty default_value means "not
  // set", and only strings are quoted.
  if (f.def.type == FlagType::kBool) return "Default: " + f.default_text + ".";
  if (f.def.default_value.empty()) return "Default: not set.";
  if (f.def.type == FlagType::kString) return "Default: \"" + f.default_text + "\".";
  return "Default: " + f.default_text + ".";
}

std::string OptionEntry(const FlagState& f, const Command& command) {
  std::string term;
  // A shorthand 'p' with the name "port" gives the term "-p, --port".
  if (f.def.shorthand != 0) term += std::string("-") + f.def.shorthand + ", ";
  term += "--" + f.def.name;
  std::string out = ".TP\n" + OptionTerm(term);
  if (const std::string_view word = TypeWord(f.def.type); !word.empty()) {
    out += " \\fI" + Escape(word) + "\\fR";
  }
  out += "\n" + Escape(f.def.usage) + "\n";
  std::string after = DefaultSentence(f);
  // The note appears only on the page of the command that defines the persistent flag, and only
  // when that command has subcommands to pass it to.
  if (f.persistent && f.owner == &command && command.HasAvailableSubCommands()) {
    after += command.parent == nullptr ? " Accepted by every command."
                                       : " Also accepted by every command under this one.";
  }
  return out + ".br\n" + Escape(after) + "\n";
}

std::string SeeAlso(const std::vector<std::string>& names) {
  std::string out = ".SH \"SEE ALSO\"\n";
  for (size_t i = 0; i < names.size(); ++i) {
    // Every name but the last gets a comma, so {"a","b"} gives ".BR a (1),\n.BR b (1)\n".
    out += ".BR " + Escape(names[i]) + " (1)" + (i + 1 < names.size() ? "," : "") + "\n";
  }
  return out;
}

// Text ending in '\n' gives no trailing empty line, blank lines inside the text stay as empty
// strings, and empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

void Walk(const Command& command, std::vector<const Command*>& out) {
  out.push_back(&command);
  for (const Command* child : command.SortedChildren()) {
    // A child that is not listed is skipped together with its whole subtree.
    if (Listed(*child)) Walk(*child, out);
  }
}

}  // namespace

std::string PageName(const Command& command) {
  std::string name = command.CommandPath();
  // "fernloop-cli listen" becomes "fernloop-cli-listen".
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::vector<const Command*> PagedCommands(const Command& root) {
  std::vector<const Command*> out;
  Walk(root, out);
  return out;
}

std::string CommandPage(const Command& command, const PageHeader& header) {
  const std::string name = PageName(command);
  const std::string path = command.CommandPath();
  const bool subcommands = command.HasAvailableSubCommands();

  std::string out = TitleLine(name, header) + NameSection(name, command.short_text);
  out += ".SH SYNOPSIS\n";
  // A runnable command shows its use line, and a command with subcommands also shows "path
  // [command]", with a line break between the two when both appear.
  if (command.Runnable()) out += UsageLine(command.UseLine(), path);
  if (command.Runnable() && subcommands) out += ".br\n";
  if (subcommands) out += UsageLine(path + " [command]", path);

  out += ".SH DESCRIPTION\n";
  out += Prose(command.long_text.empty() ? command.short_text : command.long_text);

  std::vector<std::string> related;
  // The root is added only two levels down or deeper; one level down, the parent already is the
  // root, so it is listed once.
  if (command.parent != nullptr) {
    if (command.parent->parent != nullptr) related.push_back(PageName(command.Root()));
    related.push_back(PageName(*command.parent));
  }
  if (subcommands) {
    out += ".SH COMMANDS\n";
    for (const Command* c : command.SortedChildren()) {
      if (!Listed(*c)) continue;
      out += ".TP\n\\fB" + Escape(c->Name()) + "\\fR\n" + Escape(c->short_text) + "\n";
      related.push_back(PageName(*c));
    }
  }

  const auto flags = command.BuildFlagSet();
  std::string local, inherited;
  // Flags this command defines go under OPTIONS, and the ones it inherits go under GLOBAL OPTIONS,
  // both in the order flags.all() yields.
  for (const auto& [flag_name, f] : flags.all()) {
    (f.owner == &command ? local : inherited) += OptionEntry(f, command);
  }
  if (!local.empty()) out += ".SH OPTIONS\n" + local;
  if (!inherited.empty()) out += ".SH \"GLOBAL OPTIONS\"\n" + inherited;

  out += ConfigSections();
  if (!related.empty()) out += SeeAlso(related);
  return out;
}

std::vector<Page> CommandPages(const Command& root, const PageHeader& header) {
  std::vector<Page> pages;
  for (const Command* c : PagedCommands(root))
    pages.push_back({PageName(*c), CommandPage(*c, header)});
  return pages;
}

Page HelpTextPage(std::string_view help, const PageHeader& header,
                  const std::vector<std::string>& see_also) {
  const std::vector<std::string> lines = SplitLines(help);
  // "tool: does things." gives the name "tool" and the summary "does things". A first line without
  // ": " becomes the whole name, with an empty summary.
  std::string_view first = lines.empty() ? std::string_view() : std::string_view(lines.front());
  std::string name(first.substr(0, first.find(": ")));
  std::string summary(
      first.find(": ") == std::string_view::npos ? "" : first.substr(first.find(": ") + 2));
  if (!summary.empty() && summary.back() == '.') summary.pop_back();

  // Blocks: runs of lines between blank lines, after the first line.
  std::string synopsis, options, description;
  for (size_t i = 1; i < lines.size();) {
    if (Trim(lines[i]).empty()) {
      ++i;
      continue;
    }
    std::vector<std::string> block;
    for (; i < lines.size() && !Trim(lines[i]).empty(); ++i) block.push_back(lines[i]);
    std::string rest;
    for (size_t k = 1; k < block.size(); ++k) rest += block[k] + "\n";
    // Each line of the Usage block becomes one synopsis line, with .br between lines.
    if (block.front() == "Usage:") {
      for (size_t k = 1; k < block.size(); ++k) {
        if (!synopsis.empty()) synopsis += ".br\n";
        synopsis += UsageLine(Trim(block[k]), name);
      }
    } else if (block.front() == "Options:") {
      options += Prose(rest);
    } else {
      // A description block opens with .PP, except the first one when there is no summary sentence
      // before it.
      description += (description.empty() && summary.empty() ? "" : ".PP\n") +
                     Prose(block.front() + "\n" + rest);
    }
  }

  std::string out = TitleLine(name, header) + NameSection(name, summary);
  if (!synopsis.empty()) out += ".SH SYNOPSIS\n" + synopsis;
  out += ".SH DESCRIPTION\n";
  if (!summary.empty()) {
    // The summary becomes the first sentence of the description: it is capitalised and gets back
    // the period removed above.
    summary.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(summary.front())));
    out += Escape(summary + ".") + "\n";
  }
  out += description;
  if (!options.empty()) out += ".SH OPTIONS\n" + options;
  if (!see_also.empty()) out += SeeAlso(see_also);
  return {name, out};
}

}  // namespace fl::manpages
