#include "base/safe_text.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(SafeTextTest, EveryClassOfControlIsShownAsHex) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, {\"json\": [1, 2]}", "plain text, {\"json\": [1, 2]}"},
      {"a\tb\nc", "a\tb\nc"},                                  // tab and line feed stay
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},                   // CSI: clear the screen
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},              // OSC: window title
      {"\x1b]52;c;Y2xpcA==\x07", "\\x1b]52;c;Y2xpcA==\\x07"},  // OSC 52: clipboard
      {"over\rwrite", "over\\x0dwrite"},                       // a lone CR
      {"line\r\nnext", "line\r\nnext"},                        // CR LF is a line break
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\x9b2J"},                    // C1 CSI as UTF-8
      {"\xc2\x85next", "\\x85next"},  // C1 NEL
      {"\x9b"
       "2J",
       "\\x9b2J"},  // a raw C1 byte: not UTF-8
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"\xc3\x28", "\\xc3("},  // broken sequence
      {"caf\xc3\xa9 \xe2\x9c\x94 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x9c\x94 \xf0\x9f\x99\x82"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Safe(c.in), c.want) << c.in;
}

TEST(SafeTextTest, ATrailingCrIsKeptOnlyBeforeALineFeed) {
  std::string out;
  AppendSafe(out, "end\r", true);
  EXPECT_EQ(out, "end\r");
  out.clear();
  AppendSafe(out, "end\r", false);
  EXPECT_EQ(out, "end\\x0d");
}

}  // namespace
}  // namespace fl
