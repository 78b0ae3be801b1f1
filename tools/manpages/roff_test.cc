/*
 * Table tests for escaping, quoting, bolding option terms, and how Prose splits help text into
 * filled lines, tagged paragraphs and literal blocks.
 */
#include "tools/manpages/roff.h"

#include <gtest/gtest.h>

namespace fl::manpages {
namespace {

// The last case shows that a byte starting no valid sequence is named by its own value.
TEST(EscapeTest, ProtectsWhatRoffWouldInterpret) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"--no-reconnect", "\\-\\-no\\-reconnect"},
      {"C:\\path", "C:\\epath"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quoted", "\\(aqquoted"},
      {"a.b 'c' `d` ^e ~/f", "a.b \\(aqc\\(aq \\(gad\\(ga \\(hae \\(ti/f"},
      {"tab\there", "tab here"},
      {"\xE2\x9C\x94 done", "\\[u2714] done"},
      {"caf\xC3\xA9", "caf\\[u00E9]"},
      {"bad \xFF byte", "bad \\[u00FF] byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(QuotedTest, EscapesDoubleQuotes) {
  EXPECT_EQ(Quoted("SEE ALSO"), "\"SEE ALSO\"");
  EXPECT_EQ(Quoted("say \"hi\"-now"), "\"say \\(dqhi\\(dq\\-now\"");
}

TEST(OptionTermTest, BoldsOptionWords) {
  EXPECT_EQ(OptionTerm("-h, --help"), "\\fB\\-h\\fR, \\fB\\-\\-help\\fR");
  EXPECT_EQ(OptionTerm("--listen ADDR"), "\\fB\\-\\-listen\\fR ADDR");
  // No word starts with a dash, so nothing is bold and the double blank stays.
  EXPECT_EQ(OptionTerm("GET  /_sim/state"), "GET  /_sim/state");
}

// A blank line becomes .PP only before later text, so trailing blanks add nothing; after a list,
// .PP always comes before the next text.
TEST(ProseTest, FillsParagraphsAndKeepsIndentedBlocks) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"One line.", "One line.\n"},
      {"First\nstill first\n\nSecond", "First\nstill first\n.PP\nSecond\n"},
      {"Trailing blanks   \n\n\n", "Trailing blanks\n"},
      {"Examples:\n  fernloop-cli login --token x\n  fernloop-cli\nAfter.",
       "Examples:\n.RS 4\n.nf\nfernloop\\-cli login \\-\\-token x\nfernloop\\-cli\n.fi\n.RE\n"
       "After.\n"},
      {"Load:\n\n\tsource <(x completion bash)\n",
       "Load:\n.PP\n.RS 4\n.nf\nsource <(x completion bash)\n.fi\n.RE\n"},
      {"  .hidden\n    deeper", ".RS 4\n.nf\n\\&.hidden\n  deeper\n.fi\n.RE\n"},
      {"Options:\n  --listen ADDR   where to serve\n                  (continued)\n  -h, --help    "
       "  "
       "help\nNext.",
       "Options:\n.TP\n\\fB\\-\\-listen\\fR ADDR\nwhere to serve\n(continued)\n"
       ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp\n.PP\nNext.\n"},
      {"  a  two columns\n  no gap here", ".RS 4\n.nf\na  two columns\nno gap here\n.fi\n.RE\n"},
      {"  GET  /a    first\n  POST /bb   second  part",
       ".TP\nGET  /a\nfirst\n.TP\nPOST /bb\nsecond  part\n"},
      {"  one  x\n  two   y", ".RS 4\n.nf\none  x\ntwo   y\n.fi\n.RE\n"},
  };
  // In the GET/POST case the first line has gap columns 7 and 13 and the second 13 and 21, so 13
  // is shared and splits term from text. For one/two the columns are 7 and 8, none is shared, and
  // the lines stay literal.
  for (const auto& c : cases) EXPECT_EQ(Prose(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace fl::manpages
