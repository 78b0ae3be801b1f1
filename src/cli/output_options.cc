/*
 * Declares the output flags of listen and replay and turns a parsed command line into
 * OutputOptions. Each option is read only when its getter succeeds, so a command that declares a
 * subset of the flags keeps the defaults for the rest. The format name and the CA file are checked
 * here. A bad value becomes an invalid-argument error naming the flag with its two dashes.
 */
#include "cli/output_options.h"

#include "base/text.h"

namespace fl::cli {
namespace {

// Example: value "xml" with flag "format" produces an error about --format, carrying `why` as its
// cause.
Error BadOption(std::string_view value, std::string_view flag, const std::string& why) {
  return cmdline::InvalidArgument(value, "--" + std::string(flag), Error(why));
}

}  // namespace

cmdline::FlagSpec FormatFlag() {
  return {"format", 0, cmdline::FlagType::kString, "Output format: text, json or compact", "text"};
}

cmdline::FlagSpec EventsFileFlag() {
  return {"events-file", 0, cmdline::FlagType::kString,
          "Append every event as a JSON line to this file", ""};
}

cmdline::FlagSpec CaCertFlag() {
  return {"cacert", 0, cmdline::FlagType::kString,
          "PEM file of CA certificates trusted for https request targets", ""};
}

cmdline::FlagSpec InsecureFlag() {
  return {"insecure", 0, cmdline::FlagType::kBool,
          "Skip certificate verification of https request targets", ""};
}

cmdline::FlagSpec InspectFlag() {
  return {"inspect",
          0,
          cmdline::FlagType::kString,
          "Serve a local web page of this session's deliveries",
          "",
          "127.0.0.1:4040"};
}

cmdline::FlagSpec SummaryFlag() {
  return {"summary", 0, cmdline::FlagType::kBool,
          "Sum up the session's deliveries before the farewell (text and compact formats)", ""};
}

std::vector<std::string> ExclusiveTlsFlags() {
  return {"cacert", "insecure"};
}

Result<OutputOptions> ReadOutputOptions(const cmdline::CommandContext& ctx) {
  OutputOptions o;
  if (auto format = ctx.GetString("format"); format.ok()) {
    const std::string& f = format.value();
    if (f == "text") {
      o.format = Format::kText;
    } else if (f == "json") {
      o.format = Format::kJson;
    } else if (f == "compact") {
      o.format = Format::kCompact;
    } else {
      // Matching is exact and case-sensitive, so "JSON" is rejected.
      return BadOption(f, "format", "must be text, json or compact");
    }
  }
  if (auto events = ctx.GetString("events-file"); events.ok()) o.events_file = events.value();
  if (auto inspect = ctx.GetString("inspect"); inspect.ok()) o.inspect = inspect.value();
  if (auto summary = ctx.GetBool("summary"); summary.ok()) o.summary = summary.value();
  // --insecure turns verification off. Without the flag, the TlsOptions default stays.
  if (auto insecure = ctx.GetBool("insecure"); insecure.ok())
    o.target_tls.verify = !insecure.value();
  // An empty --cacert, which is the flag's default, counts as not given, so no file check runs.
  if (auto cacert = ctx.GetString("cacert"); cacert.ok() && !cacert.value().empty()) {
    if (Status st = http::CheckCaFile(cacert.value()); !st) {
      return BadOption(cacert.value(), "cacert", st.error().message());
    }
    o.target_tls.ca_file = cacert.value();
  }
  return o;
}

}  // namespace fl::cli
