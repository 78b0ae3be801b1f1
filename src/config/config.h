// The user's settings and saved gateway token: one YAML file in a per-user
// directory, merged with built-in defaults and five environment variables,
// loaded once per process and shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "platform/file.h"

namespace fl::config {

// The current gateway endpoint.
inline constexpr std::string_view kDefaultEndpoint = "https://cli-gateway.fernloop.io";
// The former API endpoint; only compared against, never used.
inline constexpr std::string_view kLegacyEndpoint = "https://api.fernloop.io";

// The configuration record; each field is stored under the key in its comment.
struct Config {
  std::string endpoint;                     // endpoint
  std::string token;                        // token; empty: not logged in
  std::string project_id;                   // project_id
  int64_t default_port = 0;                 // default_port
  std::string default_host;                 // default_host
  std::string log_level;                    // log_level; kept, never consulted
  int64_t request_timeout_ms = 0;           // request_timeout_ms
  bool auto_reconnect = false;              // auto_reconnect
  std::vector<std::string> redact_headers;  // redact_headers

  bool operator==(const Config&) const = default;
};

// A fresh record holding exactly the built-in defaults.
Config DefaultConfig();

// Looks up an environment variable; nullopt when it is not set.

// The configuration directory: $APPDATA/fernloop, else
// $HOME/AppData/Roaming/fernloop (relative when the home is unknown).
std::string GetConfigDir(const EnvLookup& env);
// config.yaml inside GetConfigDir(env).
std::string ConfigFilePath(const EnvLookup& env);

// The encoded file contents for a record (always ends with a line feed).
std::string EncodeConfig(const Config& config);

// What a Save writes: `theirs` (the file as it is now) with each field that
// differs between `mine` (the record being saved) and `base` (the values
// this process last read from the file or wrote to it) taken from `mine`.
Config MergeChanges(const Config& base, const Config& mine, const Config& theirs);

// The configuration store with its once-per-process cache. Load may be
// called from many threads; Save and SetToken only from the main thread.
//
// Several processes may share the file: every write replaces it atomically
// (readers never see a partial file), and the read-modify-writes run under
// an advisory lock on config.yaml.lock beside it. A Save writes the fields
// that this process changed onto the file as it is at that moment, so a
// value that another process saved after this one loaded survives; when
// both changed the same field, the later Save wins. A write that was
// killed leaves its temporary file (0600, with the token in it); the next
// Load or Save removes such files, under the lock.
class Store {
 public:
  // `fault` makes steps of the file writes fail, for tests only.
  explicit Store(EnvLookup env, platform::ReplaceFault fault = {});

  // The cached record (shared: changes through it are seen by every later
  // Load), running the load pipeline first when the cache is empty. A failed
  // load is cached and reported again by every call.
  Result<std::shared_ptr<Config>> Load();
  // Writes the record, merged as above, in the file's full layout and makes
  // it the cached record. A text that is not UTF-8 fails before anything
  // is written; a failed write leaves the old file as it was.
  Status Save(const Config& config);
  // Loads, sets the token, saves, and empties the cache. When the load
  // fails, its error is returned and the file is left untouched.
  Status SetToken(const std::string& token);
  // SetToken("").
  Status ClearToken();

  // Paths under this store's environment.
  std::string ConfigDir() const;
  std::string ConfigFilePath() const;

 private:
  struct Loaded {
    std::shared_ptr<Config> record;
    std::optional<Config> baseline;
  };
  Result<Loaded> RunPipeline() const;
  Status CreateDefaultsFile(const std::string& path) const;

  EnvLookup env_;
  platform::ReplaceFault fault_;
  std::mutex mu_;
  // monostate: empty; record: loaded; Error: failed.
  std::variant<std::monostate, std::shared_ptr<Config>, Error> cache_;
  // The file's values as this process last read or wrote them; what a
  // Save tells this process's changes apart by. None: write everything.
  std::optional<Config> baseline_;
};

// The process-wide store over the real environment.
Store& ProcessStore();

// Shorthands on ProcessStore(), used by the command handlers.
std::string GetConfigDir();
std::string ConfigFilePath();
Result<std::shared_ptr<Config>> Load();
Status Save(const Config& config);
Status SetToken(const std::string& token);
Status ClearToken();

}  // namespace fl::config
