/*
 * Drives Execute on small in-memory trees and compares exit codes and both output streams word for
 * word. The cases cover how control characters are shown in error reports, that exclusive options
 * given together stop a command before anything runs, and that --help takes priority. Edit
 * distance is also checked directly.
 */
#include "cmdline/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fl::cmdline {
namespace {

TEST(EditDistanceTest, IgnoresCase) {
  // Swapping two letters costs two edits, which is right at the limit where a suggestion is still
  // offered.
  EXPECT_EQ(EditDistanceIgnoreCase("versoin", "version"), 2);
  EXPECT_EQ(EditDistanceIgnoreCase("LISTEN", "listen"), 0);
  EXPECT_EQ(EditDistanceIgnoreCase("", "abc"), 3);
  EXPECT_EQ(EditDistanceIgnoreCase("kitten", "sitting"), 3);
}

// A root with one subcommand `run` whose handler fails with `message`.
std::unique_ptr<Command> FailingTree(std::string message) {
  auto root = std::make_unique<Command>();
  root->use = "prog";
  auto sub = std::make_unique<Command>();
  sub->use = "run";
  sub->short_text = "Run it";
  sub->flags = {{"path", 0, FlagType::kString, "A path", ""}};
  // The handler ignores its context and always fails with the given message, so that message
  // reaches the error report unchanged.
  sub->run = [message = std::move(message)](CommandContext&) -> Status { return Error(message); };
  root->Add(std::move(sub));
  return root;
}

struct Report {
  int code;
  std::string out, err;
};

Report RunLine(const Command& root, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // Default options have no start-up hooks.
  const int code = Execute(root, args, out, err, ExecuteOptions{});
  return {code, out.str(), err.str()};
}

// Error messages carry outside text (a server's answer, a typed word, a
// path); on the error stream it must not drive the terminal, while plain
// messages stay byte for byte.
TEST(ExecuteTest, TheErrorReportShowsControlCharactersAsHex) {
  // Each case pairs a handler's message with what must appear after "Error: ". Plain text, UTF-8,
  // tabs, line feeds and a trailing CR are kept. ESC, BEL, CR inside the text, C1 bytes, DEL and
  // NUL turn into \xNN escapes.
  const struct {
    std::string message, shown;
  } cases[] = {
      {"create session: API error 4001: quota exceeded",
       "create session: API error 4001: quota exceeded"},
      {"caf\xc3\xa9\ttab, \"quotes\" and 100%", "caf\xc3\xa9\ttab, \"quotes\" and 100%"},
      {"line one\nline two", "line one\nline two"},
      {"API error 4001: \x1b]0;pwned\x07\x1b[2J\x1b[H",
       "API error 4001: \\x1b]0;pwned\\x07\\x1b[2J\\x1b[H"},
      {"open events file /tmp/a\rb\x9b"
       "c: No such file",
       "open events file /tmp/a\\x0db\\x9bc: No such file"},
      {"c1 \xc2\x9b"
       "6n, del \x7f, nul " +
           std::string(1, '\0'),
       "c1 \\x9b6n, del \\x7f, nul \\x00"},
      {"ends with CR\r", "ends with CR\r"},  // a CR before the line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto root = FailingTree(c.message);
    const Report r = RunLine(*root, {"run"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The report is the error line, then the usage text, then the extra line feed from
    // ReportError.
    EXPECT_EQ(r.err, "Error: " + c.shown + "\n" + root->FindChild("run")->UsageString() + "\n");
  }
}

TEST(ExecuteTest, TypedWordsInFrameworkErrorsAreShownSafely) {
  const auto root = FailingTree("unused");
  // The unknown option is named up to its '=', and its escape byte is shown as hex.
  Report r = RunLine(*root, {"run", "--pa\x1b[2Jth=x"});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 checks whether the text starts with the expected prefix.
  EXPECT_EQ(r.err.rfind("Error: unknown flag: --pa\\x1b[2Jth\nUsage:\n", 0), 0u) << r.err;

  // An unknown word at the root fails in Find, so the report ends with a pointer to --help. After
  // quoting, BEL shows as \a and ESC as \x1b.
  r = RunLine(*root, {"r\x1b]0;t\x07"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "Error: unknown command \"r\\x1b]0;t\\a\" for \"prog\"\nRun 'prog --help' for usage.\n");
}

// A root with `run`, whose options --a, --b and --c form one exclusive group.
std::unique_ptr<Command> ExclusiveTree(std::vector<std::string>* events) {
  auto root = std::make_unique<Command>();
  root->use = "prog";
  auto sub = std::make_unique<Command>();
  sub->use = "run";
  sub->flags = {{"a", 0, FlagType::kString, "A", ""},
                {"b", 0, FlagType::kBool, "B", ""},
                {"c", 0, FlagType::kString, "C", ""},
                {"d", 0, FlagType::kString, "D", ""}};
  // The group is declared out of name order, so the message shows the declared order next to the
  // sorted given names.
  sub->exclusive_flags = {{"c", "b", "a"}};
  sub->args = [events](const Command&, const std::vector<std::string>&) -> Status {
    events->push_back("args");
    return Status::Ok();
  };
  sub->run = [events](CommandContext&) -> Status {
    events->push_back("run");
    return Status::Ok();
  };
  root->Add(std::move(sub));
  return root;
}

TEST(ExecuteTest, ExclusiveOptionsGivenTogetherAreAnOptionError) {
  // Setting --a to an empty value and --b to false still count as given. Option --d is outside the
  // group and never conflicts.
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: the command runs
  } cases[] = {
      {{"run"}, ""},
      {{"run", "--a", "x"}, ""},
      {{"run", "--b", "--d", "y"}, ""},
      {{"run", "--a=", "--b=false"},
       "if any flags in the group [c b a] are set none of the others can be; [a b] were all set"},
      {{"run", "--c", "z", "--b", "--a", "x"},
       "if any flags in the group [c b a] are set none of the others can be; [a b c] were all set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    std::vector<std::string> events;
    const auto root = ExclusiveTree(&events);
    ExecuteOptions options;
    // The hook records itself, so the event list can prove the order of hook, argument rule and
    // handler.
    options.initializers.emplace_back([&events](CommandContext&) { events.emplace_back("hook"); });
    std::ostringstream out, err;
    const int code = Execute(*root, c.args, out, err, options);
    if (c.error.empty()) {
      EXPECT_EQ(code, 0) << err.str();
      EXPECT_EQ(events, (std::vector<std::string>{"hook", "args", "run"}));
      continue;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Error: " + c.error + "\n" + root->FindChild("run")->UsageString() + "\n");
    // An empty event list shows the exclusive check ran before the hook, the argument rule and the
    // handler.
    EXPECT_TRUE(events.empty()) << "nothing may run before the option error";
  }
}

TEST(ExecuteTest, HelpWinsOverExclusiveOptions) {
  std::vector<std::string> events;
  const auto root = ExclusiveTree(&events);
  // Conflicting options together with --help print help with exit code 0, and nothing runs.
  const Report r = RunLine(*root, {"run", "--a", "x", "--b", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, root->FindChild("run")->HelpString());
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace fl::cmdline
