/*
 * Implements the status command. RunStatus loads the saved config and passes it, with this
 * process's request history, to PrintStatus. PrintStatus is kept apart so tests can give it any
 * config and history and capture the text. The report ends after the login line when no token is
 * stored, and after the session line when the history is empty; otherwise it sorts each record
 * into success, failure or neither.
 */
#include "cli/cmd_status.h"

#include "cli/handlers.h"
#include "cli/process_state.h"

namespace fl::cli {

void PrintStatus(const console::Printer& out, const config::Config& cfg,
                 const history::History& history) {
  out.Line("FernLoop CLI Status");
  out.Line("───────────────────");
  // An empty token is the only test for being logged in; the history is never read in this branch.
  if (cfg.token.empty()) {
    out.Write(out.NewBlock()
                  .Plain("  Login:       ")
                  .InStyle(console::Style::kRed, "✖ Not authenticated")
                  .Line(""));
    out.Line("");
    // Not PrintLoginHint: status has always named the API key here, and
    // this line is the wording users and scripts match on.
    out.Line("  Run 'fernloop-cli login --api-key <key>' to login.");
    return;
  }
  out.Write(out.NewBlock()
                .Plain("  Login:       ")
                .InStyle(console::Style::kGreen, "✔ Authenticated")
                .Line(""));
  const int n = history.Count();
  // Zero or a negative count ends the report with a hint to start listen.
  if (n <= 0) {
    out.Line("  Session:     None active");
    out.Line("");
    out.Line("  Run 'fernloop-cli listen --port 3000' to start debugging.");
    return;
  }
  int success = 0;
  int failed = 0;
  for (const history::RequestRecord& r : history.List(n)) {
    // A record with an error, or with status 400 or more, is failed; a positive status below 400
    // with no error is a success; status 0 with no error is neither, so success plus failed can be
    // below n. Example: 200, 404 and (0, "LOCAL_TIMEOUT") give 1 success and 2 failed.
    if (!r.error.empty() || r.status >= 400) {
      ++failed;
    } else if (r.status > 0) {
      ++success;
    }
  }
  out.Line("  Requests:    {} total ({} success, {} failed)", n, success, failed);
  out.Line("");
  out.Line("  Note: request stats are from this process only (not server-side state)");
}

Status RunStatus(const App&, cmdline::CommandContext&) {
  auto loaded = config::Load();
  // A load failure is returned with this prefix, and nothing is printed.
  if (!loaded) return Error::Wrap("failed to load config: ", loaded.error());
  PrintStatus(StdoutPrinter(), **loaded, ProcessHistory());
  return Status::Ok();
}

}  // namespace fl::cli
