/*
 * Tests PrintStatus by running it against a Printer that writes into a StringSink, then comparing
 * the captured text with the expected report.
 */
#include "cli/cmd_status.h"

#include <gtest/gtest.h>

#include <memory>

namespace fl::cli {
namespace {

std::string Report(const config::Config& cfg, const history::History& history) {
  auto sink = std::make_shared<console::StringSink>();
  // Colour is off, so the expected strings contain no escape sequences.
  PrintStatus(console::Printer(sink, /*color=*/false), cfg, history);
  return sink->str();
}

// Only the status and error of a record feed the tally, so these are the only fields set besides
// an id.
history::RequestRecord Outcome(int64_t status, std::string error) {
  history::RequestRecord r;
  r.request_id = "r_" + std::to_string(status);
  r.status = status;
  r.error = std::move(error);
  return r;
}

TEST(PrintStatus, CountsSuccessesAndFailuresOfTheHistory) {
  config::Config cfg = config::DefaultConfig();
  cfg.token = "tok";
  history::History history(10);
  history.Add(Outcome(200, ""));
  history.Add(Outcome(404, ""));
  // Status 0 with an error counts as failed, the same as the 404.
  history.Add(Outcome(0, "LOCAL_TIMEOUT"));
  EXPECT_EQ(Report(cfg, history),
            "FernLoop CLI Status\n"
            "───────────────────\n"
            "  Login:       ✔ Authenticated\n"
            "  Requests:    3 total (1 success, 2 failed)\n"
            "\n"
            "  Note: request stats are from this process only (not server-side state)\n");
}

TEST(PrintStatus, RecordWithoutStatusOrErrorCountsAsNeither) {
  config::Config cfg = config::DefaultConfig();
  cfg.token = "tok";
  history::History history(10);
  // Status 0 with no error counts as neither, and 399 still counts as success, so 2 records show 1
  // success and 0 failed.
  history.Add(Outcome(0, ""));
  history.Add(Outcome(399, ""));
  EXPECT_NE(Report(cfg, history).find("  Requests:    2 total (1 success, 0 failed)\n"),
            std::string::npos);
}

// The history holds a record, but with no token the report must stop at the login hint.
TEST(PrintStatus, WithoutTokenTheHistoryIsNotShown) {
  history::History history(10);
  history.Add(Outcome(200, ""));
  EXPECT_EQ(Report(config::DefaultConfig(), history),
            "FernLoop CLI Status\n"
            "───────────────────\n"
            "  Login:       ✖ Not authenticated\n"
            "\n"
            "  Run 'fernloop-cli login --api-key <key>' to login.\n");
}

// With colour on and no token, the login value must match printer.FormatError's rendering followed
// at once by the line feed, so any colour reset comes before "\n".
TEST(PrintStatus, ColouredLoginValueResetsBeforeTheLineFeed) {
  config::Config cfg = config::DefaultConfig();
  history::History history(10);
  auto sink = std::make_shared<console::StringSink>();
  const console::Printer printer(sink, /*color=*/true);
  PrintStatus(printer, cfg, history);
  EXPECT_NE(sink->str().find("  Login:       " + printer.FormatError("Not authenticated") + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace fl::cli
