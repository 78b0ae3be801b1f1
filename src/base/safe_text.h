// Text from outside the program (delivery bodies, headers, paths, an
// endpoint's or the gateway's answer, error messages) is shown on a terminal;
// here it loses the power to drive that terminal. Control characters (C0
// other than line feed and tab, DEL, C1 U+0080..U+009F) and bytes that are
// not valid UTF-8 are shown as \x and two lower-case hex digits; a CR stays
// only as part of a CR LF line break. Everything else, and so every ordinary
// JSON, form or text body, is kept byte for byte. One rule for every layer
// that writes to a terminal: the console primitives and the command-line
// framework's error report.
#pragma once

#include <string>
#include <string_view>

namespace fl {

// Appends `text` made safe. `then_lf`: a line feed follows the text, so a
// CR at its very end is part of a line break.
void AppendSafe(std::string& out, std::string_view text, bool then_lf);

// `text` made safe, with nothing after it.
std::string Safe(std::string_view text);

}  // namespace fl
