/*
 * Tests Complete and CompletionScript against the real command tree. The CompleteTest cases check
 * the candidate lines, the trailing directive line and the directive note on standard error. The
 * script test checks that each shell's script calls the program back in the form matching the
 * descriptions setting, and that every placeholder has been filled in.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include "cli/commands.h"

namespace fl::cli {
namespace {

class CompleteTest : public ::testing::Test {
 protected:
  std::string Out(const std::vector<std::string>& words, bool descriptions = true) {
    return Complete(*root_, words, descriptions).out;
  }
  // Each test gets a fresh tree from NewRootCommand with the default App.
  std::unique_ptr<Command> root_ = NewRootCommand();
};

TEST_F(CompleteTest, OffersSubcommandsAtTheCommandPosition) {
  EXPECT_EQ(Out({"li"}), "listen\tStart a local debug session to receive FernLoop callbacks\n:4\n");
  EXPECT_EQ(Out({"lo"}, false), "login\nlogout\n:4\n");
  EXPECT_EQ(Out({""}, false),
            "completion\ndoctor\nhelp\nlisten\nlogin\nlogout\nreplay\nstatus\nversion\n:4\n");
  EXPECT_EQ(Out({"--endpoint", "x", "ver"}, false), "version\n:4\n");
  EXPECT_EQ(Out({"completion", ""}, false), "bash\nfish\npowershell\nzsh\n:4\n");
  EXPECT_EQ(Out({"help", "st"}, false), "status\n:4\n");
  // Words starting with "__" match nothing, so only the directive line is printed.
  EXPECT_EQ(Out({"__"}), ":4\n") << "hidden commands are not offered";
}

TEST_F(CompleteTest, OffersOptionNamesForADash) {
  EXPECT_EQ(Out({"listen", "--no-"}), "--no-reconnect\tDisable auto-reconnect\n:4\n");
  EXPECT_EQ(Out({"listen", "--p"}, false), "--path-prefix\n--port\n--project-id\n:4\n");
  // Own options come before inherited ones, with --help listed ahead of -h.
  EXPECT_EQ(Out({"status", "-"}, false), "--help\n-h\n--endpoint\n:4\n")
      << "own options first, then inherited ones";
  EXPECT_EQ(Out({"listen", "--port", "1", "--po"}, false), ":4\n")
      << "given options are not offered";
  EXPECT_EQ(Out({"listen", "--header", "a:1", "--he"}, false), "--header\n--help\n:4\n")
      << "list options may repeat";
  EXPECT_EQ(Out({"login", "--end"}, false), "--endpoint\n:4\n");
}

TEST_F(CompleteTest, LeavesValuesAndArgumentsToTheShell) {
  // A value position, a positional word, words after --, or an unknown command all give no
  // candidates and directive 0.
  EXPECT_EQ(Out({"listen", "--host", ""}), ":0\n");
  EXPECT_EQ(Out({"listen", "-p", ""}), ":0\n");
  EXPECT_EQ(Out({"replay", "abc", ""}), ":0\n");
  EXPECT_EQ(Out({"listen", "--", "-"}), ":0\n");
  EXPECT_EQ(Out({"nosuch", ""}), ":0\n");
  // The shell subcommand takes no words, so it offers nothing, but it keeps directive 4.
  EXPECT_EQ(Out({"completion", "bash", ""}), ":4\n");
}

TEST_F(CompleteTest, NamesTheDirectiveOnStandardError) {
  EXPECT_EQ(Complete(*root_, {"li"}, true).err,
            "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  EXPECT_EQ(Complete(*root_, {"listen", "--host", ""}, true).err,
            "Completion ended with directive: ShellCompDirectiveDefault\n");
}

TEST(CompletionScriptTest, CallsBackTheRequestCommand) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    // The same shell is generated with descriptions on and off, so the two scripts can be
    // compared.
    const std::string with = CompletionScript(shell, "fernloop-cli", true);
    const std::string without = CompletionScript(shell, "fernloop-cli", false);
    // The trailing space keeps this search from matching inside "__completeNoDesc".
    EXPECT_NE(with.find("__complete "), std::string::npos) << shell;
    EXPECT_EQ(with.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(without.find("__completeNoDesc"), std::string::npos) << shell;
    // No placeholder marker may survive substitution in any shell's script.
    for (const char* placeholder : {"@NAME@", "@FN@", "@REQUEST@"}) {
      EXPECT_EQ(with.find(placeholder), std::string::npos) << shell << ": " << placeholder;
    }
  }
}

}  // namespace
}  // namespace fl::cli
