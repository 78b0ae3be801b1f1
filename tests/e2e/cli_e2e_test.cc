// The command tree as users see it: exact help, usage and error texts,
// exit statuses, the persisted global --endpoint, and shell completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace fl::test {
namespace {

// The global flag line that closes every usage text: under "Flags:" for the root, and under
// "Global Flags:" for the subcommands.
constexpr char kEndpointLine[] =
    "      --endpoint string   Gateway endpoint URL (overrides config, e.g. "
    "http://127.0.0.1:7750)\n";

// Commands are listed alphabetically. The text goes to standard output as part of root help, and
// to standard error after an unknown help topic.
const std::string kRootUsage = std::string(
                                   "Usage:\n"
                                   "  fernloop-cli [flags]\n"
                                   "  fernloop-cli [command]\n"
                                   "\n"
                                   "Available Commands:\n"
                                   "  completion  Generate the autocompletion script for the "
                                   "specified shell\n"
                                   "  doctor      Check environment and connectivity\n"
                                   "  help        Help about any command\n"
                                   "  listen      Start a local debug session to receive FernLoop "
                                   "callbacks\n"
                                   "  login       Login to FernLoop and save token\n"
                                   "  logout      Clear saved login token\n"
                                   "  replay      Replay a request locally from cache or gateway\n"
                                   "  status      Show current CLI connection status\n"
                                   "  version     Print the CLI version\n"
                                   "\n"
                                   "Flags:\n") +
                               kEndpointLine +
                               "  -h, --help              help for fernloop-cli\n"
                               "\n"
                               "Use \"fernloop-cli [command] --help\" for more information about "
                               "a command.\n";

// Root help is the long description, a blank line, then the usage.
const std::string kRootHelp =
    "FernLoop CLI lets you receive FernLoop callback requests locally for debugging webhooks, "
    "scheduled tasks, and delayed jobs.\n\n" +
    kRootUsage;

const std::string kListenUsage =
    std::string(
        "Usage:\n"
        "  fernloop-cli listen [flags]\n"
        "\n"
        "Flags:\n"
        "      --cacert string                       PEM file of CA certificates trusted for https "
        "request targets\n"
        "      --events-file string                  Append every event as a JSON line to this "
        "file\n"
        "      --format string                       Output format: text, json or compact (default "
        "\"text\")\n"
        "      --header strings                      Extra headers to add (format: Key:Value)\n"
        "  -h, --help                                help for listen\n"
        "      --host string                         Fallback local host for replay and legacy "
        "gateway requests\n"
        "      --insecure                            Skip certificate verification of https "
        "request targets\n"
        "      --inspect string[=\"127.0.0.1:4040\"]   Serve a local web page of this session's "
        "deliveries\n"
        "      --key string                          API key for a one-time dev session "
        "(compatibility)\n"
        "      --name string                         Session name\n"
        "      --no-reconnect                        Disable auto-reconnect\n"
        "      --path-prefix string                  Path prefix prepended to forwarded requests\n"
        "  -p, --port int                            Fallback local port for replay and legacy "
        "gateway requests\n"
        "      --project-id string                   Project ID for this debug session\n"
        "      --relay-proxy string[=\"env\"]          Dial the relay through an HTTP proxy (the "
        "environment's for the relay URL, or URL)\n"
        "      --route strings                       Send deliveries whose path starts with PREFIX "
        "to URL (format: PREFIX=URL)\n"
        "      --save                                Persist login token/config to disk when used "
        "with --token or --key\n"
        "      --summary                             Sum up the session's deliveries before the "
        "farewell (text and compact formats)\n"
        "      --timeout duration                    Forward timeout (max 60s)\n"
        "      --token string                        CLI Debug Token for a one-time session (use "
        "--save to persist login)\n"
        "\n"
        "Global Flags:\n") +
    kEndpointLine;

const std::string kReplayUsage =
    std::string(
        "Usage:\n"
        "  fernloop-cli replay <request_id> [flags]\n"
        "\n"
        "Flags:\n"
        "      --body string        Modified request body\n"
        "      --body-file string   File containing modified request body\n"
        "      --cacert string      PEM file of CA certificates trusted for https request targets\n"
        "      --format string      Output format: text, json or compact (default \"text\")\n"
        "  -h, --help               help for replay\n"
        "      --host string        Local host address\n"
        "      --insecure           Skip certificate verification of https request targets\n"
        "  -p, --port int           Local port to forward to\n"
        "      --route strings      Send deliveries whose path starts with PREFIX to URL (format: "
        "PREFIX=URL)\n"
        "      --timeout duration   Forward timeout\n"
        "\n"
        "Global Flags:\n") +
    kEndpointLine;

// login defines its own --endpoint, so its help has no Global Flags section. The same local flag
// explains why "--endpoint x login" saves nothing in the test below.
const std::string kLoginHelp =
    "Authenticate with FernLoop CLI Gateway using a CLI Debug Token.\n"
    "\n"
    "The debug token is exchanged for a short-lived Gateway JWT stored locally.\n"
    "Use --token for production login.\n"
    "\n"
    "Quick one-time session (no saved config):\n"
    "  fernloop-cli listen --token <debug_token> --port 3000\n"
    "\n"
    "Interactive onboarding:\n"
    "  fernloop-cli\n"
    "\n"
    "Examples:\n"
    "  fernloop-cli login --token fld_xxxxxxxx\n"
    "  fernloop-cli login --token fld_xxxxxxxx --endpoint http://127.0.0.1:7750\n"
    "  fernloop-cli --endpoint http://127.0.0.1:7750\n"
    "  fernloop-cli login --api-key flk_xxxxxxxx  (dev compatibility only)\n"
    "\n"
    "Usage:\n"
    "  fernloop-cli login [flags]\n"
    "\n"
    "Flags:\n"
    "      --api-key string    FernLoop API key for local dev compatibility\n"
    "      --endpoint string   Gateway endpoint URL (deprecated; prefer global --endpoint)\n"
    "  -h, --help              help for login\n"
    "      --token string      CLI Debug Token from the admin dashboard\n";

// Trusting a CA means nothing when nothing is verified: one of the two
// options is a mistake.
const std::string kTlsOptionsError =
    "Error: if any flags in the group [cacert insecure] are set none of the others can be; "
    "[cacert insecure] were all set\n";

// Each test gets its own temporary directory as HOME and APPDATA, so any saved configuration lands
// there, where ConfigExists looks.
class CliTest : public ::testing::Test {
 protected:
  // Listed variables the test does not supply are given no value, so the caller's environment
  // cannot change the output. A test's own value wins, but HOME and APPDATA are always replaced.
  // Each run is limited to 20 seconds.
  ProcessResult Run(std::vector<std::string> args, const std::string& binary = "fernloop-cli",
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o;
    o.argv = {BinaryPath(binary)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.env["HOME"] = home_.path();
    o.env["APPDATA"] = home_.path();
    for (const char* name : {"FERNLOOP_ENDPOINT", "FERNLOOP_TOKEN", "FERNLOOP_PROJECT_ID",
                             "FERNLOOP_PORT", "FERNLOOP_LOG_LEVEL", "FERNLOOP_TEST_TIMINGS"}) {
      if (!o.env.contains(name)) o.env[name] = std::nullopt;
    }
    return RunProcess(o, std::chrono::seconds(20));
  }
  // The path is relative to the temporary home.
  bool ConfigExists() const { return home_.Exists("fernloop/config.yaml"); }

  TempDir home_;
};

// Output is a version line, a build line and a runtime line. The fixed head is compared exactly,
// and the runtime part only for shape.
TEST_F(CliTest, VersionPrintsThreeLines) {
  const ProcessResult r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = "FernLoop CLI v0.1.3\nBuild: 2026-07-11\nRuntime: ";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  const std::string runtime = r.out.substr(head.size());
  EXPECT_GT(runtime.size(), 1u);
  // The only newline must be the last character, and the check above requires at least one other
  // character before it.
  EXPECT_EQ(runtime.find('\n'), runtime.size() - 1) << "exactly three lines";
}

#ifdef __linux__
// The libraries the program needs are ordinary needed libraries, so that
// package tools see them and a missing one is reported by the loader at
// start; HTTP and the YAML reader are the program's own, so no HTTP or YAML
// library is among them.
TEST_F(CliTest, NeededLibrariesAreTheSystemsTlsAndNoHttpOrYamlLibrary) {
  // readelf -d prints the dynamic section, where NEEDED lines name the shared libraries. Exit
  // status 127 is taken to mean readelf is missing, and the test is skipped.
  const ProcessResult r = fl::test::RunProcess(
      {{"/usr/bin/readelf", "-d", std::string(FL_BINARY_DIR) + "/bin/fernloop-cli"}});
  if (r.exit_code == 127) GTEST_SKIP() << "readelf is not installed";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)             Shared library: [libssl.so"), std::string::npos)
      << r.out;
  // These checks search the whole dump, not just the NEEDED lines.
  EXPECT_EQ(r.out.find("curl"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("yaml"), std::string::npos) << r.out;
}
#endif

// Covers --help, -h, help, "--" followed by a word, and no arguments at all. Each prints root help
// on standard output with status 0. Help must not create the configuration file.
TEST_F(CliTest, RootHelpInEveryForm) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"--", "anything"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = Run(args);  // standard input is a pipe, not a terminal
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(ConfigExists()) << "help loads no configuration";
}

// "help listen" and "listen --help" give identical text. Each is a one-line description, a blank
// line, then usage, except login, whose help is its own longer text.
TEST_F(CliTest, CommandHelpTexts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"listen", "--help"},
       "Start a local debug session to receive FernLoop callbacks\n\n" + kListenUsage},
      {{"help", "listen"},
       "Start a local debug session to receive FernLoop callbacks\n\n" + kListenUsage},
      {{"replay", "-h"}, "Replay a request locally from cache or gateway\n\n" + kReplayUsage},
      {{"login", "--help"}, kLoginHelp},
      {{"doctor", "--help"},
       "Check environment and connectivity\n\n"
       "Usage:\n  fernloop-cli doctor [flags]\n\nFlags:\n"
       "  -h, --help       help for doctor\n"
       "  -p, --port int   Local port to check (default from config)\n\nGlobal Flags:\n" +
           std::string(kEndpointLine)},
      {{"status", "--help"},
       "Show current CLI connection status\n\n"
       "Usage:\n  fernloop-cli status [flags]\n\nFlags:\n"
       "  -h, --help   help for status\n\nGlobal Flags:\n" +
           std::string(kEndpointLine)},
      {{"help", "logout"},
       "Clear saved login token\n\n"
       "Usage:\n  fernloop-cli logout [flags]\n\nFlags:\n"
       "  -h, --help   help for logout\n\nGlobal Flags:\n" +
           std::string(kEndpointLine)},
      {{"version", "--help"},
       "Print the CLI version\n\n"
       "Usage:\n  fernloop-cli version [flags]\n\nFlags:\n"
       "  -h, --help   help for version\n\nGlobal Flags:\n" +
           std::string(kEndpointLine)},
      {{"help", "help"},
       "Help provides help for any command in the application.\n"
       "Simply type fernloop-cli help [path to command] for full details.\n\n"
       "Usage:\n  fernloop-cli help [command] [flags]\n\nFlags:\n"
       "  -h, --help   help for help\n\nGlobal Flags:\n" +
           std::string(kEndpointLine)},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

// An unknown topic still exits 0, with nothing on standard output. The words appear in brackets,
// each in backquotes. A word holding ESC is shown double-quoted with the ESC escaped, and the
// two-byte C1 character is shown as an escape.
TEST_F(CliTest, HelpForAnUnknownTopicSucceeds) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"help", "nosuch"}, "[`nosuch`]"},
      {{"help", "a\tb", "caf\xc3\xa9"}, "[`a\tb` `caf\xc3\xa9`]"},
      {{"help", "x\x1b[2J"}, "[\"x\\x1b[2J\"]"},
      // A C1 control may stand in backquotes; it is shown, not sent.
      {{"help",
        "\xc2\x9b"
        "2J"},
       "[`\\x9b2J`]"},
  };
  for (const auto& [args, topic] : cases) {
    SCOPED_TRACE(topic);
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unknown help topic " + topic + "\n" + kRootUsage);
  }
}

// A misspelled command exits 1 with the closest command name offered on standard error.
TEST_F(CliTest, UnknownCommandSuggestsTheNearestName) {
  const ProcessResult r = Run({"versoin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"versoin\" for \"fernloop-cli\"\n"
            "\n"
            "Did you mean this?\n"
            "\tversion\n"
            "\n"
            "Run 'fernloop-cli --help' for usage.\n");
}

// Each bad flag, value or argument count exits 1, with standard output empty. Standard error holds
// the error line, the command's usage and one extra blank line. Control characters in a typed flag
// are shown escaped. --cacert and --insecure conflict in any order and in either spelling.
TEST_F(CliTest, OptionAndArgumentErrorsShowUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"listen", "--nope"}, "Error: unknown flag: --nope\n" + kListenUsage + "\n"},
      {{"listen", "-p", "abc"},
       "Error: invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax\n" +
           kListenUsage + "\n"},
      {{"listen", "--timeout", "5"},
       "Error: invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration "
       "\"5\"\n" +
           kListenUsage + "\n"},
      {{"listen", "--host"}, "Error: flag needs an argument: --host\n" + kListenUsage + "\n"},
      {{"replay"}, "Error: accepts 1 arg(s), received 0\n" + kReplayUsage + "\n"},
      {{"replay", "a", "b"}, "Error: accepts 1 arg(s), received 2\n" + kReplayUsage + "\n"},
      {{"replay", "-x", "a"}, "Error: unknown shorthand flag: 'x' in -x\n" + kReplayUsage + "\n"},
      // A typed word reaches the terminal without its control characters.
      {{"listen", "--n\x1b]0;t\x07o\x9b"},
       "Error: unknown flag: --n\\x1b]0;t\\x07o\\x9b\n" + kListenUsage + "\n"},
      {{"listen", "--insecure", "--cacert", "ca.pem"}, kTlsOptionsError + kListenUsage + "\n"},
      {{"replay", "req_1", "--cacert=ca.pem", "--insecure=true"},
       kTlsOptionsError + kReplayUsage + "\n"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

// A global --endpoint before the subcommand is written to the configuration file, even for status.
TEST_F(CliTest, GlobalEndpointIsPersisted) {
  Run({"--endpoint", "http://127.0.0.1:7750", "status"});
  ASSERT_TRUE(ConfigExists());
  EXPECT_NE(home_.Read("fernloop/config.yaml").find("endpoint: http://127.0.0.1:7750\n"),
            std::string::npos)
      << home_.Read("fernloop/config.yaml");
}

// The endpoint is saved although replay then fails on its argument count.
TEST_F(CliTest, EndpointIsPersistedEvenWhenArgumentsAreWrong) {
  EXPECT_EQ(Run({"replay", "--endpoint=http://127.0.0.1:7751"}).exit_code, 1);
  ASSERT_TRUE(ConfigExists());
  EXPECT_NE(home_.Read("fernloop/config.yaml").find("endpoint: http://127.0.0.1:7751\n"),
            std::string::npos);
}

TEST_F(CliTest, ContradictoryTargetOptionsStopTheCommandBeforeAnythingElse) {
  // Not even the global --endpoint is saved, and the CA file is not looked at.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--endpoint", "http://127.0.0.1:7750", "listen", "--cacert", "/none.pem", "--insecure"},
           {"replay", "req_1", "--insecure", "--endpoint=http://127.0.0.1:7750", "--cacert=x"},
       }) {
    // The conflict error comes first, followed directly by Usage. No configuration is written, and
    // the nonexistent CA path is never reported.
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(kTlsOptionsError + "Usage:\n", 0), 0u) << r.err;
    EXPECT_FALSE(ConfigExists());
  }
}

// Help in any position, and login, whose own --endpoint takes the value, must leave no
// configuration file behind.
TEST_F(CliTest, HelpAndLoginLeaveTheConfigurationAlone) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help", "--endpoint", "http://x"},
           {"status", "--help", "--endpoint", "http://x"},
           {"--endpoint", "http://x", "status", "-h"},
           {"--endpoint", "http://x", "login"},  // login's own option takes the value
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Run(args);
    EXPECT_FALSE(ConfigExists());
  }
}

// Each script must mention the program and its hidden __complete command. --no-descriptions
// switches to __completeNoDesc, and no script writes configuration.
TEST_F(CliTest, CompletionScriptsForEachShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    const ProcessResult r = Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("fernloop-cli"), std::string::npos);
    EXPECT_NE(r.out.find("__complete"), std::string::npos);
    const ProcessResult plain = Run({"completion", shell, "--no-descriptions"});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_NE(plain.out.find("__completeNoDesc"), std::string::npos);
  }
  EXPECT_FALSE(ConfigExists());
}

// Each candidate is "word<TAB>description" on its own line, and the last line ":4" is the
// directive number, which standard error names. The no-description form prints bare words.
TEST_F(CliTest, CompletionRequestProtocol) {
  const ProcessResult r = Run({"__complete", "listen", "--no-"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "--no-reconnect\tDisable auto-reconnect\n:4\n");
  EXPECT_EQ(r.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  EXPECT_EQ(Run({"__completeNoDesc", "ver"}).out, "version\n:4\n");
}

// Loads the bash script into a plain (non-interactive) bash, sets the
// completion variables as bash would for `line`, and returns COMPREPLY.
std::string BashComplete(const TempDir& dir, const std::string& line) {
  // The script exits 9 if sourcing fails and 8 if no completion is registered. It splits LINE into
  // COMP_WORDS and adds an empty word when LINE ends in a space, so the cursor sits on a new word.
  // The cursor is set to the end of the line.
  ProcessOptions o;
  o.argv = {"/bin/bash", "-c",
            "source <(fernloop-cli completion bash) || exit 9\n"
            "read -ra COMP_WORDS <<< \"$LINE\"\n"
            "[[ $LINE == *' ' ]] && COMP_WORDS+=('')\n"
            "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
            "COMP_LINE=$LINE; COMP_POINT=${#LINE}\n"
            "complete -p fernloop-cli >/dev/null || exit 8\n"
            "__fernloop_cli_complete\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n"};
  const std::string bin = BinaryPath("fernloop-cli");
  // The built binary's directory comes first on PATH, so the script's calls to fernloop-cli reach
  // it.
  o.env["PATH"] = bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin";
  o.env["HOME"] = dir.path();
  o.env["APPDATA"] = dir.path();
  o.env["LINE"] = line;
  const ProcessResult r = RunProcess(o, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST_F(CliTest, BashCompletionCompletesCommandsAndOptions) {
  // COMPREPLY entries come one per line. The shells come back sorted. For a --host value nothing
  // is offered, and printf with no elements still prints one empty line.
  EXPECT_EQ(BashComplete(home_, "fernloop-cli li"), "listen\n");
  EXPECT_EQ(BashComplete(home_, "fernloop-cli listen --no-"), "--no-reconnect\n");
  EXPECT_EQ(BashComplete(home_, "fernloop-cli lo"), "login\nlogout\n");
  EXPECT_EQ(BashComplete(home_, "fernloop-cli completion "), "bash\nfish\npowershell\nzsh\n");
  EXPECT_EQ(BashComplete(home_, "fernloop-cli listen --host "), "\n") << "values: nothing offered";
}

// Only the test-seams build checks FERNLOOP_TEST_TIMINGS: an unknown name exits 2 with that name
// on standard error. Known names with durations pass, and the ordinary build ignores the variable.
TEST_F(CliTest, TestBuildReadsShortenedTimings) {
  const std::map<std::string, std::optional<std::string>> bad = {
      {"FERNLOOP_TEST_TIMINGS", "ws_read_deadline=300ms,nope=1s"}};
  const ProcessResult seams = Run({"version"}, "fernloop-cli-testseams", bad);
  EXPECT_EQ(seams.exit_code, 2);
  EXPECT_EQ(seams.err, "FERNLOOP_TEST_TIMINGS: unknown timing nope\n");
  EXPECT_EQ(Run({"version"}, "fernloop-cli", bad).exit_code, 0) << "the real program ignores it";
  EXPECT_EQ(Run({"version"}, "fernloop-cli-testseams",
                {{"FERNLOOP_TEST_TIMINGS", "ws_read_deadline=300ms,ws_ping_period=100ms"}})
                .exit_code,
            0);
}

}  // namespace
}  // namespace fl::test
