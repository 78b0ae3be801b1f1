/*
 * Tests the whole command tree through cmdline::Execute and cmdline::Complete, capturing both
 * output streams. TreeTest installs an endpoint hook that records the value and logs "hook" in
 * events_. Capture swaps a command's handler for one that logs "run" and copies its words and
 * endpoint, so comparing events_ shows the order of hook and handler. The cases fix parsing rules,
 * error text followed by the failing command's usage, help, unknown-command suggestions, typed
 * option access and the completion output with its directive line.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cmdline/completion.h"

namespace fl::cli {
namespace {

// One command line run against the program's tree, with the endpoint hook
// recording instead of saving, and chosen handlers replaced.
class TreeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so handlers swapped by Capture never carry over into
  // another test.
  TreeTest() : root_(NewRootCommand()) {}

  // Dereferences without a check, so name must be a direct child of the root.
  cmdline::Command& Child(const std::string& name) { return *root_->FindChild(name); }

  int Run(const std::vector<std::string>& args) {
    // Only the streams are reset for each run; saved_, events_ and args_ persist, which is why
    // tests clear saved_ themselves between runs.
    out_.str("");
    err_.str("");
    cmdline::ExecuteOptions options;
    // Records the endpoint instead of persisting it, and always succeeds, so no run touches the
    // config on disk.
    options.initializers.push_back(EndpointOverrideHook([this](const std::string& endpoint) {
      saved_.push_back(endpoint);
      events_.emplace_back("hook");
      return Status::Ok();
    }));
    return cmdline::Execute(*root_, args, out_, err_, options);
  }

  // Replaces a handler with one that records its context.
  void Capture(const std::string& name) {
    Child(name).run = [this](cmdline::CommandContext& ctx) {
      events_.emplace_back("run");
      args_ = ctx.args();
      // value() assumes endpoint is defined for the command: either login's own option or the
      // inherited global one.
      endpoint_ = ctx.GetString("endpoint").value();
      return Status::Ok();
    };
  }

  std::unique_ptr<cmdline::Command> root_;
  std::ostringstream out_, err_;
  std::vector<std::string> saved_, events_, args_;
  std::string endpoint_;
};

TEST_F(TreeTest, LoginsOwnEndpointTakesTheValueWhereverItStands) {
  Capture("login");
  // Three spellings: the option before the command, after it, and the = form before it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--endpoint", "http://x", "login"},
                                                                {"login", "--endpoint", "http://x"},
                                                                {"--endpoint=http://x", "login"}}) {
    saved_.clear();
    ASSERT_EQ(Run(args), 0) << err_.str();
    EXPECT_EQ(endpoint_, "http://x");
    EXPECT_TRUE(saved_.empty()) << "the global option must stay empty for login";
  }
}

TEST_F(TreeTest, GlobalEndpointIsSavedBeforeTheHandler) {
  Capture("status");
  // events_ must read hook then run: the endpoint is saved before the handler starts, and the
  // handler still sees the same value.
  ASSERT_EQ(Run({"--endpoint", "http://127.0.0.1:7750", "status"}), 0);
  EXPECT_EQ(saved_, std::vector<std::string>{"http://127.0.0.1:7750"});
  EXPECT_EQ(events_, (std::vector<std::string>{"hook", "run"}));
  EXPECT_EQ(endpoint_, "http://127.0.0.1:7750");

  saved_.clear();
  // The = form keeps leading and trailing spaces; the hook gets the value untrimmed.
  ASSERT_EQ(Run({"status", "--endpoint= spaced "}), 0);
  EXPECT_EQ(saved_, std::vector<std::string>{" spaced "}) << "saved as typed";

  saved_.clear();
  // With no --endpoint given, the hook is not called at all.
  ASSERT_EQ(Run({"status"}), 0);
  EXPECT_TRUE(saved_.empty());
}

TEST_F(TreeTest, HelpNeverRunsTheHook) {
  Capture("status");
  // Each line asks for help, or runs completion (which has no handler), while also giving
  // --endpoint. Neither the hook nor a handler may run, yet output is still printed.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help", "--endpoint", "X"},
                                             {"status", "--help", "--endpoint", "X"},
                                             {"status", "-h", "--endpoint=X"},
                                             {"--endpoint", "X", "completion"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_TRUE(saved_.empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(out_.str().empty());
  }
}

TEST_F(TreeTest, ReplayArgumentCountIsCheckedAfterTheHook) {
  Capture("replay");
  // Exits 1, yet saved_ holds "E": the hook ran first, then the missing argument was rejected
  // before the handler.
  EXPECT_EQ(Run({"replay", "--endpoint", "E"}), 1);
  EXPECT_EQ(saved_, std::vector<std::string>{"E"});
  EXPECT_TRUE(std::find(events_.begin(), events_.end(), "run") == events_.end());
  EXPECT_EQ(err_.str(),
            "Error: accepts 1 arg(s), received 0\n" + Child("replay").UsageString() + "\n");

  // Two words fail the same way, reporting that 2 were received.
  EXPECT_EQ(Run({"replay", "a", "b"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: accepts 1 arg(s), received 2\n" + Child("replay").UsageString() + "\n");

  EXPECT_EQ(Run({"replay", "req_1"}), 0);
  EXPECT_EQ(args_, std::vector<std::string>{"req_1"});
}

TEST_F(TreeTest, OtherCommandsIgnoreExtraWords) {
  Capture("status");
  // Commands without an argument rule pass every word to the handler.
  EXPECT_EQ(Run({"status", "one", "two"}), 0);
  EXPECT_EQ(args_, (std::vector<std::string>{"one", "two"}));
}

TEST_F(TreeTest, UnknownCommandAtTheRootSuggestsNames) {
  // Cases: swapped letters, a prefix of two commands (both listed in name order), the wrong letter
  // case, a plain prefix, and words with no suggestion. help is left out even for a close
  // misspelling.
  const std::pair<std::string, std::string> cases[] = {
      {"versoin", "\n\nDid you mean this?\n\tversion\n"},
      {"lo", "\n\nDid you mean this?\n\tlogin\n\tlogout\n"},
      {"LISTEN", "\n\nDid you mean this?\n\tlisten\n"},
      {"stat", "\n\nDid you mean this?\n\tstatus\n"},
      {"hepl", ""},  // help is never suggested
      {"xyzzy", ""},
  };
  for (const auto& [word, suggestion] : cases) {
    EXPECT_EQ(Run({word}), 1);
    EXPECT_EQ(err_.str(), "Error: unknown command \"" + word + "\" for \"fernloop-cli\"" +
                              suggestion + "\nRun 'fernloop-cli --help' for usage.\n");
    // Errors go only to standard error; standard output stays empty.
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(TreeTest, OptionErrorsShowTheCommandsUsage) {
  // An option error is followed by the usage of the command that failed, not the root's.
  EXPECT_EQ(Run({"listen", "--nope"}), 1);
  EXPECT_EQ(err_.str(), "Error: unknown flag: --nope\n" + Child("listen").UsageString() + "\n");
  EXPECT_EQ(Run({"listen", "-p", "abc"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
            "\"abc\": invalid syntax\n" +
                Child("listen").UsageString() + "\n");
  EXPECT_EQ(Run({"--nope"}), 1);
  // An unknown option at the root is followed by the root's usage.
  EXPECT_EQ(err_.str(), "Error: unknown flag: --nope\n" + root_->UsageString() + "\n");
}

TEST_F(TreeTest, HandlerErrorsShowTheCommandsUsage) {
  // Text a handler writes before failing stays on standard output; the error and the usage follow
  // on standard error.
  Child("logout").run = [](cmdline::CommandContext& ctx) -> Status {
    ctx.out() << "explained\n";
    return Error("failed to clear token: disk full");
  };
  EXPECT_EQ(Run({"logout"}), 1);
  EXPECT_EQ(out_.str(), "explained\n");
  EXPECT_EQ(err_.str(),
            "Error: failed to clear token: disk full\n" + Child("logout").UsageString() + "\n");
}

TEST_F(TreeTest, HelpCommandPrintsTheSameHelpAsTheOption) {
  // The help command must print exactly what --help prints for the same command.
  ASSERT_EQ(Run({"listen", "--help"}), 0);
  const std::string via_option = out_.str();
  ASSERT_EQ(Run({"help", "listen"}), 0);
  EXPECT_EQ(out_.str(), via_option);
  ASSERT_EQ(Run({"help"}), 0);
  EXPECT_EQ(out_.str(), root_->HelpString());
  // Help topics can name nested commands.
  ASSERT_EQ(Run({"help", "completion", "bash"}), 0);
  EXPECT_EQ(out_.str(), Child("completion").FindChild("bash")->HelpString());
}

TEST_F(TreeTest, HelpForAnUnknownTopic) {
  ASSERT_EQ(Run({"help", "nosuch"}), 0);
  EXPECT_EQ(out_.str(), "");
  // The topic words appear in brackets, each in backquotes, and no line feed is added after the
  // root usage.
  EXPECT_EQ(err_.str(), "Unknown help topic [`nosuch`]\n" + root_->UsageString());
}

TEST_F(TreeTest, RootWithWordsAfterDashDashPrintsHelp) {
  // Words after -- reach RunRoot, which prints help instead of starting onboarding.
  ASSERT_EQ(Run({"--", "anything"}), 0);
  EXPECT_EQ(out_.str(), root_->HelpString());
}

TEST_F(TreeTest, CommandWithoutHandlerPrintsItsHelp) {
  // completion has no handler, so running it prints its help to standard output and exits 0.
  ASSERT_EQ(Run({"completion"}), 0);
  EXPECT_EQ(out_.str(),
            "Generate the autocompletion script for fernloop-cli for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.\n"
            "\n"
            "Usage:\n"
            "  fernloop-cli completion [command]\n"
            "\n"
            "Available Commands:\n"
            "  bash        Generate the autocompletion script for bash\n"
            "  fish        Generate the autocompletion script for fish\n"
            "  powershell  Generate the autocompletion script for powershell\n"
            "  zsh         Generate the autocompletion script for zsh\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for completion\n"
            "\n"
            "Global Flags:\n"
            "      --endpoint string   Gateway endpoint URL (overrides config, e.g. "
            "http://127.0.0.1:7750)\n"
            "\n"
            "Use \"fernloop-cli completion [command] --help\" for more information about a "
            "command.\n");
}

TEST_F(TreeTest, ShellCommandUsageHasNoFlagsMarker) {
  // A shell subcommand's usage line has no flags marker, and it takes no words: an extra word is
  // reported as an unknown command.
  EXPECT_EQ(Child("completion").FindChild("bash")->UsageString(),
            "Usage:\n"
            "  fernloop-cli completion bash\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for bash\n"
            "      --no-descriptions   disable completion descriptions\n"
            "\n"
            "Global Flags:\n"
            "      --endpoint string   Gateway endpoint URL (overrides config, e.g. "
            "http://127.0.0.1:7750)\n");
  EXPECT_EQ(Run({"completion", "bash", "extra"}), 1);
  EXPECT_EQ(err_.str().substr(0, err_.str().find('\n')),
            "Error: unknown command \"extra\" for \"fernloop-cli completion bash\"");
}

TEST_F(TreeTest, TypedAccessorsReportMissingAndMistypedOptions) {
  Child("listen").run = [](cmdline::CommandContext& ctx) -> Status {
    // -p8080 attaches the value directly to the short form.
    EXPECT_EQ(ctx.GetInt("port").value(), 8080);
    EXPECT_TRUE(ctx.Changed("port"));
    EXPECT_FALSE(ctx.Changed("host"));
    EXPECT_EQ(ctx.GetDuration("timeout").value(), std::chrono::seconds(2));
    // A comma-separated value is split into list entries.
    EXPECT_EQ(ctx.GetStringList("header").value(), (std::vector<std::string>{"A:1", "B:2"}));
    EXPECT_TRUE(ctx.GetBool("no-reconnect").value());
    // Asking for an undefined option, or for the wrong type, returns an error with exactly these
    // texts.
    EXPECT_EQ(ctx.GetString("nope").error().message(), "flag accessed but not defined: nope");
    EXPECT_EQ(ctx.GetBool("port").error().message(),
              "trying to get bool value of flag of type int");
    return Status::Ok();
  };
  // The checks run inside the handler, and the run must also exit 0.
  EXPECT_EQ(Run({"listen", "-p8080", "--timeout=2s", "--header", "A:1,B:2", "--no-reconnect"}), 0)
      << err_.str();
}

class CompleteTest : public ::testing::Test {
 protected:
  // Complete returns candidates plus a directive line on out and a note on err; only out is
  // compared here.
  std::string Out(const std::vector<std::string>& words, bool descriptions = true) {
    return cmdline::Complete(*root_, words, descriptions).out;
  }
  std::unique_ptr<cmdline::Command> root_ = NewRootCommand();
};

TEST_F(CompleteTest, OffersSubcommandsAtTheCommandPosition) {
  // One candidate per line, followed by a tab and the short text when descriptions are on; the
  // last line is ":" and the directive number.
  EXPECT_EQ(Out({"li"}), "listen\tStart a local debug session to receive FernLoop callbacks\n:4\n");
  EXPECT_EQ(Out({"lo"}, false), "login\nlogout\n:4\n");
  // An empty word lists every visible child in name order, including help and completion.
  EXPECT_EQ(Out({""}, false),
            "completion\ndoctor\nhelp\nlisten\nlogin\nlogout\nreplay\nstatus\nversion\n:4\n");
  // A global option and its value before the command word are skipped.
  EXPECT_EQ(Out({"--endpoint", "x", "ver"}, false), "version\n:4\n");
  EXPECT_EQ(Out({"completion", ""}, false), "bash\nfish\npowershell\nzsh\n:4\n");
  EXPECT_EQ(Out({"help", "st"}, false), "status\n:4\n");
  EXPECT_EQ(Out({"__"}), ":4\n") << "hidden commands are not offered";
}

TEST_F(CompleteTest, OffersOptionNamesForADash) {
  EXPECT_EQ(Out({"listen", "--no-"}), "--no-reconnect\tDisable auto-reconnect\n:4\n");
  EXPECT_EQ(Out({"listen", "--p"}, false), "--path-prefix\n--port\n--project-id\n:4\n");
  EXPECT_EQ(Out({"status", "-"}, false), "--help\n-h\n--endpoint\n:4\n")
      << "own options first, then inherited ones";
  EXPECT_EQ(Out({"listen", "--port", "1", "--po"}, false), ":4\n")
      << "given options are not offered";
  EXPECT_EQ(Out({"listen", "--header", "a:1", "--he"}, false), "--header\n--help\n:4\n")
      << "list options may repeat";
  // login offers only one --endpoint, because its own option shadows the global one.
  EXPECT_EQ(Out({"login", "--end"}, false), "--endpoint\n:4\n");
}

TEST_F(CompleteTest, LeavesValuesAndArgumentsToTheShell) {
  // After an option that takes a value, a positional word, --, or an unknown command, no
  // candidates are given and the directive is 0.
  EXPECT_EQ(Out({"listen", "--host", ""}), ":0\n");
  EXPECT_EQ(Out({"listen", "-p", ""}), ":0\n");
  EXPECT_EQ(Out({"replay", "abc", ""}), ":0\n");
  EXPECT_EQ(Out({"listen", "--", "-"}), ":0\n");
  EXPECT_EQ(Out({"nosuch", ""}), ":0\n");
  // completion bash takes no words, so nothing is offered, but the directive is still 4.
  EXPECT_EQ(Out({"completion", "bash", ""}), ":4\n");
}

TEST_F(CompleteTest, NamesTheDirectiveOnStandardError) {
  // err names the directive whose number ends out: 4 here, 0 in the next case.
  EXPECT_EQ(cmdline::Complete(*root_, {"li"}, true).err,
            "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  EXPECT_EQ(cmdline::Complete(*root_, {"listen", "--host", ""}, true).err,
            "Completion ended with directive: ShellCompDirectiveDefault\n");
}

}  // namespace
}  // namespace fl::cli
