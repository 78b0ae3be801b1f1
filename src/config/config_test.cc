/*
 * Tests the configuration store's load pipeline and its Save, SetToken and ClearToken on real
 * files in a temporary directory. The StoreTest fixture keeps the environment in a map that the
 * store reads through a lambda at every lookup, and builds its Store lazily. FreshStore throws
 * that store away so the next call runs the pipeline again, as a new process would. Without it, a
 * second Load only returns the cached record or cached error. WriteFile plants a file before the
 * first load, and the expected results are compared as exact bytes or exact error messages.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace fl::config {
namespace {

// The exact bytes written on first use, and also what EncodeConfig gives for DefaultConfig().
// Empty texts are quoted so they read back as strings, and list items are indented by four spaces.
const char kDefaultsFile[] =
    "endpoint: https://cli-gateway.fernloop.io\n"
    "token: \"\"\n"
    "project_id: \"\"\n"
    "default_port: 3000\n"
    "default_host: 127.0.0.1\n"
    "log_level: info\n"
    "request_timeout_ms: 15000\n"
    "auto_reconnect: true\n"
    "redact_headers:\n"
    "    - authorization\n"
    "    - cookie\n"
    "    - set-cookie\n";

// Keeps the setuid, setgid and sticky bits as well as the permissions, so an unexpected bit fails
// a comparison with 0600 or 0700. It returns -1 when stat fails, so a missing path never matches.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A store over a temporary APPDATA and an injected environment.
class StoreTest : public ::testing::Test {
 protected:
  // The appdata directory does not exist yet, so the first load has to create it, the fernloop
  // directory and the file.
  StoreTest() { env_["APPDATA"] = tmp_.path() + "/appdata"; }

  // The lambda captures this and reads env_ at call time, so a change to env_ reaches the next
  // pipeline run of an existing store. It does not reach a load whose result is already cached.
  EnvLookup Env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Made on first use, so FreshStore can drop it and the next call builds a store with an empty
  // cache.
  Store& store() {
    if (!store_) store_ = std::make_unique<Store>(Env());
    return *store_;
  }
  // A store with an empty cache, as in a new process.
  Store& FreshStore() {
    // Dropping the store discards its cached record or error and its baseline.
    store_.reset();
    return store();
  }
  std::string Dir() const { return tmp_.path() + "/appdata/fernloop"; }
  std::string Path() const { return Dir() + "/config.yaml"; }
  // The mkdir results are ignored because the directories may already exist from an earlier case
  // in the same test.
  void WriteFile(const std::string& content) {
    ::mkdir((tmp_.path() + "/appdata").c_str(), 0700);
    ::mkdir(Dir().c_str(), 0700);
    tmp_.Write("appdata/fernloop/config.yaml", content);
  }
  std::string ReadFile() const { return tmp_.Read("appdata/fernloop/config.yaml"); }

  // When the load fails, it records a test failure and returns a value-initialised Config, not
  // DefaultConfig(), so the test goes on with zero and empty fields.
  Config MustLoad() {
    auto r = store().Load();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r.value() : Config{};
  }

  test::TempDir tmp_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Store> store_;
};

// The variable reaches the record, but the file holds only the defaults: first use writes
// DefaultConfig() before the environment is applied.
TEST_F(StoreTest, FirstUseWritesTheDefaultsFileAndAppliesEnvironmentOnTop) {
  env_["FERNLOOP_TOKEN"] = "env-token";
  Config c = MustLoad();
  Config want = DefaultConfig();
  want.token = "env-token";
  EXPECT_EQ(c, want);
  EXPECT_EQ(ReadFile(), kDefaultsFile);
  EXPECT_EQ(ModeOf(Path()), 0600);
  EXPECT_EQ(ModeOf(Dir()), 0700);
}

TEST_F(StoreTest, DefaultsHoldTheDocumentedValues) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.endpoint, "https://cli-gateway.fernloop.io");
  EXPECT_EQ(c.default_port, 3000);
  EXPECT_EQ(c.default_host, "127.0.0.1");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.request_timeout_ms, 15000);
  EXPECT_TRUE(c.auto_reconnect);
  EXPECT_EQ(c.redact_headers, (std::vector<std::string>{"authorization", "cookie", "set-cookie"}));
  EXPECT_EQ(EncodeConfig(c), kDefaultsFile);
}

TEST_F(StoreTest, CreatesMissingParentDirectoriesPrivately) {
  env_["APPDATA"] = tmp_.path() + "/a/b";
  ASSERT_TRUE(store().Load().ok());
  EXPECT_EQ(ModeOf(tmp_.path() + "/a"), 0700);
  EXPECT_EQ(ModeOf(tmp_.path() + "/a/b"), 0700);
  EXPECT_EQ(ModeOf(tmp_.path() + "/a/b/fernloop"), 0700);
  EXPECT_EQ(tmp_.Read("a/b/fernloop/config.yaml"), kDefaultsFile);
}

// Each case rewrites the file and starts from a fresh store. Erasing the three variables first,
// and c.var after the check, keeps one case's variable out of the next.
TEST_F(StoreTest, EnvironmentOverridesFileAndEmptyCountsAsUnset) {
  const std::string file =
      "endpoint: https://file.example\ntoken: file-token\nproject_id: file-proj\n"
      "default_port: 4000\nlog_level: warn\n";
  struct Case {
    std::string var, value;
    std::function<void(const Config&)> check;
  };
  // The environment's numbers accept base prefixes. For example, 0x1F90 = 4096 + 15·256 + 9·16 =
  // 8080, the same as the decimal case above it.
  const std::vector<Case> cases = {
      {"FERNLOOP_ENDPOINT", "https://env.example",
       [](const Config& c) { EXPECT_EQ(c.endpoint, "https://env.example"); }},
      {"FERNLOOP_TOKEN", "env-token", [](const Config& c) { EXPECT_EQ(c.token, "env-token"); }},
      {"FERNLOOP_PROJECT_ID", "env-proj",
       [](const Config& c) { EXPECT_EQ(c.project_id, "env-proj"); }},
      {"FERNLOOP_PORT", "8080", [](const Config& c) { EXPECT_EQ(c.default_port, 8080); }},
      {"FERNLOOP_PORT", "0x1F90", [](const Config& c) { EXPECT_EQ(c.default_port, 8080); }},
      {"FERNLOOP_LOG_LEVEL", "debug", [](const Config& c) { EXPECT_EQ(c.log_level, "debug"); }},
      // Set but empty: the file's values stand.
      {"FERNLOOP_PORT", "", [](const Config& c) { EXPECT_EQ(c.default_port, 4000); }},
      {"FERNLOOP_TOKEN", "", [](const Config& c) { EXPECT_EQ(c.token, "file-token"); }},
      {"FERNLOOP_ENDPOINT", "",
       [](const Config& c) { EXPECT_EQ(c.endpoint, "https://file.example"); }},
      // Only the five variables are bound.
      {"FERNLOOP_DEFAULT_HOST", "10.0.0.1",
       [](const Config& c) { EXPECT_EQ(c.default_host, "127.0.0.1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    WriteFile(file);
    env_.erase("FERNLOOP_ENDPOINT");
    env_.erase("FERNLOOP_TOKEN");
    env_.erase("FERNLOOP_PORT");
    env_[c.var] = c.value;
    FreshStore();
    c.check(MustLoad());
    env_.erase(c.var);
  }
}

// A quoted empty text replaces the default, while a missing key, an empty value, ~ and null all
// leave it. default_port stays 3000, but endpoint and log_level become "".
TEST_F(StoreTest, NullAndMissingKeysKeepDefaultsButEmptyTextIsKept) {
  WriteFile("endpoint: \"\"\ntoken:\nproject_id: ~\ndefault_port: null\nlog_level: ''\n");
  Config c = MustLoad();
  EXPECT_EQ(c.endpoint, "");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.project_id, "");
  EXPECT_EQ(c.default_port, 3000);
  EXPECT_EQ(c.default_host, "127.0.0.1");
  EXPECT_EQ(c.log_level, "");
  EXPECT_EQ(c.redact_headers, DefaultConfig().redact_headers);
}

// A file that exists but is empty gives the defaults and is not rewritten; only a missing file is
// created.
TEST_F(StoreTest, EmptyFileGivesDefaultsAndIsNotRewritten) {
  WriteFile("");
  EXPECT_EQ(MustLoad(), DefaultConfig());
  EXPECT_EQ(ReadFile(), "");
}

// Keys match whatever their case, and the later of two spellings wins, so the token is second. The
// same key written twice in one spelling is instead a parse error (see the cases below).
TEST_F(StoreTest, KeysMatchWithoutCaseAndTheLastSpellingWins) {
  WriteFile("ENDPOINT: https://a.example\nToken: first\ntoken: second\nDefault_Port: 1\n");
  Config c = MustLoad();
  EXPECT_EQ(c.endpoint, "https://a.example");
  EXPECT_EQ(c.token, "second");
  EXPECT_EQ(c.default_port, 1);
}

// Values are converted loosely. A leading 0 reads as octal, so 010 gives 8, and so does 017 even
// when the field is a text ("15"). Fractions are cut toward zero, so 80.9 gives 80 and -2.7 gives
// -2. true gives 1, and any nonzero number is true, so 0.5 is true. A plain text list is split on
// commas without trimming, so 'a, b,' gives "a", " b" and "". The 1e21 case shows that a large
// float is written out in full digits.
TEST_F(StoreTest, WeakConversionOfFileAndEnvironmentValues) {
  struct Case {
    std::string file;                          // file content
    std::map<std::string, std::string> env;    // extra environment
    std::function<void(const Config&)> check;  // on success
    std::string error;                         // expected message when failing
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"default_port: 0x1F90\n", {}, [](const Config& c) { EXPECT_EQ(c.default_port, 8080); }, ""},
      {"", {{"FERNLOOP_PORT", "010"}}, [](const Config& c) { EXPECT_EQ(c.default_port, 8); }, ""},
      {"", {{"FERNLOOP_PORT", "0b11"}}, [](const Config& c) { EXPECT_EQ(c.default_port, 3); }, ""},
      {"",
       {{"FERNLOOP_PORT", "-0o10"}},
       [](const Config& c) { EXPECT_EQ(c.default_port, -8); },
       ""},
      {"", {{"FERNLOOP_PORT", "+42"}}, [](const Config& c) { EXPECT_EQ(c.default_port, 42); }, ""},
      {"default_port: '0X10'\n", {}, [](const Config& c) { EXPECT_EQ(c.default_port, 16); }, ""},
      {"default_port: ''\n", {}, [](const Config& c) { EXPECT_EQ(c.default_port, 0); }, ""},
      {"default_port: 80.9\nrequest_timeout_ms: -2.7\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.default_port, 80);
         EXPECT_EQ(c.request_timeout_ms, -2);
       },
       ""},
      {"default_port: true\n", {}, [](const Config& c) { EXPECT_EQ(c.default_port, 1); }, ""},
      {"token: 123\nproject_id: 1.5\nlog_level: true\ndefault_host: 017\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.token, "123");
         EXPECT_EQ(c.project_id, "1.5");
         EXPECT_EQ(c.log_level, "1");
         EXPECT_EQ(c.default_host, "15");
       },
       ""},
      {"token: 1e21\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.token, "1000000000000000000000"); },
       ""},
      {"auto_reconnect: 'F'\n", {}, [](const Config& c) { EXPECT_FALSE(c.auto_reconnect); }, ""},
      {"auto_reconnect: ''\n", {}, [](const Config& c) { EXPECT_FALSE(c.auto_reconnect); }, ""},
      {"auto_reconnect: 0\n", {}, [](const Config& c) { EXPECT_FALSE(c.auto_reconnect); }, ""},
      {"auto_reconnect: 0.5\n", {}, [](const Config& c) { EXPECT_TRUE(c.auto_reconnect); }, ""},
      {"auto_reconnect: False\n", {}, [](const Config& c) { EXPECT_FALSE(c.auto_reconnect); }, ""},
      {"redact_headers: a,b\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.redact_headers, (V{"a", "b"}));
       },
       ""},
      {"redact_headers: 'a, b,'\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.redact_headers, (V{"a", " b", ""}));
       },
       ""},
      {"redact_headers: ''\n",
       {},
       [](const Config& c) { EXPECT_TRUE(c.redact_headers.empty()); },
       ""},
      {"redact_headers: []\n",
       {},
       [](const Config& c) { EXPECT_TRUE(c.redact_headers.empty()); },
       ""},
      {"redact_headers: [X-Key, 1, true]\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.redact_headers, (V{"X-Key", "1", "1"}));
       },
       ""},
      {"",
       {{"FERNLOOP_PORT", "abc"}},
       nullptr,
       "1 error(s) decoding:\n\n* cannot parse 'default_port' as int: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax"},
      {"",
       {{"FERNLOOP_PORT", "9223372036854775808"}},
       nullptr,
       "1 error(s) decoding:\n\n* cannot parse 'default_port' as int: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"auto_reconnect: yes\n",
       {},
       nullptr,
       "1 error(s) decoding:\n\n* cannot parse 'auto_reconnect' as bool: strconv.ParseBool: "
       "parsing \"yes\": invalid syntax"},
      {"token: {a: b}\nredact_headers: {x: y}\n",
       {},
       nullptr,
       "2 error(s) decoding:\n\n* 'token' expected type 'string', got unconvertible type 'map'\n"
       "* 'redact_headers' expected type '[]string', got unconvertible type 'map'"},
      {"redact_headers: [a, [b]]\n",
       {},
       nullptr,
       "1 error(s) decoding:\n\n* 'redact_headers[1]' expected type 'string', got unconvertible "
       "type 'list'"},
      {"default_port: 1e30\n",
       {},
       nullptr,
       "1 error(s) decoding:\n\n* cannot convert 'default_port' to int: "
       "1000000000000000019884624838656 is out of range"},
      // Unknown keys are ignored.
      {"colour: blue\nnested: {a: [1, 2]}\n",
       {},
       [](const Config& c) { EXPECT_EQ(c, DefaultConfig()); },
       ""},
  };
  // Each case writes its file, which is empty for the cases that only test the environment, adds
  // its variables, and runs a fresh pipeline. A case with no check expects the exact error text,
  // which counts every field that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(c.file);
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto r = FreshStore().Load();
    if (c.check) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      c.check(*r.value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Removes this case's variables so they cannot change the cases after it.
    for (const auto& [k, v] : c.env) env_.erase(k);
  }
}

// The message starts with the parser's line prefix, and cause() holds the underlying error. The
// failure is cached, so repairing the file does not change what the same store reports.
TEST_F(StoreTest, MalformedYamlIsReportedWithPrefixAndCachedAsFailure) {
  WriteFile("endpoint: [unclosed\n");
  auto first = store().Load();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message().rfind("While parsing config: yaml: error at line ", 0), 0u)
      << first.error().message();
  ASSERT_NE(first.error().cause(), nullptr);
  // Repairing the file does not change the cached outcome.
  WriteFile("endpoint: https://ok.example\n");
  auto second = store().Load();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
}

// A malformed file is reported, never read as something else, and neither
// loading nor clearing the token (logout) touches it.
TEST_F(StoreTest, AMalformedFileIsRefusedAndLeftUntouched) {
  struct Case {
    std::string file, error;
  };
  // Each text is refused with its line and column. This includes a repeated key in one spelling
  // and a second document after ---.
  const std::vector<Case> cases = {
      {"endpoint: \"unterminated\ntoken: abc\n",
       "While parsing config: yaml: error at line 1, column 11: wrongly indented double-quoted "
       "scalar"},
      {"token: old\nproject_id: p\ntoken: new\n",
       "While parsing config: yaml: error at line 3, column 1: duplicate key \"token\""},
      {"token: a\n---\ntoken: b\n",
       "While parsing config: yaml: error at line 2, column 1: more than one document (a "
       "configuration file holds one)"},
      {"token: \"a\"#b\n",
       "While parsing config: yaml: error at line 1, column 11: invalid comment without "
       "whitespace after double-quoted scalar"},
      {"token: a\x7f\n",
       "While parsing config: yaml: error at line 1, column 9: character U+007F is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(c.file);
    auto r = FreshStore().Load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // ClearToken runs a fresh load first; that load fails, so ClearToken returns the same message,
    // and the next check shows the file was not written.
    Status cleared = FreshStore().ClearToken();
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().message(), c.error);
    EXPECT_EQ(ReadFile(), c.file);
  }
}

// A top-level list is refused with the same prefix as a YAML syntax error.
TEST_F(StoreTest, DocumentThatIsNotAMapIsAParseFailure) {
  WriteFile("- a\n- b\n");
  auto r = store().Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("While parsing config: ", 0), 0u);
}

// When config.yaml is a directory, reading it fails. When APPDATA names a regular file, the error
// names that file, because creating the directories fails there, before fernloop is reached.
TEST_F(StoreTest, UnreadableFileAndUncreatableDirectoryFail) {
  ::mkdir((tmp_.path() + "/appdata").c_str(), 0700);
  ::mkdir(Dir().c_str(), 0700);
  ::mkdir(Path().c_str(), 0700);  // config.yaml is a directory
  auto r = store().Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + Path() + ": is a directory");

  tmp_.Write("plainfile", "x");
  env_["APPDATA"] = tmp_.path() + "/plainfile";
  auto d = FreshStore().Load();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "mkdir " + tmp_.path() + "/plainfile: not a directory");
}

TEST_F(StoreTest, LegacyEndpointIsMigratedWithSortedKeys) {
  std::string file = kDefaultsFile;
  file.replace(file.find("https://cli-gateway.fernloop.io"), 31, "https://api.fernloop.io");
  WriteFile(file);
  ::chmod(Path().c_str(), 0644);
  ::chmod(Dir().c_str(), 0755);
  Config c = MustLoad();
  EXPECT_EQ(c.endpoint, kDefaultEndpoint);
  EXPECT_EQ(ReadFile(),
            "auto_reconnect: true\n"
            "default_host: 127.0.0.1\n"
            "default_port: 3000\n"
            "endpoint: https://cli-gateway.fernloop.io\n"
            "log_level: info\n"
            "project_id: \"\"\n"
            "redact_headers:\n"
            "    - authorization\n"
            "    - cookie\n"
            "    - set-cookie\n"
            "request_timeout_ms: 15000\n"
            "token: \"\"\n");
  EXPECT_EQ(ModeOf(Path()), 0600);
  EXPECT_EQ(ModeOf(Dir()), 0700);
}

// Migration rewrites the file's own keys, not the whole record: no default keys are added, unknown
// keys stay, and the comment is lost. Keys are sorted byte-wise, so Alpha comes before
// default_port, and nested keys are sorted too. Values are re-encoded, so 0x10 becomes 16 and '1'
// is quoted to stay a string.
TEST_F(StoreTest, MigrationKeepsUnknownKeysAndReencodesValues) {
  WriteFile(
      "# my settings\n"
      "token: 'tok'\n"
      "endpoint: https://api.fernloop.io\n"
      "zeta:\n  b: 2\n  a: [x, '1']\n"
      "Alpha: 0x10\n"
      "default_port: 8080\n");
  Config c = MustLoad();
  EXPECT_EQ(c.endpoint, kDefaultEndpoint);
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.default_port, 8080);
  EXPECT_EQ(ReadFile(),
            "Alpha: 16\n"
            "default_port: 8080\n"
            "endpoint: https://cli-gateway.fernloop.io\n"
            "token: tok\n"
            "zeta:\n"
            "    a:\n"
            "        - x\n"
            "        - \"1\"\n"
            "    b: 2\n");
}

// When the environment supplies the legacy value, the record keeps it and the file is left as it
// was.
TEST_F(StoreTest, NoMigrationWhenTheEnvironmentNamesTheLegacyEndpoint) {
  const std::string file = "endpoint: https://api.fernloop.io\n";
  WriteFile(file);
  env_["FERNLOOP_ENDPOINT"] = std::string(kLegacyEndpoint);
  EXPECT_EQ(MustLoad().endpoint, kLegacyEndpoint);
  EXPECT_EQ(ReadFile(), file);
}

// A trailing slash is not the legacy value. Under another spelling of the key, only the loaded
// record moves to the current endpoint; the file is not rewritten.
TEST_F(StoreTest, MigrationNeedsTheExactValueUnderTheExactKey) {
  // A near miss is kept as it is.
  WriteFile("endpoint: https://api.fernloop.io/\n");
  EXPECT_EQ(FreshStore().Load().value()->endpoint, "https://api.fernloop.io/");
  EXPECT_EQ(ReadFile(), "endpoint: https://api.fernloop.io/\n");
  // Another spelling of the key moves the record but not the file.
  WriteFile("Endpoint: https://api.fernloop.io\n");
  EXPECT_EQ(FreshStore().Load().value()->endpoint, kDefaultEndpoint);
  EXPECT_EQ(ReadFile(), "Endpoint: https://api.fernloop.io\n");
}

// Save writes every field of the record, including the value that came from FERNLOOP_PORT, and
// drops the unknown key along with its comment.
TEST_F(StoreTest, SaveWritesTheWholeRecordAndDropsUnknownKeys) {
  WriteFile("token: file-token\ncolour: blue # comment\n");
  env_["FERNLOOP_PORT"] = "9090";
  auto loaded = store().Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(store().Save(*loaded.value()).ok());
  Config want = DefaultConfig();
  want.token = "file-token";
  want.default_port = 9090;  // the environment's value is written too
  EXPECT_EQ(ReadFile(), EncodeConfig(want));
  EXPECT_EQ(ReadFile().find("colour"), std::string::npos);
}

// Save sets the modes back to 0600 and 0700 even after they were loosened outside the store.
TEST_F(StoreTest, SaveTightensALooseFileAndDirectory) {
  ASSERT_TRUE(store().Load().ok());
  ::chmod(Path().c_str(), 0644);
  ::chmod(Dir().c_str(), 0755);
  Config c = DefaultConfig();
  c.token = "secret";
  ASSERT_TRUE(store().Save(c).ok());
  EXPECT_EQ(ModeOf(Path()), 0600);
  EXPECT_EQ(ModeOf(Dir()), 0700);
}

// A Save with no Load before it creates the directory itself. MustLoad then returns the saved
// record from the cache.
TEST_F(StoreTest, SaveCreatesTheDirectoryWhenMissing) {
  Config c = DefaultConfig();
  c.project_id = "p1";
  ASSERT_TRUE(store().Save(c).ok());
  EXPECT_EQ(ModeOf(Dir()), 0700);
  EXPECT_EQ(ModeOf(Path()), 0600);
  EXPECT_EQ(MustLoad().project_id, "p1");  // the saved record is the cached one
}

// The message names rename because the new content goes to a temporary file first and only the
// final rename meets the directory. The cached record stays as it was loaded.
TEST_F(StoreTest, SaveFailureLeavesTheCacheAlone) {
  Config before = MustLoad();
  ::unlink(Path().c_str());
  ::mkdir(Path().c_str(), 0700);  // config.yaml cannot be opened for writing
  Config c = DefaultConfig();
  c.token = "x";
  Status s = store().Save(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "rename " + Path() + ": is a directory");
  EXPECT_EQ(MustLoad(), before);
}

// Both calls return the same object, so a change made through one result is seen through the
// other.
TEST_F(StoreTest, LoadHandsOutTheSharedRecord) {
  auto a = store().Load();
  ASSERT_TRUE(a.ok());
  a.value()->token = "changed";
  auto b = store().Load();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().get(), a.value().get());
  EXPECT_EQ(b.value()->token, "changed");
}

// A successful Save replaces a cached load failure with the saved record.
TEST_F(StoreTest, FailedCacheBecomesLoadedAfterSave) {
  WriteFile("default_port: abc\n");
  ASSERT_FALSE(store().Load().ok());
  Config c = DefaultConfig();
  c.token = "fresh";
  ASSERT_TRUE(store().Save(c).ok());
  Config now = MustLoad();
  EXPECT_EQ(now.token, "fresh");
  EXPECT_EQ(ReadFile(), EncodeConfig(c));
}

// SetToken keeps the other fields from the file and empties the cache. The next Load therefore
// reads the file as it was edited outside the store and returns a new object.
TEST_F(StoreTest, SetTokenWritesAndEmptiesTheCache) {
  WriteFile("project_id: keep-me\ntoken: old\n");
  auto first = store().Load();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(store().SetToken("new-token").ok());
  Config want = DefaultConfig();
  want.project_id = "keep-me";
  want.token = "new-token";
  EXPECT_EQ(ReadFile(), EncodeConfig(want));
  // The next Load reads the file anew.
  WriteFile("token: edited-outside\n");
  Config again = MustLoad();
  EXPECT_EQ(again.token, "edited-outside");
  EXPECT_NE(store().Load().value().get(), first.value().get());
}

// Works with no Load before it: the file is loaded, only the token is emptied, and log_level keeps
// its value.
TEST_F(StoreTest, ClearTokenEmptiesTheSavedToken) {
  WriteFile("token: secret\nlog_level: debug\n");
  ASSERT_TRUE(store().ClearToken().ok());
  Config c = MustLoad();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.log_level, "debug");
}

// The load error is returned unchanged, and the file, token included, stays byte for byte.
TEST_F(StoreTest, SetTokenOnAnUnloadableFileLeavesItUntouched) {
  const std::string broken = "token: secret\nproject_id: p\ndefault_port: abc\n";
  WriteFile(broken);
  Status s = store().ClearToken();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "1 error(s) decoding:\n\n* cannot parse 'default_port' as int: strconv.ParseInt: "
            "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ReadFile(), broken);
}

// Even when the write fails, the cache is emptied, so the next Load runs the pipeline again
// instead of returning the old record.
TEST_F(StoreTest, SetTokenSaveFailureStillEmptiesTheCache) {
  auto first = store().Load();
  ASSERT_TRUE(first.ok());
  ::unlink(Path().c_str());
  ::mkdir(Path().c_str(), 0700);
  ASSERT_FALSE(store().SetToken("t").ok());
  auto after = store().Load();  // runs the pipeline again and meets the directory
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "read " + Path() + ": is a directory");
}

// These texts look like numbers, booleans, null, YAML syntax, comments, line breaks or control
// characters. Each is saved into every text field and the list, then read by a fresh store, and
// must come back exactly.
TEST_F(StoreTest, TrickyTextsSurviveSaveAndLoad) {
  const std::vector<std::string> texts = {
      "",        "3000",       "0x1F",        "1.5",        "true",    "no",       "Off",
      "null",    "~",          "1:30",        " padded ",   "-flag",   "a: b",     "a #b",
      "it's",    "\"quoted\"", "multi\nline", "trailing\n", "two\n\n", " lead\nx", "tab\there",
      "ctl\x01", "uni ✔ é",    "back\\slash", "@at",        "%pct",    "{brace}",  "[x]",
  };
  for (const auto& t : texts) {
    Config c = DefaultConfig();
    c.endpoint = t;
    c.token = t;
    c.project_id = t;
    c.default_host = t;
    c.log_level = t;
    c.redact_headers = {t, "x-" + t};
    ASSERT_TRUE(store().Save(c).ok());
    auto r = FreshStore().Load();
    ASSERT_TRUE(r.ok()) << "text [" << t << "]\n" << ReadFile() << r.error().message();
    Config got = *r.value();
    EXPECT_EQ(got, c) << "text [" << t << "]\n" << ReadFile();
  }
}

// An empty list is written in flow form as [], and it loads back as empty.
TEST_F(StoreTest, EmptyRedactListRoundTripsAsFlowList) {
  WriteFile("redact_headers: []\n");
  auto r = store().Load();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()->redact_headers.empty());
  ASSERT_TRUE(store().Save(*r.value()).ok());
  EXPECT_NE(ReadFile().find("\nredact_headers: []\n"), std::string::npos) << ReadFile();
  EXPECT_TRUE(FreshStore().Load().value()->redact_headers.empty());
}

// The store is built before the threads because store() creates it without a lock. All eight
// threads must get the same object, and the file must hold the defaults exactly once.
TEST_F(StoreTest, ConcurrentFirstLoadsShareOnePipelineRun) {
  Store& shared = store();  // created before the threads race on it
  std::vector<std::thread> threads;
  std::vector<Config*> seen(8, nullptr);
  // NOLINTNEXTLINE(modernize-loop-convert): each thread captures the index of its own slot
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = shared.Load();
      if (r.ok()) seen[i] = r.value().get();
    });
  }
  for (auto& t : threads) t.join();
  for (Config* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(ReadFile(), kDefaultsFile);
}

// The path is normalised: repeated slashes, . and .. are resolved and a trailing slash is removed.
// A relative APPDATA stays relative, an empty APPDATA falls through to HOME, and with neither set
// the result is a relative AppData path.
TEST(ConfigDirTest, FollowsAppDataThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"APPDATA", "/x/Roaming"}, {"HOME", "/home/u"}}, "/x/Roaming/fernloop"},
      {{{"APPDATA", "/a//b/../c/"}}, "/a/c/fernloop"},
      {{{"APPDATA", "rel/./dir"}}, "rel/dir/fernloop"},
      {{{"APPDATA", ""}, {"HOME", "/home/u/"}}, "/home/u/AppData/Roaming/fernloop"},
      {{{"HOME", "/home/u"}}, "/home/u/AppData/Roaming/fernloop"},
      {{}, "AppData/Roaming/fernloop"},
      {{{"HOME", ""}}, "AppData/Roaming/fernloop"},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(GetConfigDir(env), c.want);
    EXPECT_EQ(ConfigFilePath(env), c.want + "/config.yaml");
  }
}

}  // namespace
}  // namespace fl::config
