/*
 * Builds the program's command tree. Each subcommand is a cmdline::Command with its usage word,
 * short text, options and a handler. NewRootCommand attaches them to the root together with the
 * persistent --endpoint option, the help command and the completion commands. Handlers are plain
 * functions that take the App, and Bind turns each into a cmdline::Handler.
 */
#include "cli/commands.h"

#include <ostream>

#include "base/safe_text.h"
#include "base/text.h"
#include "cli/handlers.h"
#include "cli/output_options.h"
#include "cli/relay_proxy_option.h"
#include "cli/route_option.h"
#include "cmdline/completion.h"

namespace fl::cli {
namespace {

// A handler bound to the program's environment.
cmdline::Handler Bind(const App& app, Status (*run)(const App&, cmdline::CommandContext&)) {
  // The App is captured by reference and not copied, so every handler reads the instance the tree
  // was built with, and that instance has to stay alive while the tree is used.
  return [&app, run](cmdline::CommandContext& ctx) { return run(app, ctx); };
}

// Long text, options and the argument rule keep their defaults here; each builder sets them
// afterwards as needed.
std::unique_ptr<cmdline::Command> NewCommand(std::string use, std::string short_text,
                                             cmdline::Handler run) {
  auto cmd = std::make_unique<cmdline::Command>();
  cmd->use = std::move(use);
  cmd->short_text = std::move(short_text);
  cmd->run = std::move(run);
  return cmd;
}

std::unique_ptr<cmdline::Command> NewDoctorCommand(const App& app) {
  auto cmd = NewCommand("doctor", "Check environment and connectivity", Bind(app, RunDoctor));
  // The 'p' adds -p as a short form of --port.
  cmd->flags = {
      {"port", 'p', cmdline::FlagType::kInt, "Local port to check (default from config)", ""}};
  return cmd;
}

std::unique_ptr<cmdline::Command> NewListenCommand(const App& app) {
  auto cmd = NewCommand("listen", "Start a local debug session to receive FernLoop callbacks",
                        Bind(app, RunListen));
  cmd->flags = {
      {"port", 'p', cmdline::FlagType::kInt,
       "Fallback local port for replay and legacy gateway requests", ""},
      {"host", 0, cmdline::FlagType::kString,
       "Fallback local host for replay and legacy gateway requests", ""},
      {"name", 0, cmdline::FlagType::kString, "Session name", ""},
      {"project-id", 0, cmdline::FlagType::kString, "Project ID for this debug session", ""},
      {"timeout", 0, cmdline::FlagType::kDuration, "Forward timeout (max 60s)", ""},
      {"no-reconnect", 0, cmdline::FlagType::kBool, "Disable auto-reconnect", ""},
      {"path-prefix", 0, cmdline::FlagType::kString, "Path prefix prepended to forwarded requests",
       ""},
      {"header", 0, cmdline::FlagType::kStringList, "Extra headers to add (format: Key:Value)", ""},
      RouteFlag(),
      {"token", 0, cmdline::FlagType::kString,
       "CLI Debug Token for a one-time session (use --save to persist login)", ""},
      {"key", 0, cmdline::FlagType::kString, "API key for a one-time dev session (compatibility)",
       ""},
      {"save", 0, cmdline::FlagType::kBool,
       "Persist login token/config to disk when used with --token or --key", ""},
      FormatFlag(),
      EventsFileFlag(),
      CaCertFlag(),
      InsecureFlag(),
      InspectFlag(),
      SummaryFlag(),
      RelayProxyFlag(),
  };
  // Replay sets the same group, because it takes the same CA certificate and insecure options.
  cmd->exclusive_flags = {ExclusiveTlsFlags()};
  return cmd;
}

std::unique_ptr<cmdline::Command> NewLoginCommand(const App& app) {
  auto cmd = NewCommand("login", "Login to FernLoop and save token", Bind(app, RunLogin));
  cmd->long_text =
      "Authenticate with FernLoop CLI Gateway using a CLI Debug Token.\n"
      "\n"
      "The debug token is exchanged for a short-lived Gateway JWT stored locally.\n"
      "Use --token for production login.\n"
      "\n"
      "Quick one-time session (no saved config):\n"
      "  fernloop-cli listen --token <debug_token> --port 3000\n"
      "\n"
      "Interactive onboarding:\n"
      "  fernloop-cli\n"
      "\n"
      "Examples:\n"
      "  fernloop-cli login --token fld_xxxxxxxx\n"
      "  fernloop-cli login --token fld_xxxxxxxx --endpoint http://127.0.0.1:7750\n"
      "  fernloop-cli --endpoint http://127.0.0.1:7750\n"
      "  fernloop-cli login --api-key flk_xxxxxxxx  (dev compatibility only)";
  // Because login declares endpoint itself, the value reaches login even when it is typed before
  // the command word, and the global endpoint hook receives nothing.
  cmd->flags = {
      {"api-key", 0, cmdline::FlagType::kString, "FernLoop API key for local dev compatibility",
       ""},
      {"token", 0, cmdline::FlagType::kString, "CLI Debug Token from the admin dashboard", ""},
      // Shadows the global --endpoint on this command's line.
      {"endpoint", 0, cmdline::FlagType::kString,
       "Gateway endpoint URL (deprecated; prefer global --endpoint)", ""},
  };
  return cmd;
}

std::unique_ptr<cmdline::Command> NewReplayCommand(const App& app) {
  auto cmd = NewCommand("replay <request_id>", "Replay a request locally from cache or gateway",
                        Bind(app, RunReplay));
  cmd->flags = {
      {"body", 0, cmdline::FlagType::kString, "Modified request body", ""},
      {"body-file", 0, cmdline::FlagType::kString, "File containing modified request body", ""},
      {"port", 'p', cmdline::FlagType::kInt, "Local port to forward to", ""},
      {"host", 0, cmdline::FlagType::kString, "Local host address", ""},
      {"timeout", 0, cmdline::FlagType::kDuration, "Forward timeout", ""},
      RouteFlag(),
      FormatFlag(),
      CaCertFlag(),
      InsecureFlag(),
  };
  cmd->exclusive_flags = {ExclusiveTlsFlags()};
  // Exactly one word is required. The count is checked after the persistent-option hook, so a
  // replay with no id still passes its --endpoint to the hook.
  cmd->args = cmdline::ExactArgs(1);
  return cmd;
}

std::unique_ptr<cmdline::Command> NewHelpCommand() {
  // The null handler is replaced below; the handler reaches the tree through ctx, not through a
  // captured root.
  auto cmd = NewCommand("help [command]", "Help about any command", nullptr);
  cmd->long_text =
      "Help provides help for any command in the application.\n"
      "Simply type fernloop-cli help [path to command] for full details.";
  cmd->is_help_command = true;
  cmd->run = [](cmdline::CommandContext& ctx) -> Status {
    const cmdline::Command& root = ctx.command().Root();
    // Find walks the words from the root, so "help completion bash" reaches the nested command and
    // prints the same text as its --help.
    const cmdline::FoundCommand found = cmdline::Find(root, ctx.args());
    // An unknown topic is not an error: the message and the root usage go to standard error, and
    // the handler still returns Ok.
    if (!found.status) {
      // Backquotes keep C1 controls; the words are typed text, shown safely.
      ctx.err() << "Unknown help topic " << Safe(QuoteBackquotedList(ctx.args())) << "\n"
                << root.UsageString();
      return Status::Ok();
    }
    ctx.out() << found.command->HelpString();
    return Status::Ok();
  };
  return cmd;
}

}  // namespace

// A function-local static is built once, on the first call, and lives until the program exits, so
// it outlives any tree built from it.
const App& DefaultApp() {
  static const App app;
  return app;
}

std::unique_ptr<cmdline::Command> NewRootCommand(const App& app) {
  auto root =
      NewCommand("fernloop-cli", "FernLoop CLI - Local debugging tool for webhook callbacks",
                 Bind(app, RunRoot));
  root->long_text =
      "FernLoop CLI lets you receive FernLoop callback requests locally for debugging webhooks, "
      "scheduled tasks, and delayed jobs.";
  root->Add(NewDoctorCommand(app));
  root->Add(NewListenCommand(app));
  root->Add(NewLoginCommand(app));
  // logout, status and version take no options of their own beyond the inherited --endpoint, so
  // they are built inline.
  root->Add(NewCommand("logout", "Clear saved login token", Bind(app, RunLogout)));
  root->Add(NewReplayCommand(app));
  root->persistent_flags = {
      {"endpoint", 0, cmdline::FlagType::kString,
       "Gateway endpoint URL (overrides config, e.g. http://127.0.0.1:7750)", ""},
  };
  root->Add(NewCommand("status", "Show current CLI connection status", Bind(app, RunStatus)));
  root->Add(NewCommand("version", "Print the CLI version", Bind(app, RunVersion)));
  root->Add(NewHelpCommand());
  // Adds completion with one subcommand per shell; its help lists --endpoint under Global Flags.
  cmdline::AddCompletionCommands(*root);
  return root;
}

}  // namespace fl::cli
