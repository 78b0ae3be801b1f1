#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "config/decode.h"
#include "config/yaml.h"
#include "platform/file.h"
#include "platform/path.h"

namespace fl::config {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

using platform::JoinPath;
using yaml::Value;

// The record as the file's top-level map, in field order.
Value ConfigToValue(const Config& c) {
  std::vector<Value> headers;
  for (const auto& h : c.redact_headers) headers.push_back(Value::Text(h));
  return Value::Map({
      {"endpoint", Value::Text(c.endpoint)},
      {"token", Value::Text(c.token)},
      {"project_id", Value::Text(c.project_id)},
      {"default_port", Value::Int(c.default_port)},
      {"default_host", Value::Text(c.default_host)},
      {"log_level", Value::Text(c.log_level)},
      {"request_timeout_ms", Value::Int(c.request_timeout_ms)},
      {"auto_reconnect", Value::Bool(c.auto_reconnect)},
      {"redact_headers", Value::List(std::move(headers))},
  });
}

// The file holds YAML, which is Unicode: a text that is not UTF-8 cannot be
// written so that it reads back, so it is refused before anything is written.
Status CheckEncodable(const Config& c) {
  std::vector<std::string> bad;
  auto check = [&](const char* key, const std::string& text) {
    if (!ValidUtf8(text)) bad.emplace_back(key);
  };
  check("endpoint", c.endpoint);
  check("token", c.token);
  check("project_id", c.project_id);
  check("default_host", c.default_host);
  check("log_level", c.log_level);
  for (size_t i = 0; i < c.redact_headers.size(); ++i) {
    if (!ValidUtf8(c.redact_headers[i])) {
      bad.push_back("redact_headers[" + std::to_string(i) + "]");
    }
  }
  if (bad.empty()) return Status::Ok();
  std::string msg = "encode config: not valid UTF-8:";
  for (const auto& key : bad) msg += " '" + key + "'";
  return Error(msg);
}

// The record the file alone gives, without the environment.
Result<Config> FileRecord(const std::string& text) {
  auto doc = yaml::ParseDocument(text);
  if (!doc) return doc.error();
  return DecodeRecord(*doc, nullptr);
}

std::string LockPath(const std::string& path) {
  return path + ".lock";
}

// A save that was killed leaves its temporary file, a copy of the whole
// configuration with the token: the next load removes such files. Under
// the lock, so that a save running in another process keeps its own; the
// lock is taken only when there is something to remove. Failures are
// dropped: loading goes on in a folder where nothing can be removed.
void RemoveStaleTempFiles(const std::string& path) {
  auto found = platform::ListTempFiles(path);
  if (!found || found->empty()) return;
  auto lock = platform::FileLock::Acquire(LockPath(path));
  if (!lock) return;
  (void)platform::RemoveTempFiles(path);
}

// Moves a file that still names the former endpoint to the current one;
// true when the file was rewritten. Runs under the lock, so the file read
// here is the one replaced. The rewrite goes through the generic map, so
// unknown keys survive.
Result<bool> MigrateLegacyEndpointFile(const std::string& path,
                                       const platform::ReplaceFault& fault) {
  auto lock = platform::FileLock::Acquire(LockPath(path));
  if (!lock) return lock.error();
  auto data = platform::ReadFile(path);
  if (!data) return data.error();
  auto doc = yaml::ParseDocument(*data);
  if (!doc) return doc.error();
  // The reader refuses duplicate keys, so there is at most one entry.
  auto it = std::find_if(doc->map.begin(), doc->map.end(),
                         [](const auto& e) { return e.first == "endpoint"; });
  if (it == doc->map.end() || it->second.kind != Value::Kind::kText ||
      it->second.text != kLegacyEndpoint) {
    return false;
  }
  it->second.text = std::string(kDefaultEndpoint);
  yaml::SortKeys(*doc);
  if (Status s = platform::ReplaceFile(path, yaml::WriteDocument(*doc), kFileMode, fault); !s) {
    return s.error();
  }
  return true;
}

}  // namespace

Config MergeChanges(const Config& base, const Config& mine, const Config& theirs) {
  Config out = theirs;
  auto take = [&](auto field) {
    if (mine.*field != base.*field) out.*field = mine.*field;
  };
  take(&Config::endpoint);
  take(&Config::token);
  take(&Config::project_id);
  take(&Config::default_port);
  take(&Config::default_host);
  take(&Config::log_level);
  take(&Config::request_timeout_ms);
  take(&Config::auto_reconnect);
  take(&Config::redact_headers);
  return out;
}

Config DefaultConfig() {
  Config c;
  c.endpoint = std::string(kDefaultEndpoint);
  c.token = "";
  c.project_id = "";
  c.default_port = 3000;
  c.default_host = "127.0.0.1";
  c.log_level = "info";
  c.request_timeout_ms = 15000;
  c.auto_reconnect = true;
  c.redact_headers = {"authorization", "cookie", "set-cookie"};
  return c;
}

std::string GetConfigDir(const EnvLookup& env) {
  if (auto appdata = NonEmptyEnv(env, "APPDATA")) return JoinPath({*appdata, "fernloop"});
  std::string home = env(std::string(platform::HomeVariable())).value_or("");
  return JoinPath({home, "AppData", "Roaming", "fernloop"});
}

std::string ConfigFilePath(const EnvLookup& env) {
  return JoinPath({GetConfigDir(env), "config.yaml"});
}

std::string EncodeConfig(const Config& config) {
  return yaml::WriteDocument(ConfigToValue(config));
}

Store::Store(EnvLookup env, platform::ReplaceFault fault)
    : env_(std::move(env)), fault_(std::move(fault)) {}

std::string Store::ConfigDir() const {
  return GetConfigDir(env_);
}
std::string Store::ConfigFilePath() const {
  return config::ConfigFilePath(env_);
}

Status Store::CreateDefaultsFile(const std::string& path) const {
  // Under the lock and checked again: another process may have created
  // the file, and saved into it, since this one looked.
  auto lock = platform::FileLock::Acquire(LockPath(path));
  if (!lock) return lock.error();
  if (!platform::IsMissing(path)) return Status::Ok();
  return platform::ReplaceFile(path, EncodeConfig(DefaultConfig()), kFileMode, fault_);
}

Result<Store::Loaded> Store::RunPipeline() const {
  const std::string dir = ConfigDir();
  const std::string path = ConfigFilePath();

  if (Status s = platform::MakeDirs(dir, kDirMode); !s) return s.error();
  RemoveStaleTempFiles(path);
  if (platform::IsMissing(path)) {
    if (Status s = CreateDefaultsFile(path); !s) return s.error();
    platform::RestrictDirMode(dir, kDirMode);
  }

  auto data = platform::ReadFile(path);
  if (!data) return data.error();
  auto doc = yaml::ParseDocument(*data);
  if (!doc) return Error::Wrap("While parsing config: ", doc.error());
  auto record = DecodeRecord(*doc, &env_);
  if (!record) return record.error();

  Loaded out;
  // What the file itself holds; unknown when only the environment made
  // the file's values convertible.
  if (auto file = DecodeRecord(*doc, nullptr)) out.baseline = std::move(file).value();

  if (!NonEmptyEnv(env_, "FERNLOOP_ENDPOINT") && record->endpoint == kLegacyEndpoint) {
    record->endpoint = std::string(kDefaultEndpoint);
    auto migrated = MigrateLegacyEndpointFile(path, fault_);
    if (!migrated) return migrated.error();
    if (*migrated && out.baseline) out.baseline->endpoint = std::string(kDefaultEndpoint);
    platform::RestrictDirMode(dir, kDirMode);
  }
  out.record = std::make_shared<Config>(std::move(record).value());
  return out;
}

Result<std::shared_ptr<Config>> Store::Load() {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<std::monostate>(cache_)) {
    auto outcome = RunPipeline();
    if (outcome) {
      cache_ = outcome->record;
      baseline_ = std::move(outcome->baseline);
    } else {
      cache_ = outcome.error();
      baseline_.reset();
    }
  }
  if (auto* record = std::get_if<std::shared_ptr<Config>>(&cache_)) return *record;
  return std::get<Error>(cache_);
}

Status Store::Save(const Config& config) {
  if (Status s = CheckEncodable(config); !s) return s;
  const std::string dir = ConfigDir();
  const std::string path = ConfigFilePath();
  if (Status s = platform::MakeDirs(dir, kDirMode); !s) return s;
  // Read before the file lock is taken: a Load of another thread holds mu_
  // while it may wait for the file lock.
  std::optional<Config> base;
  {
    std::lock_guard lock(mu_);
    base = baseline_;
  }
  {
    auto file_lock = platform::FileLock::Acquire(LockPath(path));
    if (!file_lock) return file_lock.error();
    // This process's changes go onto the file as it is now, so a value
    // that another process saved meanwhile is kept. Without a baseline, or
    // with a file that does not read as a record, the whole record is
    // written (which also repairs such a file).
    Config to_write = config;
    if (base) {
      if (auto data = platform::ReadFile(path)) {
        if (auto theirs = FileRecord(*data)) to_write = MergeChanges(*base, config, *theirs);
      }
    }
    // Saves killed since this process loaded left their temporary files;
    // none of them is in progress while the lock is held. A failure here
    // leaves the save to go on: it reports what went wrong with the folder.
    (void)platform::RemoveTempFiles(path);
    if (Status s = platform::ReplaceFile(path, EncodeConfig(to_write), kFileMode, fault_); !s) {
      return s;
    }
  }
  platform::RestrictDirMode(dir, kDirMode);
  std::lock_guard lock(mu_);
  // The record as saved is what later changes are told apart from.
  baseline_ = config;
  auto* record = std::get_if<std::shared_ptr<Config>>(&cache_);
  if (record == nullptr || record->get() != &config) cache_ = std::make_shared<Config>(config);
  return Status::Ok();
}

Status Store::SetToken(const std::string& token) {
  // A configuration that cannot be loaded is left alone: rewriting it from
  // defaults would throw away the user's other settings.
  auto loaded = Load();
  if (!loaded) return loaded.error();
  std::shared_ptr<Config> record = loaded.value();
  record->token = token;
  {
    std::lock_guard lock(mu_);
    cache_ = std::monostate{};
  }
  Status saved = Save(*record);
  std::lock_guard lock(mu_);
  cache_ = std::monostate{};
  return saved;
}

Status Store::ClearToken() {
  return SetToken("");
}

Store& ProcessStore() {
  static Store store(ProcessEnv());
  return store;
}

std::string GetConfigDir() {
  return GetConfigDir(ProcessEnv());
}
std::string ConfigFilePath() {
  return ConfigFilePath(ProcessEnv());
}
Result<std::shared_ptr<Config>> Load() {
  return ProcessStore().Load();
}
Status Save(const Config& config) {
  return ProcessStore().Save(config);
}
Status SetToken(const std::string& token) {
  return ProcessStore().SetToken(token);
}
Status ClearToken() {
  return ProcessStore().ClearToken();
}

}  // namespace fl::config
