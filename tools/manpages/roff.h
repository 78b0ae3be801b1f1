// Writing roff for manual pages (the man macro package): escaping of text
// and of macro arguments, and help texts turned into paragraphs.
#pragma once

#include <string>
#include <string_view>

namespace fl::manpages {

// One line of text as it may stand on a roff text line: backslashes and
// dashes escaped, quotes, carets and tildes named (so they render as the
// ASCII characters), a leading dot protected, tabs as blanks, characters
// beyond ASCII as named code points.
std::string Escape(std::string_view text);

// A macro argument in double quotes (as for .TH and .SH).
std::string Quoted(std::string_view text);

// A help text as paragraphs. Blank lines separate paragraphs; lines that
// start at the left margin are filled; a group of indented lines is either
// a two-column list ("term  explanation", continued by deeper-indented
// lines), shown as tagged paragraphs, or kept line for line.
std::string Prose(std::string_view text);

// An option list entry's term with each word that starts with a dash in
// bold: "-h, --help" or "--listen ADDR".
std::string OptionTerm(std::string_view term);

}  // namespace fl::manpages
