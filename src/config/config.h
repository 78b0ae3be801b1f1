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

#include "base/error.h"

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
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// EnvLookup over the real process environment.
EnvLookup ProcessEnv();

// The configuration directory: $APPDATA/fernloop, else
// $HOME/AppData/Roaming/fernloop (relative when the home is unknown).
std::string GetConfigDir(const EnvLookup& env);
// config.yaml inside GetConfigDir(env).
std::string ConfigFilePath(const EnvLookup& env);

// The encoded file contents for a record (always ends with a line feed).
std::string EncodeConfig(const Config& config);

// The configuration store with its once-per-process cache. Load may be
// called from many threads; Save and SetToken only from the main thread.
class Store {
 public:
  explicit Store(EnvLookup env);

  // The cached record (shared: changes through it are seen by every later
  // Load), running the load pipeline first when the cache is empty. A failed
  // load is cached and reported again by every call.
  Result<std::shared_ptr<Config>> Load();
  // Writes the whole record to the file and makes it the cached record.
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
  Result<std::shared_ptr<Config>> RunPipeline() const;

  EnvLookup env_;
  std::mutex mu_;
  // monostate: empty; record: loaded; Error: failed.
  std::variant<std::monostate, std::shared_ptr<Config>, Error> cache_;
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
