// login, logout and the interactive onboarding, run as a user runs them:
// the real program against the in-process gateway simulator, with its own
// configuration directory, and a pseudo-terminal where a terminal matters.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/decode.h"
#include "config/yaml.h"
#include "platform/owned_descriptor.h"
#include "tests/e2e/session_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;

// Terminal output turns each line feed into CR LF; compare without the CRs.
std::string NoCR(std::string s) {
  // Removes every '\r' wherever it sits, not only before a line feed: "a\r\nb\r\n" becomes
  // "a\nb\n". The argument is taken by value, so the caller's output stays as captured.
  std::erase(s, '\r');
  return s;
}

// Each test gets a fresh temporary home directory and a fresh simulator. Every process a test
// starts is pointed at both of them through Options.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, which BaseUrl later reports. A failed start stops
    // the test before any program runs.
    auto port = sim_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().message();
  }

  // Builds the command line and environment for one run. argv[0] is the built binary, and the
  // test's arguments follow it.
  ProcessOptions Options(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o;
    o.argv = {BinaryPath("fernloop-cli")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    // HOME and APPDATA are set after the caller's map is copied, so they always win and the
    // configuration lands under home_/fernloop.
    o.env["HOME"] = home_.path();
    o.env["APPDATA"] = home_.path();
    // Each listed FERNLOOP_ variable is pinned to nullopt unless the test names it itself. A value
    // the test passes, such as FERNLOOP_TOKEN, is kept as given.
    for (const char* name : {"FERNLOOP_ENDPOINT", "FERNLOOP_TOKEN", "FERNLOOP_PROJECT_ID",
                             "FERNLOOP_PORT", "FERNLOOP_LOG_LEVEL", "FERNLOOP_TEST_TIMINGS"}) {
      if (!o.env.contains(name)) o.env[name] = std::nullopt;
    }
    // NO_COLOR defaults to "1" in the same way. A test that passes NO_COLOR with no value, as
    // LoginLinesArePlainOnATerminal does, keeps that nullopt instead.
    if (!o.env.contains("NO_COLOR")) o.env["NO_COLOR"] = "1";
    return o;
  }

  ProcessResult Run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    // Runs the program to completion with a 20 second limit and returns its exit status and both
    // output streams.
    return RunProcess(Options(std::move(args), std::move(env)), 20s);
  }

  // The program on a pseudo-terminal with no command: the onboarding.
  std::unique_ptr<Process> StartOnTerminal(
      std::vector<std::string> args = {},
      std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o = Options(std::move(args), std::move(env));
    // With a pseudo-terminal the program sees a terminal on its standard streams. The caller then
    // drives it through the returned Process.
    o.pty = true;
    return std::make_unique<Process>(o);
  }

  std::string ConfigDir() const { return home_.path() + "/fernloop"; }
  bool ConfigExists() const { return home_.Exists("fernloop/config.yaml"); }
  std::string ConfigText() const { return home_.Read("fernloop/config.yaml"); }

  // The saved record, read the way the program reads it.
  config::Config SavedConfig() const { return SavedConfigIn(home_.path()); }

  // Writes with the same encoder the comparisons use, so ConfigText can be checked byte for byte
  // against EncodeConfig of an expected record.
  void WriteConfig(const config::Config& cfg) const {
    home_.Write("fernloop/config.yaml", config::EncodeConfig(cfg));
  }

  // A configuration pointing at the simulator.
  config::Config SimConfig() const {
    // Only the endpoint differs from the defaults. Tests start from this value so that any other
    // field the program changes shows up in the comparison.
    config::Config cfg = config::DefaultConfig();
    cfg.endpoint = sim_.BaseUrl();
    return cfg;
  }

  // The usage text of a command, taken from its --help output.
  std::string UsageOf(std::vector<std::string> args) {
    // Keeps everything from "Usage:\n" onward. For help text "Lists…\nUsage:\n  fernloop-cli
    // login" it returns "Usage:\n  fernloop-cli login". If the marker is missing, find gives npos
    // and substr throws.
    args.emplace_back("--help");
    const std::string help = Run(args).out;
    return help.substr(help.find("Usage:\n"));
  }

  std::vector<sim::ApiCall> LoginCalls() const {
    std::vector<sim::ApiCall> out;
    // Matches the target exactly and keeps the simulator's order, so back() is the most recent
    // login request.
    for (const sim::ApiCall& c : sim_.ApiCalls()) {
      if (c.target == "/api/cli/auth/login") out.push_back(c);
    }
    return out;
  }

  // Interrupts a running session and checks that it ended in order.
  void InterruptSession(Process& p) {
    // The order matters here: first the banner, then exactly one relay connection, then the
    // signal. Sending SIGINT earlier would test a different path.
    ASSERT_TRUE(p.WaitForOutput("Connected to FernLoop CLI Gateway")) << p.Output();
    ASSERT_TRUE(sim_.WaitForRelayConnection(1, 10s));
    // The interrupt is only caught once the relay is up; give the program a
    // moment to reach its wait.
    std::this_thread::sleep_for(300ms);
    p.Signal(SIGINT);
    const ProcessResult r = p.Wait(20s);
    // A clean interrupt must exit with status 0. The goodbye line must start on a line of its own,
    // after the output that came before it.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(NoCR(r.out).find("\n✔ Session closed. Goodbye.\n"), std::string::npos) << r.out;
  }

  // Members are destroyed in reverse order, so sim_ is stopped before home_ goes away.
  TempDir home_;
  sim::GatewaySim sim_;
};

// --- login ------------------------------------------------------------------

TEST_F(LoginTest, DebugTokenLoginSavesTheGatewayToken) {
  // The typed token starts with fld_, while the one saved must be the flt_ token the gateway
  // returns. The expected file is SimConfig with only the token and project changed.
  sim_.AddDebugToken("fld_good", {.default_project_id = "proj_a", .scope_type = "project"});
  const ProcessResult r = Run({"login", "--token", "fld_good", "--endpoint", sim_.BaseUrl()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "✔ Login successful. Config saved to " + ConfigDir() +
                       "/config.yaml\n  Scope: project\n");

  const auto calls = LoginCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The request body carries only the typed token, in exactly this JSON form.
  EXPECT_EQ(calls[0].body, R"({"token":"fld_good"})");

  const config::Config saved = SavedConfig();
  EXPECT_TRUE(saved.token.starts_with("flt_")) << "the gateway's token, not the typed one";
  config::Config want = SimConfig();
  want.token = saved.token;
  want.project_id = "proj_a";
  EXPECT_EQ(ConfigText(), config::EncodeConfig(want));
}

// A key id of 8 characters is shown whole, 9 characters are cut to the first 8 plus "...", and an
// empty id drops the Key line.
TEST_F(LoginTest, ApiKeyLoginShowsAppAndShortenedKey) {
  const struct {
    std::string key_id;
    std::string shown;
  } cases[] = {
      {"12345678", "12345678"},
      {"123456789", "12345678..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_id);
    // Naming the key after the id length gives flk_8, flk_9 and flk_0, so each case registers a
    // distinct key.
    const std::string key = "flk_" + std::to_string(c.key_id.size());
    sim_.AddApiKey(key, {.default_project_id = "proj_k",
                         .app_id = "app_1",
                         .key_id = c.key_id,
                         .scope_type = "project"});
    const ProcessResult r = Run({"login", "--api-key", key, "--endpoint", sim_.BaseUrl()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string want =
        "✔ Login successful. Config saved to " + ConfigDir() + "/config.yaml\n  App: app_1\n";
    if (!c.shown.empty()) want += "  Key: " + c.shown + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(LoginCalls().back().body, R"({"api_key":")" + key + R"("})");
    EXPECT_EQ(SavedConfig().project_id, "proj_k");
  }
}

// When both flags are given, exactly one login request is sent and it uses the token. The output
// shows the token's Scope line, not an App line.
TEST_F(LoginTest, TokenWinsOverApiKey) {
  sim_.AddDebugToken("fld_both", {.app_id = "app_t", .scope_type = "app"});
  sim_.AddApiKey("flk_both");
  const ProcessResult r =
      Run({"login", "--api-key", "flk_both", "--token", "fld_both", "--endpoint", sim_.BaseUrl()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✔ Login successful. Config saved to " + ConfigDir() + "/config.yaml\n  Scope: app\n");
  const auto calls = LoginCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"token":"fld_both"})");
}

TEST_F(LoginTest, LoginWithoutCredentialsTouchesNothing) {
  // Without a credential the command fails before any request is made: the error names --token,
  // the usage follows, and no file is written.
  const ProcessResult r = Run({"login", "--endpoint", sim_.BaseUrl()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: --token is required\n" + UsageOf({"login"}) + "\n");
  EXPECT_FALSE(ConfigExists());
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(LoginTest, FailedLoginNamesOnlyTheEndpointAndKeepsTheSavedToken) {
  config::Config before = SimConfig();
  before.token = "flt_previous";
  before.project_id = "proj_previous";
  // An unused local port gives a connection failure whose wording comes from the transport, which
  // is why that case checks only the prefix and the tail.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(UnusedPort());
  const struct {
    std::vector<std::string> args;
    std::string endpoint;
    std::string cause;  // empty: only the prefix is stable (transport text)
    std::string hint;
  } cases[] = {
      {{"--token", "fld_secret_1", "--endpoint", unreachable},
       unreachable,
       "",
       "the debug token is active"},
      {{"--token", "fld_secret_2"},
       sim_.BaseUrl(),
       "API error 4001: invalid debug token",
       "the debug token is active"},
      {{"--api-key", "flk_secret_3"},
       sim_.BaseUrl(),
       "API error 4001: invalid api key",
       "the API key is valid"},
  };
  const std::string usage = UsageOf({"login"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Each case starts again from the same saved record, so one case's endpoint cannot leak into
    // the next.
    WriteConfig(before);
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string tail = "\n  Make sure " + c.hint + " and the gateway is running at " +
                             c.endpoint + "\n" + usage + "\n";
    if (!c.cause.empty()) {
      EXPECT_EQ(r.err, "Error: login failed: " + c.cause + tail);
    } else {
      EXPECT_TRUE(r.err.starts_with("Error: login failed: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
    }
    // The credential passed on the command line must never appear on stderr, whatever the failure.
    EXPECT_EQ(r.err.find(c.args[1]), std::string::npos) << "credential printed: " << r.err;

    // The endpoint given with the command is saved even though the login
    // failed; the token and project stay.
    config::Config want = before;
    // Only the first case names a new endpoint. The other two run without --endpoint, so the saved
    // BaseUrl stays unchanged.
    want.endpoint = c.endpoint;
    EXPECT_EQ(ConfigText(), config::EncodeConfig(want));
  }
}

TEST_F(LoginTest, EmptyDefaultProjectKeepsTheSavedProject) {
  sim_.AddDebugToken("fld_noproj", {.default_project_id = ""});
  sim_.AddDebugToken("fld_proj", {.default_project_id = "proj_new"});
  config::Config cfg = SimConfig();
  cfg.project_id = "proj_saved";
  WriteConfig(cfg);

  // The order is deliberate. An empty default project leaves proj_saved alone, and only then does
  // a non-empty one replace it.
  ASSERT_EQ(Run({"login", "--token", "fld_noproj"}).exit_code, 0);
  EXPECT_EQ(SavedConfig().project_id, "proj_saved");
  ASSERT_EQ(Run({"login", "--token", "fld_proj"}).exit_code, 0);
  EXPECT_EQ(SavedConfig().project_id, "proj_new");
}

TEST_F(LoginTest, CarriageReturnInTokenInjectsNoHeader) {
  // The line break would start a new header line if the token were copied into a request
  // unchecked.
  const std::string evil = "fld_x\r\nX-Injected: 1";
  const ProcessResult r = Run({"login", "--token", evil, "--endpoint", sim_.BaseUrl()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("fld_x"), std::string::npos) << r.err;
  // If the program sends nothing at all, this loop has nothing to check and passes. The assertions
  // only constrain requests that were actually made.
  for (const sim::ApiCall& c : sim_.ApiCalls()) {
    for (const auto& [name, value] : c.headers) {
      EXPECT_NE(name, "X-Injected");
      EXPECT_EQ(value.find('\n'), std::string::npos) << name;
    }
  }
}

// The NO_COLOR variable is left without a value, and the output is on a terminal. The result lines
// must still match exactly once CRs are removed, with no extra control text.
TEST_F(LoginTest, LoginLinesArePlainOnATerminal) {
  sim_.AddApiKey("flk_tty", {.app_id = "app_1", .key_id = "k1"});
  ProcessOptions o =
      Options({"login", "--api-key", "flk_tty", "--endpoint", sim_.BaseUrl()}, {{"NO_COLOR", {}}});
  o.pty = true;
  const ProcessResult r = RunProcess(o, 20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(NoCR(r.out), "✔ Login successful. Config saved to " + ConfigDir() +
                             "/config.yaml\n  App: app_1\n  Key: k1\n");
}

// --- logout -----------------------------------------------------------------

TEST_F(LoginTest, LogoutWithoutFileCreatesDefaults) {
  // The first run creates the file with the default record. The second run finds that same record
  // and must leave it identical.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ProcessResult r = Run({"logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "✔ Logged out. Token cleared.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ConfigText(), config::EncodeConfig(config::DefaultConfig()));
  }
}

TEST_F(LoginTest, LogoutClearsOnlyTheToken) {
  sim_.AddDebugToken("fld_out", {.default_project_id = "proj_o"});
  // The login is made first so that logout has a token and project to act on. Reset then clears
  // the recorded calls, so the check at the end sees only the logout's traffic.
  ASSERT_EQ(Run({"login", "--token", "fld_out", "--endpoint", sim_.BaseUrl()}).exit_code, 0);
  ASSERT_FALSE(SavedConfig().token.empty());
  sim_.Reset();

  const ProcessResult r = Run({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✔ Logged out. Token cleared.\n");
  config::Config want = SimConfig();
  want.project_id = "proj_o";
  // The endpoint and project survive the logout. Only the token reverts to its value in SimConfig.
  EXPECT_EQ(ConfigText(), config::EncodeConfig(want));
  EXPECT_TRUE(sim_.ApiCalls().empty()) << "nothing is revoked at the gateway";
}

TEST_F(LoginTest, LogoutReportsAnUnwritableConfiguration) {
  // A directory where the file should be: it can be neither read nor written.
  home_.Write("fernloop/config.yaml/keep", "");
  const ProcessResult r = Run({"logout"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: failed to clear token: ")) << r.err;
}

// Names of files created in a folder, as the kernel reports them (inotify).
class CreationWatch {
 public:
  // The descriptor is non-blocking, so Drain can read until the queue is empty. If the watch
  // cannot be added, fd_ is replaced by a default descriptor, dropping the inotify instance.
  explicit CreationWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE) < 0) {
      fd_ = platform::OwnedDescriptor();
    }
  }
  // Reports whether fd_ holds a non-negative descriptor.
  bool ok() const { return fd_.get() >= 0; }

  // Forgets the creations reported so far.
  void Drain() {
    // The buffer is aligned for inotify_event. On the non-blocking descriptor, read returns -1
    // once the queue is empty, which ends the loop.
    alignas(inotify_event) char buf[4096];
    while (::read(fd_.get(), buf, sizeof buf) > 0) {
    }
  }

  // Waits until a file whose name starts with `prefix` is created; false
  // when none is within `limit`.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    // The time left is recomputed on every pass. A poll that times out or fails just loops, and
    // the check below then returns false.
    const auto end = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buf[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // One read can return several records. Each record is a header followed by e->len bytes of
      // padded name: with len 16, the next record starts sizeof(inotify_event) + 16 bytes on. A
      // negative n skips the walk.
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Records with no name are skipped. The name is compared by prefix because the temporary
        // file ends with a varying suffix.
        if (e->len > 0 && std::string(e->name).starts_with(prefix)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  platform::OwnedDescriptor fd_;
};

// Logins and logouts killed at varied moments, many of them while a save
// is writing its temporary file (a whole copy of the configuration, token
// included). The file always reads, and once the next command has run no
// temporary file is left and no file holds a token that was logged out.
TEST_F(LoginTest, KilledLoginsAndLogoutsLeaveNoTemporaryConfigBehind) {
  // Even runs log in and odd runs log out. Runs 0, 3, 6 and so on are killed after i*2 ms (run 6
  // after 12 ms), and the rest once a temporary file appears.
  constexpr int kRuns = 30;
  const std::string tmp_prefix = ".config.yaml.tmp-";
  sim_.AddDebugToken("fld_kill", {.default_project_id = "proj_k"});
  WriteConfig(SimConfig());
  // The watch is set on the folder after the first save, so the initial write does not count as a
  // creation.
  CreationWatch watch(ConfigDir());
  ASSERT_TRUE(watch.ok());

  int killed = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const bool login = i % 2 == 0;
    // Drain drops creations left over from the previous run, so WaitFor reacts only to this run's
    // save.
    watch.Drain();
    Process p(Options(login ? std::vector<std::string>{"login", "--token", "fld_kill", "--endpoint",
                                                       sim_.BaseUrl()}
                            : std::vector<std::string>{"logout"}));
    if (i % 3 == 0) {
      // At once, or a little later: wherever the run happens to be.
      std::this_thread::sleep_for(std::chrono::milliseconds(i * 2));
    } else {
      // As soon as a save has created its temporary file.
      watch.WaitFor(tmp_prefix, 10s);
    }
    p.Signal(SIGKILL);
    const ProcessResult r = p.Wait(20s);
    // Only runs that the signal actually ended are counted. A process that finished first is not.
    if (r.signal == SIGKILL) ++killed;
    // Whatever the moment, the file is whole, and a leftover is private.
    // Read without the store, which would tidy the folder itself.
    auto doc = config::yaml::ParseDocument(ConfigText());
    ASSERT_TRUE(doc.ok()) << ConfigText();
    // The record must decode and must re-encode to exactly the same text, so a half-written or
    // mixed file fails here.
    auto record = config::DecodeRecord(*doc, nullptr);
    ASSERT_TRUE(record.ok()) << ConfigText();
    EXPECT_EQ(config::EncodeConfig(*record), ConfigText());
    for (const auto& e : std::filesystem::directory_iterator(ConfigDir())) {
      if (!e.path().filename().string().starts_with(tmp_prefix)) continue;
      // A leftover temporary file must be readable and writable by its owner only, and by nobody
      // else.
      EXPECT_EQ(e.status().permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << e.path();
    }
  }
  ::testing::Test::RecordProperty("killed", killed);
  EXPECT_GT(killed, 0);

  // The next command must clear away every leftover. After it, no file in the folder may contain
  // an flt_ token.
  const ProcessResult r = Run({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✔ Logged out. Token cleared.\n");
  for (const auto& e : std::filesystem::directory_iterator(ConfigDir())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(tmp_prefix)) << name;
    EXPECT_EQ(home_.Read("fernloop/" + name).find("flt_"), std::string::npos)
        << name << " still holds a token";
  }
  EXPECT_EQ(SavedConfig().token, "");
}

// --- onboarding ---------------------------------------------------------------

const char kWelcome[] = "Welcome to FernLoop CLI\n\n";
const char kPrompt[] = "Paste your CLI Debug Token: ";

// Builds the block printed just before the session connects. The fallback is the local address
// used for replays.
std::string SessionIntro(const std::string& fallback) {
  return "\nLive deliveries use their original Endpoint URL.\n"
         "Starting immediately. Replay fallback: " +
         fallback +
         "\n  Use 'fernloop-cli listen --host <host> --port <port>' to change the replay "
         "fallback.\n\n";
}

TEST_F(LoginTest, RootShowsHelpWhenStdinIsNoTerminal) {
  // Help is captured first, so the runs below can be compared with it byte for byte.
  const std::string help = Run({"--help"}).out;
  ASSERT_TRUE(help.starts_with("FernLoop CLI lets you")) << help;
  ProcessOptions o = Options({});
  // The token on stdin comes from a pipe, not a terminal, so the program shows help instead of
  // prompting and never reads the token.
  o.stdin_data = "fld_typed\n";
  const ProcessResult r = RunProcess(o, 20s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, help);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(ConfigExists()) << "no configuration is loaded";

  // On a terminal, words after "--" also mean help.
  auto p = StartOnTerminal({"--", "word"});
  const ProcessResult t = p->Wait(20s);
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(NoCR(t.out), help);
  EXPECT_FALSE(ConfigExists());
}

TEST_F(LoginTest, NullDeviceStdinFailsTheRead) {
  WriteConfig(SimConfig());
  ProcessOptions o = Options({});
  // Standard input is the null device, which gives end of input at once. The prompt is followed by
  // a line break, and the read error ends with the root command's usage.
  o.stdin_devnull = true;
  const ProcessResult r = RunProcess(o, 20s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, std::string(kWelcome) + kPrompt + "\n");
  const std::string head = "Error: failed to read API key: ";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + UsageOf({}) + "\n")) << r.err;
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(LoginTest, BlankTokenIsRefused) {
  WriteConfig(SimConfig());
  auto p = StartOnTerminal();
  ASSERT_TRUE(p->WaitForOutput(kPrompt)) << p->Output();
  // Input that is only spaces and tabs counts as empty, so no request is sent and the saved file
  // is unchanged.
  p->Write("  \t \n");
  const ProcessResult r = p->Wait(20s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(NoCR(r.out), std::string(kWelcome) + kPrompt + "\n");
  EXPECT_TRUE(r.err.starts_with("Error: CLI Debug Token cannot be empty\nUsage:")) << r.err;
  EXPECT_TRUE(sim_.ApiCalls().empty());
  EXPECT_EQ(ConfigText(), config::EncodeConfig(SimConfig()));
}

TEST_F(LoginTest, RejectedTokenNamesOnlyTheEndpoint) {
  WriteConfig(SimConfig());
  auto p = StartOnTerminal();
  ASSERT_TRUE(p->WaitForOutput(kPrompt)) << p->Output();
  p->Write("fld_wrong\n");
  const ProcessResult r = p->Wait(20s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(NoCR(r.out), std::string(kWelcome) + kPrompt + "\n");
  // Unlike the login command, this hint names only the gateway, and the usage is the root
  // command's.
  EXPECT_EQ(r.err,
            "Error: login failed: API error 4001: invalid debug token\n"
            "  Make sure the gateway is running at " +
                sim_.BaseUrl() + "\n" + UsageOf({}) + "\n");
  EXPECT_EQ(ConfigText(), config::EncodeConfig(SimConfig()));
}

TEST_F(LoginTest, OnboardingLogsInAndStartsTheSession) {
  sim_.AddDebugToken("fld_good", {.default_project_id = "proj_a", .app_id = "app_1"});
  config::Config cfg = SimConfig();
  cfg.default_port = 70000;  // out of range: 3000
  cfg.default_host = "   ";  // blank: 127.0.0.1
  cfg.request_timeout_ms = 0;
  WriteConfig(cfg);

  auto p = StartOnTerminal();
  ASSERT_TRUE(p->WaitForOutput(kPrompt)) << p->Output();
  // Blanks around, and a wrong character taken back with a backspace.
  p->Write("  fld_gooX\bd \n");
  ASSERT_TRUE(p->WaitForOutput("Connected to FernLoop CLI Gateway")) << p->Output();

  const auto calls = LoginCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"token":"fld_good"})");

  const std::string out = NoCR(p->Output());
  const std::string want = std::string(kWelcome) + kPrompt +
                           "\n✔ Login successful.\n  App: app_1\n"
                           "  Creating an online CLI Session now.\n" +
                           SessionIntro("http://127.0.0.1:3000");
  // Only the start of the output is compared. The typed characters must not appear in it.
  EXPECT_EQ(out.substr(0, want.size()), want) << "typed text must not be echoed";

  const auto sessions = sim_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].create_body.find(R"("project_id":"proj_a")"), std::string::npos)
      << sessions[0].create_body;
  EXPECT_NE(sessions[0].create_body.find(R"("local_host":"127.0.0.1","local_port":3000)"),
            std::string::npos)
      << sessions[0].create_body;

  // The saved file keeps cfg's out-of-range port, blank host and zero timeout. Only the token and
  // project change.
  config::Config want_cfg = cfg;
  want_cfg.token = sessions[0].login_token;
  want_cfg.project_id = "proj_a";
  EXPECT_EQ(ConfigText(), config::EncodeConfig(want_cfg));

  // Echo is back on once the token has been read.
  p->Write("echo-is-back\n");
  EXPECT_TRUE(p->WaitForOutput("echo-is-back")) << p->Output();

  InterruptSession(*p);
}

TEST_F(LoginTest, SavedTokenGoesStraightIntoTheSession) {
  sim_.AddDebugToken("fld_saved", {.default_project_id = ""});
  ASSERT_EQ(Run({"login", "--token", "fld_saved", "--endpoint", sim_.BaseUrl()}).exit_code, 0);
  const std::string token = SavedConfig().token;
  ASSERT_FALSE(token.empty());
  config::Config cfg = SavedConfig();
  cfg.default_host = " localhost ";
  cfg.default_port = 65535;
  cfg.project_id = "proj_kept";
  WriteConfig(cfg);
  // Reset clears the recorded calls, so the checks below see only this session's requests.
  sim_.Reset();

  auto p = StartOnTerminal();
  ASSERT_TRUE(p->WaitForOutput("Connected to FernLoop CLI Gateway")) << p->Output();
  const std::string want = std::string(kWelcome) +
                           "Found saved login token.\n"
                           "  Creating or refreshing your online CLI Session now.\n"
                           "  If the saved token has expired, the CLI will ask you to login "
                           "again.\n" +
                           SessionIntro("http://localhost:65535");
  const std::string out = NoCR(p->Output());
  EXPECT_EQ(out.substr(0, want.size()), want);
  EXPECT_EQ(out.find(token), std::string::npos) << "saved token printed";
  // A saved token skips login. The session is created with that token and with the project kept in
  // the file.
  EXPECT_TRUE(LoginCalls().empty());
  const auto sessions = sim_.Sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().login_token, token);
  EXPECT_NE(sessions.back().create_body.find(R"("project_id":"proj_kept")"), std::string::npos);

  InterruptSession(*p);
}

TEST_F(LoginTest, SavedTokenWithLineBreakInjectsNoHeader) {
  WriteConfig(SimConfig());
  const std::string evil = "flt_x\r\nX-Injected: 1";
  // A token from FERNLOOP_TOKEN is treated like a saved one, so the program announces it and then
  // fails.
  auto p = StartOnTerminal({}, {{"FERNLOOP_TOKEN", evil}});
  const ProcessResult r = p->Wait(20s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(NoCR(r.out).starts_with(std::string(kWelcome) + "Found saved login token.\n"));
  EXPECT_EQ(r.out.find("flt_x"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("flt_x"), std::string::npos) << r.err;
  // The request is refused before it leaves the program.
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

}  // namespace
}  // namespace fl::test
