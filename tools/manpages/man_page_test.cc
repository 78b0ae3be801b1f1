/*
 * Checks the page writer against the program's own command tree, which ProgramTree() builds fresh
 * for each test. It checks which commands get pages and in what order, that every option sits with
 * its help text and default under OPTIONS or GLOBAL OPTIONS, and that the standard sections come
 * in order. It also checks that groff renders each page without a warning and shows what help
 * shows, how defaults are printed, the whole logout page, and a page made from a help text.
 */
#include "tools/manpages/man_page.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/process.h"
#include "tools/manpages/config_section.h"
#include "tools/manpages/roff.h"

namespace fl::manpages {
namespace {

// Fixed values, so that whole pages can be compared exactly; the expected .TH lines below hold
// both strings with their dashes escaped.
const PageHeader kHeader{"2026-07-11", "fernloop-cli 0.1.3"};

// The page rendered the way man shows it, as plain text.
test::ProcessResult Render(const std::string& page) {
  // -ww turns on all warnings, so an empty error stream means there were none; -P -cbou keeps
  // bold, underline and overstriking out of the terminal output, so it can be searched as plain
  // text.
  return test::RunProcess({.argv = {"/usr/bin/groff", "-ww", "-man", "-Tutf8", "-P", "-cbou"},
                           .env = {{"LC_ALL", "C.UTF-8"}},
                           .stdin_data = page});
}

// Runs of blanks and line breaks as one blank, for comparing filled text.
std::string Squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // A blank at the start or after another blank is dropped, so "  a \n\t b\n" becomes "a b ";
    // squeezing both sides makes groff's filling and indentation irrelevant.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

class ManPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<Command> root_ = ProgramTree();
};

TEST_F(ManPageTest, EveryListedCommandGetsAPage) {
  std::vector<std::string> names;
  for (const Page& page : CommandPages(*root_, kHeader)) names.push_back(page.name);
  // Depth first in name order puts the four completion shells right after completion and before
  // doctor.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "fernloop-cli", "fernloop-cli-completion", "fernloop-cli-completion-bash",
                       "fernloop-cli-completion-fish", "fernloop-cli-completion-powershell",
                       "fernloop-cli-completion-zsh", "fernloop-cli-doctor", "fernloop-cli-help",
                       "fernloop-cli-listen", "fernloop-cli-login", "fernloop-cli-logout",
                       "fernloop-cli-replay", "fernloop-cli-status", "fernloop-cli-version"}));

  // Independently of the walk: every command that is not hidden has a page.
  const std::set<std::string> paged(names.begin(), names.end());
  // A plain stack walk over every command, hidden ones included, so this check does not depend on
  // how PagedCommands walks.
  std::vector<const Command*> todo = {root_.get()};
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    EXPECT_EQ(paged.count(PageName(*c)), c->hidden ? 0u : 1u) << c->CommandPath();
    for (const auto& child : c->children) todo.push_back(child.get());
  }
}

TEST_F(ManPageTest, ListsEveryOptionWithHelpTextAndDefault) {
  for (const Command* c : PagedCommands(*root_)) {
    SCOPED_TRACE(c->CommandPath());
    const std::string page = CommandPage(*c, kHeader);
    const size_t own = page.find(".SH OPTIONS\n");
    const size_t global = page.find(".SH \"GLOBAL OPTIONS\"\n");
    const auto flags = c->BuildFlagSet();
    // Guards against the loop below passing because it checked nothing.
    ASSERT_FALSE(flags.all().empty());
    for (const auto& [name, f] : flags.all()) {
      const size_t at = page.find(OptionTerm("--" + name));
      ASSERT_NE(at, std::string::npos) << name;
      // The escaped help text must be followed by a break and the default somewhere after the
      // option's term.
      EXPECT_NE(page.find(Escape(f.def.usage) + "\n.br\nDefault: ", at), std::string::npos) << name;
      if (f.owner == c) {
        // A flag the command defines itself lies between the two headings; with no GLOBAL OPTIONS,
        // global is npos and any position passes the second test.
        EXPECT_TRUE(own < at && at < global) << name;
      } else {
        EXPECT_TRUE(global != std::string::npos && global < at) << name;
      }
    }
  }
}

TEST_F(ManPageTest, EveryPageHasTheStandardSections) {
  for (const Page& page : CommandPages(*root_, kHeader)) {
    SCOPED_TRACE(page.name);
    size_t last = 0;
    for (const char* section :
         {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n", ".SH ENVIRONMENT\n",
          ".SH FILES\n", ".SH \"SEE ALSO\"\n"}) {
      const size_t at = page.text.find(section);
      EXPECT_NE(at, std::string::npos) << section;
      // last starts at 0, so NAME cannot open the page, and each heading must follow the one
      // before.
      EXPECT_GT(at, last) << section;
      last = at;
    }
    // rfind from 0 matches only at the start, so the page must begin with .TH and a quoted title.
    EXPECT_EQ(page.text.rfind(".TH \"", 0), 0u);
  }
}

TEST_F(ManPageTest, RendersWithoutWarningsAndSaysWhatHelpSays) {
  for (const Command* c : PagedCommands(*root_)) {
    SCOPED_TRACE(c->CommandPath());
    const test::ProcessResult r = Render(CommandPage(*c, kHeader));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The needle is squeezed too, so a text spread over several lines still matches after groff
    // refills it.
    const std::string text = Squeeze(r.out);
    EXPECT_NE(text.find(Squeeze(c->long_text.empty() ? c->short_text : c->long_text)),
              std::string::npos);
    for (const Command* child : c->SortedChildren()) {
      if (child->hidden) continue;
      EXPECT_NE(text.find(child->Name() + " " + child->short_text), std::string::npos)
          << child->Name();
    }
    const auto flags = c->BuildFlagSet();
    for (const auto& [name, f] : flags.all()) {
      // Built as the page shows it, e.g. "-c, --count int", or "--loud" alone when the type has no
      // word.
      std::string term = f.def.shorthand ? std::string("-") + f.def.shorthand + ", --" : "--";
      term += name;
      if (const auto word = TypeWord(f.def.type); !word.empty()) term += " " + std::string(word);
      // The .br after the help text renders as a line break, which Squeeze turns into this blank.
      EXPECT_NE(text.find(term + " " + Squeeze(f.def.usage) + " Default: "), std::string::npos)
          << term;
    }
  }
}

TEST_F(ManPageTest, ShowsDefaultsAsTheFrameworkPrintsThem) {
  Command cmd;
  cmd.use = "demo";
  cmd.short_text = "Demo";
  cmd.run = [](CommandContext&) { return Status::Ok(); };
  // Each entry is name, shorthand (0 for none), type, help text and default.
  cmd.flags = {
      {"name", 0, FlagType::kString, "A name", "x y"},
      {"count", 'c', FlagType::kInt, "A count", "3"},
      {"wait", 0, FlagType::kDuration, "A wait", "1500ms"},
      {"host", 0, FlagType::kString, "A host", ""},
      {"quiet", 'q', FlagType::kBool, "Quiet", ""},
      {"loud", 0, FlagType::kBool, "Loud", "true"},
  };
  const std::string page = CommandPage(cmd, kHeader);
  // A default with a blank is quoted, 1500ms shows as 1.5s, an empty string as "not set" and an
  // empty bool default as false; bools carry no type word.
  for (const char* want : {
           ".TP\n\\fB\\-\\-name\\fR \\fIstring\\fR\nA name\n.br\nDefault: \"x y\".\n",
           ".TP\n\\fB\\-c\\fR, \\fB\\-\\-count\\fR \\fIint\\fR\nA count\n.br\nDefault: 3.\n",
           ".TP\n\\fB\\-\\-wait\\fR \\fIduration\\fR\nA wait\n.br\nDefault: 1.5s.\n",
           ".TP\n\\fB\\-\\-host\\fR \\fIstring\\fR\nA host\n.br\nDefault: not set.\n",
           ".TP\n\\fB\\-q\\fR, \\fB\\-\\-quiet\\fR\nQuiet\n.br\nDefault: false.\n",
           ".TP\n\\fB\\-\\-loud\\fR\nLoud\n.br\nDefault: true.\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
  }
}

TEST_F(ManPageTest, WritesTheWholePageOfACommand) {
  const Command* logout = root_->FindChild("logout");
  ASSERT_NE(logout, nullptr);
  // Checked in three parts: the head up to the last global option, then exactly what
  // ConfigSections() gives, then a SEE ALSO that links only the parent.
  const std::string page = CommandPage(*logout, kHeader);
  const std::string head =
      ".TH \"FERNLOOP\\-CLI\\-LOGOUT\" 1 \"2026\\-07\\-11\" \"fernloop\\-cli 0.1.3\" "
      "\"User Commands\"\n"
      ".nh\n.ad l\n"
      ".SH NAME\n"
      "fernloop\\-cli\\-logout \\- Clear saved login token\n"
      ".SH SYNOPSIS\n"
      "\\fBfernloop\\-cli logout\\fR [flags]\n"
      ".SH DESCRIPTION\n"
      "Clear saved login token\n"
      ".SH OPTIONS\n"
      ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for logout\n.br\nDefault: false.\n"
      ".SH \"GLOBAL OPTIONS\"\n"
      ".TP\n\\fB\\-\\-endpoint\\fR \\fIstring\\fR\n"
      "Gateway endpoint URL (overrides config, e.g. http://127.0.0.1:7750)\n.br\n"
      "Default: not set.\n";
  EXPECT_EQ(page.substr(0, head.size()), head);
  EXPECT_EQ(page.substr(head.size(), page.find(".SH \"SEE ALSO\"") - head.size()),
            ConfigSections());
  EXPECT_EQ(page.substr(page.find(".SH \"SEE ALSO\"")),
            ".SH \"SEE ALSO\"\n.BR fernloop\\-cli (1)\n");
}

TEST_F(ManPageTest, LinksParentsAndChildren) {
  const std::string root = CommandPage(*root_, kHeader);
  // Links end each line with a comma except the last, which here is version.
  EXPECT_NE(root.find(".BR fernloop\\-cli\\-completion (1),\n.BR fernloop\\-cli\\-doctor (1),\n"
                      ".BR fernloop\\-cli\\-help (1),\n"),
            std::string::npos);
  EXPECT_NE(root.find(".BR fernloop\\-cli\\-version (1)\n"), std::string::npos);
  // The root has two synopsis lines, with flags and with a command, separated by a break.
  EXPECT_NE(root.find("\\fBfernloop\\-cli\\fR [flags]\n.br\n\\fBfernloop\\-cli\\fR [command]\n"),
            std::string::npos);
  EXPECT_NE(root.find("Default: not set. Accepted by every command.\n"), std::string::npos);

  const Command* bash = root_->FindChild("completion")->FindChild("bash");
  const std::string page = CommandPage(*bash, kHeader);
  EXPECT_NE(page.find(".SH \"SEE ALSO\"\n.BR fernloop\\-cli (1),\n"
                      ".BR fernloop\\-cli\\-completion (1)\n"),
            std::string::npos);
  // The indented example in the bash command's help comes through as an unfilled block shifted by
  // 4.
  EXPECT_NE(page.find(".RS 4\n.nf\nsource <(fernloop\\-cli completion bash)\n.fi\n.RE\n"),
            std::string::npos)
      << page;
}

TEST(HelpTextPageTest, TurnsAHelpTextIntoAPage) {
  // The name comes from before the colon, and the summary loses its final period in NAME but is
  // capitalised as the description. Usage becomes the synopsis, Options become tagged paragraphs
  // without a Default line, and "Try it:" stays in the description.
  const Page page = HelpTextPage(
      "tool: a small tool for trying things.\n"
      "\n"
      "Usage:\n"
      "  tool [--listen ADDR]\n"
      "\n"
      "Options:\n"
      "  --listen ADDR  where to serve (default 127.0.0.1:1)\n"
      "  -h, --help     show this help\n"
      "\n"
      "Try it:\n"
      "  tool --listen 127.0.0.1:2\n",
      kHeader, {"fernloop-cli"});
  EXPECT_EQ(page.name, "tool");
  EXPECT_EQ(page.text,
            ".TH \"TOOL\" 1 \"2026\\-07\\-11\" \"fernloop\\-cli 0.1.3\" \"User Commands\"\n"
            ".nh\n.ad l\n"
            ".SH NAME\ntool \\- a small tool for trying things\n"
            ".SH SYNOPSIS\n\\fBtool\\fR [\\-\\-listen ADDR]\n"
            ".SH DESCRIPTION\nA small tool for trying things.\n"
            ".PP\nTry it:\n.RS 4\n.nf\ntool \\-\\-listen 127.0.0.1:2\n.fi\n.RE\n"
            ".SH OPTIONS\n"
            ".TP\n\\fB\\-\\-listen\\fR ADDR\nwhere to serve (default 127.0.0.1:1)\n"
            ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow this help\n"
            ".SH \"SEE ALSO\"\n.BR fernloop\\-cli (1)\n");
  const test::ProcessResult r = Render(page.text);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace fl::manpages
