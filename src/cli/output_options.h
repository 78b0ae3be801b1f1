// The output and target-verification options of listen and replay:
// --format, --events-file, --inspect, --summary, --cacert and --insecure.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmdline/command.h"
#include "cmdline/flags.h"
#include "http/tls.h"

namespace fl::cli {

enum class Format { kText, kJson, kCompact };

struct OutputOptions {
  Format format = Format::kText;
  std::string events_file;  // listen only; empty: none
  std::string inspect;      // listen only: where the inspector listens; empty: none
  bool summary = false;     // listen only: the text views sum the session up at its end
  http::TlsOptions target_tls;
};

// The option declarations, for the command tree.
cmdline::FlagSpec FormatFlag();
cmdline::FlagSpec EventsFileFlag();
cmdline::FlagSpec CaCertFlag();
cmdline::FlagSpec InsecureFlag();
cmdline::FlagSpec InspectFlag();
cmdline::FlagSpec SummaryFlag();
// --cacert and --insecure, which contradict each other: trusting more CAs
// means nothing when nothing is verified, so one of them is a mistake.
std::vector<std::string> ExclusiveTlsFlags();

// Reads and checks the options the command has; an unknown format or an
// unusable CA file is an option error, reported before anything connects.
Result<OutputOptions> ReadOutputOptions(const cmdline::CommandContext& ctx);

}  // namespace fl::cli
