// The configuration file as a user (or another tool) might leave it: loading
// never crashes; a file that loads, saved again and reloaded, gives the same
// record; and any document that parses is written back (as the endpoint
// migration does) into text that parses to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "config/config.h"
#include "config/yaml.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/yaml_tree.h"

namespace {

namespace config = fl::config;
using config::yaml::Value;

// One scratch APPDATA for the whole run, removed at exit; the store sees
// nothing else of the environment.
const std::string& AppData() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fl-fuzz-config-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  // Registered after `dir` is built, so it runs before `dir` is destroyed.
  static const bool cleanup = std::atexit([] {
                                std::error_code ec;
                                std::filesystem::remove_all(AppData(), ec);
                              }) == 0;
  (void)cleanup;
  return dir;
}

fl::EnvLookup Env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "APPDATA") return AppData();
    return std::nullopt;
  };
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fl::fuzz::AsText(data, size);

  // The writer against the reader, on whatever tree the input gives.
  auto doc = config::yaml::ParseDocument(std::string(in));
  if (doc.ok()) {
    FL_FUZZ_CHECK(doc->kind == Value::Kind::kMap, in);
    const std::string written = config::yaml::WriteDocument(*doc);
    auto reread = config::yaml::ParseDocument(written);
    FL_FUZZ_CHECK(reread.ok(), in, written);
    FL_FUZZ_CHECK(fl::fuzz::SameTree(*doc, *reread), in, written);
  }

  // The whole load pipeline over a real file.
  config::Store probe(Env());
  const std::string path = probe.ConfigFilePath();
  if (::access(probe.ConfigDir().c_str(), F_OK) != 0) {
    config::Store init(Env());
    (void)init.Load();  // creates the directory
  }
  WriteFile(path, in);
  config::Store store(Env());
  auto loaded = store.Load();
  if (!loaded.ok()) {
    FL_FUZZ_CHECK(!loaded.error().message().empty());
    return 0;
  }
  const config::Config first = **loaded;
  config::Store saver(Env());
  FL_FUZZ_CHECK(saver.Save(first).ok());
  config::Store reader(Env());
  auto again = reader.Load();
  FL_FUZZ_CHECK(again.ok(), config::EncodeConfig(first));
  FL_FUZZ_CHECK(**again == first, config::EncodeConfig(first), config::EncodeConfig(**again));
  return 0;
}
