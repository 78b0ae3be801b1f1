/*
 * Builds the ENVIRONMENT and FILES roff sections that every page shares. One tagged paragraph is
 * made for each entry of kOverrides, followed by fixed entries for platform variables. The file
 * entry then shows the defaults, rendered by the configuration module's own encoder, in an
 * unfilled block. ConfigOverrides exposes that same table, so the test can set each documented
 * variable and check it against the real store.
 */
#include "tools/manpages/config_section.h"

#include "config/config.h"
#include "tools/manpages/roff.h"

namespace fl::manpages {
namespace {

// The order here is the order on the page, and the test requires exactly these five entries with
// matching keys.
constexpr EnvOverride kOverrides[] = {
    {"FERNLOOP_ENDPOINT", "endpoint"},     {"FERNLOOP_TOKEN", "token"},
    {"FERNLOOP_PROJECT_ID", "project_id"}, {"FERNLOOP_PORT", "default_port"},
    {"FERNLOOP_LOG_LEVEL", "log_level"},
};

// This makes a .TP paragraph with the term in bold on its own line and the text under it, with
// both escaped.
std::string Tagged(std::string_view term, std::string_view text) {
  return ".TP\n.B " + Escape(term) + "\n" + Escape(text) + "\n";
}

}  // namespace

std::span<const EnvOverride> ConfigOverrides() {
  return kOverrides;
}

std::string ConfigSections() {
  std::string out = ".SH ENVIRONMENT\n";
  out += Escape(
             "Settings are taken from the built-in defaults, then the configuration file (see "
             "FILES), then these variables (a variable that is set but empty counts as not "
             "set), then the command's options, the later ones taking precedence.") +
         "\n";
  for (const EnvOverride& o : kOverrides) {
    // For example, the entry for FERNLOOP_PORT reads "Overrides the key default_port."
    out += Tagged(o.variable, "Overrides the key " + std::string(o.key) + ".");
  }
  out += Tagged("APPDATA", "The directory that holds the configuration directory fernloop.");
  out += Tagged("HOME", "Used for the configuration directory when APPDATA is not set.");
  out += Tagged("NO_COLOR", "When set and not empty, output is not coloured.");
  out += Tagged("TERM", "When dumb, output is not coloured.");

  out += ".SH FILES\n.TP\n.I $APPDATA/fernloop/config.yaml\n";
  out += Escape(
      "The configuration file, in YAML; ~/AppData/Roaming/fernloop/config.yaml when APPDATA is "
      "not set. It is created on first use with the defaults below, in a directory of mode "
      "0700 and with mode 0600, since it holds the login token. A global --endpoint given "
      "with any command is saved into it.");
  // .IP indents the block under the file entry, and .nf turns filling off until the closing .fi,
  // so the YAML keeps its line breaks and indentation.
  out += "\n.IP\n.nf\n";
  const std::string defaults = config::EncodeConfig(config::DefaultConfig());
  // Each line is escaped on its own and ends with a newline of its own, so the lines stay separate
  // in the unfilled block.
  for (size_t start = 0; start < defaults.size();) {
    const size_t end = defaults.find('\n', start);
    out += Escape(std::string_view(defaults).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out + ".fi\n";
}

}  // namespace fl::manpages
