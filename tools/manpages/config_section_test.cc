/*
 * Checks the manual text against the configuration module. Each documented variable is set alone,
 * for a store over a fresh directory, and its value must come back under the documented key. The
 * rendered sections must also contain the defaults block built line by line in the same way
 * ConfigSections builds it.
 */
#include "tools/manpages/config_section.h"

#include <gtest/gtest.h>

#include <map>

#include "config/config.h"
#include "tests/support/process.h"
#include "tools/manpages/roff.h"

namespace fl::manpages {
namespace {

// Each documented variable really overrides its key: a store over a fresh
// directory with only that variable set writes the value back under it.
TEST(ConfigSectionTest, EveryDocumentedVariableOverridesItsKey) {
  // The match below is literal, so each value must appear in the encoded text exactly as it is
  // written here.
  const std::map<std::string, std::string> values = {
      {"FERNLOOP_ENDPOINT", "http://127.0.0.1:9"},
      {"FERNLOOP_TOKEN", "tok_1"},
      {"FERNLOOP_PROJECT_ID", "proj_1"},
      {"FERNLOOP_PORT", "4242"},
      {"FERNLOOP_LOG_LEVEL", "debug"},
  };
  // The size check and the lookup below together make the table and this map agree in both
  // directions.
  ASSERT_EQ(ConfigOverrides().size(), values.size());
  for (const EnvOverride& o : ConfigOverrides()) {
    SCOPED_TRACE(std::string(o.variable));
    const auto value = values.find(std::string(o.variable));
    ASSERT_NE(value, values.end());
    // A new directory is used for each variable, so a file written in one iteration cannot leak
    // into the next.
    test::TempDir dir;
    // The store reads variables through this function, and here only APPDATA and the variable
    // under test exist.
    config::Store store([&](const std::string& name) -> std::optional<std::string> {
      if (name == "APPDATA") return dir.path();
      if (name == o.variable) return value->second;
      return std::nullopt;
    });
    const auto loaded = store.Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // The leading newline lets a key on the first encoded line match the "\nkey: " pattern as
    // well.
    const std::string encoded = "\n" + config::EncodeConfig(**loaded);
    EXPECT_NE(encoded.find("\n" + std::string(o.key) + ": " + value->second + "\n"),
              std::string::npos)
        << encoded;
    EXPECT_EQ(store.ConfigFilePath(), dir.path() + "/fernloop/config.yaml");
  }
}

TEST(ConfigSectionTest, ShowsTheFileWithTheStoresDefaults) {
  const std::string sections = ConfigSections();
  // ENVIRONMENT must come before FILES in the output.
  EXPECT_LT(sections.find(".SH ENVIRONMENT\n"), sections.find(".SH FILES\n"));
  EXPECT_NE(sections.find(".I $APPDATA/fernloop/config.yaml\n"), std::string::npos);
  const std::string defaults = config::EncodeConfig(config::DefaultConfig());
  std::string want = ".IP\n.nf\n";
  for (size_t start = 0; start < defaults.size();) {
    const size_t end = defaults.find('\n', start);
    want += Escape(defaults.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  EXPECT_NE(sections.find(want + ".fi\n"), std::string::npos) << sections;
  // This literal check still catches a change to the default port even though the block above is
  // built from the same defaults.
  EXPECT_NE(sections.find("default_port: 3000\n"), std::string::npos);
  for (const EnvOverride& o : ConfigOverrides()) {
    EXPECT_NE(
        sections.find(".B " + Escape(o.variable) + "\nOverrides the key " + Escape(o.key) + ".\n"),
        std::string::npos)
        << o.variable;
  }
}

}  // namespace
}  // namespace fl::manpages
