// Text quoting in the forms that the program's option and command errors
// use, so that messages read the same as those of other Go-style tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fl::cli {

// Double-quoted with escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes
// that are not valid UTF-8, \uXXXX or \UXXXXXXXX for non-printable runes.
std::string Quote(std::string_view s);

// Backquoted when the text holds no backquote and no control character
// other than tab (nor a byte-order mark or invalid UTF-8); otherwise Quote.
std::string QuoteBackquoted(std::string_view s);

// A list as "[`a` `b`]", each element as QuoteBackquoted.
std::string QuoteBackquotedList(const std::vector<std::string>& items);

// Quoting used by duration errors: every byte that is not printable ASCII
// as \xNN; backslash and double quote escaped.
std::string QuoteAscii(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Invalid or
// truncated input yields U+FFFD with width 1.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);

// Whether a rune counts as printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace fl::cli
