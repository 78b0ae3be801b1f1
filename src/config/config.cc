#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "config/yaml.h"

namespace fl::config {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// "op path: reason", the reason in lower case as the platform words it.
Error OsError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + path + ": " + reason);
}

// Lexical clean-up of a slash-separated path: repeated and trailing
// separators dropped, "." and ".." resolved.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string> elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

// Creates `dir` and its missing parents with mode 0700.
Status MakeConfigDir(const std::string& dir) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return OsError("mkdir", prefix, ENOTDIR);
      continue;
    }
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return OsError("mkdir", prefix, errno);
    }
  }
  return Status::Ok();
}

// The token file lives in the directory: after each write it is left
// private even if someone loosened it. Best effort, the file itself is 0600.
void TightenConfigDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != kDirMode) {
    ::chmod(dir.c_str(), kDirMode);
  }
}

// Rewrites the file in place with mode 0600. The mode is set before any
// byte is written, so a token never sits in a file others can read.
Status WriteSecureFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return OsError("open", path, errno);
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return Status(OsError(op, path, err));
  };
  if (::fchmod(fd, kFileMode) != 0) return fail("chmod");
  if (::ftruncate(fd, 0) != 0) return fail("truncate");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return OsError("close", path, errno);
  return Status::Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> NonEmptyEnv(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// ---- Weak decoding of source values into the record ----

using yaml::Value;

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
  }
  return "unknown";
}

std::string Unconvertible(const std::string& key, const char* want, const Value& v) {
  return "'" + key + "' expected type '" + want + "', got unconvertible type '" + KindName(v.kind) +
         "'";
}

// The shortest decimal form that reads back as the same number.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, ptr);
}

class Decoder {
 public:
  void Text(const std::string& key, const Value& v, std::string* out) {
    switch (v.kind) {
      case Value::Kind::kText:
        *out = v.text;
        return;
      case Value::Kind::kInt:
        *out = std::to_string(v.int_value);
        return;
      case Value::Kind::kFloat:
        *out = FloatText(v.float_value);
        return;
      case Value::Kind::kBool:
        *out = v.bool_value ? "1" : "0";
        return;
      case Value::Kind::kNull:
        out->clear();
        return;  // only inside lists
      default:
        errors_.push_back(Unconvertible(key, "string", v));
    }
  }

  void Int(const std::string& key, const Value& v, int64_t* out) {
    switch (v.kind) {
      case Value::Kind::kInt:
        *out = v.int_value;
        return;
      case Value::Kind::kBool:
        *out = v.bool_value ? 1 : 0;
        return;
      case Value::Kind::kText: {
        if (v.text.empty()) {
          *out = 0;
          return;
        }
        int64_t parsed = 0;
        switch (yaml::ParseInteger(v.text, &parsed)) {
          case yaml::IntParse::kOk:
            *out = parsed;
            return;
          case yaml::IntParse::kSyntax:
            errors_.push_back(
                ParseFailure(key, "int", "strconv.ParseInt", v.text, "invalid syntax"));
            return;
          case yaml::IntParse::kRange:
            errors_.push_back(
                ParseFailure(key, "int", "strconv.ParseInt", v.text, "value out of range"));
            return;
        }
        return;
      }
      case Value::Kind::kFloat: {
        double t = std::trunc(v.float_value);
        // Outside the 64-bit range (or NaN) there is no integer to give.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
          errors_.push_back("cannot convert '" + key + "' to int: " + FloatText(v.float_value) +
                            " is out of range");
          return;
        }
        *out = static_cast<int64_t>(t);
        return;
      }
      default:
        errors_.push_back(Unconvertible(key, "int64", v));
    }
  }

  void Bool(const std::string& key, const Value& v, bool* out) {
    switch (v.kind) {
      case Value::Kind::kBool:
        *out = v.bool_value;
        return;
      case Value::Kind::kInt:
        *out = v.int_value != 0;
        return;
      case Value::Kind::kFloat:
        *out = v.float_value != 0;
        return;
      case Value::Kind::kText: {
        static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
        if (v.text.empty()) {
          *out = false;
          return;
        }
        for (const char* w : kTrue) {
          if (v.text == w) {
            *out = true;
            return;
          }
        }
        for (const char* w : kFalse) {
          if (v.text == w) {
            *out = false;
            return;
          }
        }
        errors_.push_back(ParseFailure(key, "bool", "strconv.ParseBool", v.text, "invalid syntax"));
        return;
      }
      default:
        errors_.push_back(Unconvertible(key, "bool", v));
    }
  }

  void TextList(const std::string& key, const Value& v, std::vector<std::string>* out) {
    switch (v.kind) {
      case Value::Kind::kList: {
        std::vector<std::string> items(v.list.size());
        size_t before = errors_.size();
        for (size_t i = 0; i < v.list.size(); ++i) {
          Text(key + "[" + std::to_string(i) + "]", v.list[i], &items[i]);
        }
        if (errors_.size() == before) *out = std::move(items);
        return;
      }
      case Value::Kind::kText: {
        out->clear();
        if (v.text.empty()) return;
        size_t start = 0;
        while (true) {
          size_t comma = v.text.find(',', start);
          out->push_back(v.text.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        return;
      }
      default:
        errors_.push_back(Unconvertible(key, "[]string", v));
    }
  }

  // The decoder's failure, naming every key that could not be converted.
  std::optional<Error> Failure() const {
    if (errors_.empty()) return std::nullopt;
    std::string msg = std::to_string(errors_.size()) + " error(s) decoding:\n";
    for (const auto& e : errors_) msg += "\n* " + e;
    return Error(msg);
  }

 private:
  static std::string ParseFailure(const std::string& key, const char* type, const char* func,
                                  const std::string& text, const char* why) {
    return "cannot parse '" + key + "' as " + type + ": " + func + ": parsing \"" + text +
           "\": " + why;
  }

  std::vector<std::string> errors_;
};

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

Status WriteConfig(const Config& config, const std::string& path) {
  return WriteSecureFile(path, EncodeConfig(config));
}

// Moves a file that still names the former endpoint to the current one.
// The rewrite goes through the generic map, so unknown keys survive.
Status MigrateLegacyEndpointFile(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return data.error();
  auto doc = yaml::ParseDocument(*data);
  if (!doc) return doc.error();
  // Exact duplicates collapse to the last one, as a map holds one value per key.
  Value map = Value::Map({});
  for (auto& entry : doc->map) {
    const std::string& key = entry.first;
    auto it =
        std::find_if(map.map.begin(), map.map.end(), [&](const auto& e) { return e.first == key; });
    if (it != map.map.end()) {
      it->second = std::move(entry.second);
    } else {
      map.map.emplace_back(key, std::move(entry.second));
    }
  }
  auto it = std::find_if(map.map.begin(), map.map.end(),
                         [](const auto& e) { return e.first == "endpoint"; });
  if (it == map.map.end() || it->second.kind != Value::Kind::kText ||
      it->second.text != kLegacyEndpoint) {
    return Status::Ok();
  }
  it->second.text = std::string(kDefaultEndpoint);
  yaml::SortKeys(map);
  return WriteSecureFile(path, yaml::WriteDocument(map));
}

}  // namespace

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

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string GetConfigDir(const EnvLookup& env) {
  if (auto appdata = NonEmptyEnv(env, "APPDATA")) return JoinPath({*appdata, "fernloop"});
  std::string home = env("HOME").value_or("");
  return JoinPath({home, "AppData", "Roaming", "fernloop"});
}

std::string ConfigFilePath(const EnvLookup& env) {
  return GetConfigDir(env) + "/config.yaml";
}

std::string EncodeConfig(const Config& config) {
  return yaml::WriteDocument(ConfigToValue(config));
}

Store::Store(EnvLookup env) : env_(std::move(env)) {}

std::string Store::ConfigDir() const {
  return GetConfigDir(env_);
}
std::string Store::ConfigFilePath() const {
  return config::ConfigFilePath(env_);
}

Result<std::shared_ptr<Config>> Store::RunPipeline() const {
  Config config = DefaultConfig();
  const std::string dir = ConfigDir();
  const std::string path = ConfigFilePath();

  if (Status s = MakeConfigDir(dir); !s) return s.error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (Status s = WriteConfig(config, path); !s) return s.error();
    TightenConfigDir(dir);
  }

  auto data = ReadWholeFile(path);
  if (!data) return data.error();
  auto doc = yaml::ParseDocument(*data);
  if (!doc) return Error::Wrap("While parsing config: ", doc.error());

  // Keys match without regard to case; of several spellings of one key the
  // last in the file counts, as a later line overrides an earlier one.
  std::vector<std::pair<std::string, const Value*>> file;
  for (const auto& [key, value] : doc->map) {
    std::string lower = ToLower(key);
    auto it =
        std::find_if(file.begin(), file.end(), [&](const auto& e) { return e.first == lower; });
    if (it != file.end()) {
      it->second = &value;
    } else {
      file.emplace_back(std::move(lower), &value);
    }
  }
  // Environment (set and non-empty) over the file (present and non-null);
  // a key in neither keeps its default.
  auto source = [&](const std::string& key, const char* env_name) -> std::optional<Value> {
    if (env_name != nullptr) {
      if (auto v = NonEmptyEnv(env_, env_name)) return Value::Text(*v);
    }
    auto it = std::find_if(file.begin(), file.end(), [&](const auto& e) { return e.first == key; });
    if (it != file.end() && it->second->kind != Value::Kind::kNull) return *it->second;
    return std::nullopt;
  };

  Decoder d;
  if (auto v = source("endpoint", "FERNLOOP_ENDPOINT")) d.Text("endpoint", *v, &config.endpoint);
  if (auto v = source("token", "FERNLOOP_TOKEN")) d.Text("token", *v, &config.token);
  if (auto v = source("project_id", "FERNLOOP_PROJECT_ID"))
    d.Text("project_id", *v, &config.project_id);
  if (auto v = source("default_port", "FERNLOOP_PORT"))
    d.Int("default_port", *v, &config.default_port);
  if (auto v = source("default_host", nullptr)) d.Text("default_host", *v, &config.default_host);
  if (auto v = source("log_level", "FERNLOOP_LOG_LEVEL"))
    d.Text("log_level", *v, &config.log_level);
  if (auto v = source("request_timeout_ms", nullptr)) {
    d.Int("request_timeout_ms", *v, &config.request_timeout_ms);
  }
  if (auto v = source("auto_reconnect", nullptr))
    d.Bool("auto_reconnect", *v, &config.auto_reconnect);
  if (auto v = source("redact_headers", nullptr)) {
    d.TextList("redact_headers", *v, &config.redact_headers);
  }
  if (auto failure = d.Failure()) return *failure;

  if (!NonEmptyEnv(env_, "FERNLOOP_ENDPOINT") && config.endpoint == kLegacyEndpoint) {
    config.endpoint = std::string(kDefaultEndpoint);
    if (Status s = MigrateLegacyEndpointFile(path); !s) return s.error();
    TightenConfigDir(dir);
  }
  return std::make_shared<Config>(std::move(config));
}

Result<std::shared_ptr<Config>> Store::Load() {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<std::monostate>(cache_)) {
    auto outcome = RunPipeline();
    if (outcome) {
      cache_ = outcome.value();
    } else {
      cache_ = outcome.error();
    }
  }
  if (auto* record = std::get_if<std::shared_ptr<Config>>(&cache_)) return *record;
  return std::get<Error>(cache_);
}

Status Store::Save(const Config& config) {
  const std::string dir = ConfigDir();
  if (Status s = MakeConfigDir(dir); !s) return s;
  if (Status s = WriteConfig(config, ConfigFilePath()); !s) return s;
  TightenConfigDir(dir);
  std::lock_guard lock(mu_);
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
