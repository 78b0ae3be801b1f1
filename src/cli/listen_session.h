// Running a debug session from the command line: the outputs the user asked
// for, the session itself, and Ctrl+C.
#pragma once

#include "base/error.h"
#include "cli/handlers.h"
#include "cli/output_options.h"
#include "config/config.h"
#include "console/printer.h"
#include "session/listen_options.h"

namespace fl::cli {

// Where a command prints what people read: standard output, or nowhere when
// standard output carries JSON.
const console::Printer& HumanPrinter(Format format);

// Opens a session with `options`, serves until Ctrl+C, SIGTERM or SIGHUP (or
// until standard output is closed), and closes it in order; a signal during
// the start closes it as well. A signal that comes while the gateway is
// still creating the session ends the program as that signal does, once
// the session it may have created is closed. The outputs follow `output`;
// an events file that cannot be opened, or is not a regular file, fails
// before the session is created.
Status RunListenSession(const App& app, config::Config& cfg, const session::ListenOptions& options,
                        const OutputOptions& output);

}  // namespace fl::cli
