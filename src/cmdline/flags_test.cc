/*
 * Table-driven tests for FlagSet. Each parse case builds a fresh set from SampleSet, parses a word
 * list, then reads every option's typed value through Lookup and the leftover positional words
 * through args. A fresh set per case matters because Parse changes values in place. Other tests
 * pin the exact error messages, what a repeated declaration does, the aligned text Usages builds
 * from FlagState pointers, and options whose sixth spec field is used only when the option appears
 * with nothing attached.
 */
#include "cmdline/flags.h"

#include <gtest/gtest.h>

namespace fl::cmdline {
namespace {

using namespace std::chrono_literals;

// Six options, with shorthands on port, verbose and save so that bundled forms like -vp7 can be
// tried. Defaults are empty, so a value that no word sets stays at its type's zero, which is what
// ParseCase's defaults compare against.
FlagSet SampleSet() {
  FlagSet set;
  for (const FlagSpec& def : std::vector<FlagSpec>{
           {"port", 'p', FlagType::kInt, "Port", ""},
           {"host", 0, FlagType::kString, "Host", ""},
           {"verbose", 'v', FlagType::kBool, "Verbose", ""},
           {"save", 's', FlagType::kBool, "Save", ""},
           {"timeout", 0, FlagType::kDuration, "Timeout", ""},
           {"header", 0, FlagType::kStringList, "Headers", ""},
       }) {
    // EXPECT rather than ASSERT: gtest's fatal assertions only compile in functions returning
    // void, and this one returns the set.
    EXPECT_TRUE(set.Add(def, nullptr, false).ok());
  }
  return set;
}

// Expected outcome of one parse. Members a designated initializer leaves out keep the zero values
// here, so a case names only what it expects to change.
struct ParseCase {
  std::vector<std::string> words;
  int64_t port = 0;
  std::string host;
  bool verbose = false;
  bool save = false;
  std::chrono::nanoseconds timeout{0};
  std::vector<std::string> headers;
  std::vector<std::string> args;
};

// Covers several value spellings: the next word, after '=' (only the first '=' splits, so "x=y"
// survives), or glued to a shorthand. A later repeat overrides an earlier one, and a value may
// itself start with '-'. A bool never takes the next word, so "word" becomes an argument. Bool
// shorthands bundle, and the last letter may take a value. List values split as CSV and append
// across repeats. Positional words may surround options, and everything after "--" is an argument.
TEST(FlagSetTest, ParsesEveryValueForm) {
  const ParseCase cases[] = {
      {.words = {"--port", "3000"}, .port = 3000},
      {.words = {"--port=3000"}, .port = 3000},
      {.words = {"-p", "3000"}, .port = 3000},
      {.words = {"-p=3000"}, .port = 3000},
      {.words = {"-p3000"}, .port = 3000},
      {.words = {"-p", "0x10"}, .port = 16},
      {.words = {"-p", "-5"}, .port = -5},
      {.words = {"--port", "1", "--port", "2"}, .port = 2},
      {.words = {"--host="}},
      {.words = {"--host", "a=b"}, .host = "a=b"},
      {.words = {"--host=x=y"}, .host = "x=y"},
      {.words = {"--save", "word"}, .save = true, .args = {"word"}},
      {.words = {"--save=false"}},
      {.words = {"--save=true"}, .save = true},
      {.words = {"-s=false"}},
      {.words = {"-vs"}, .verbose = true, .save = true},
      {.words = {"-vp", "7"}, .port = 7, .verbose = true},
      {.words = {"-vp7"}, .port = 7, .verbose = true},
      {.words = {"--timeout", "1m30s"}, .timeout = 90s},
      {.words = {"--header", "X-A: 1", "--header", "X-B:2,X-C:3"},
       .headers = {"X-A: 1", "X-B:2", "X-C:3"}},
      {.words = {"--header", R"("a,b",c)"}, .headers = {"a,b", "c"}},
      {.words = {"--header="}},
      {.words = {"a", "--port", "1", "b"}, .port = 1, .args = {"a", "b"}},
      {.words = {"--", "--port", "1"}, .args = {"--port", "1"}},
      {.words = {"-", "x"}, .args = {"-", "x"}},
  };
  for (const ParseCase& c : cases) {
    // Labels any failure with this case's words; otherwise the loop reports only the line.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FlagSet set = SampleSet();
    const Status st = set.Parse(c.words);
    // ASSERT returns from the whole TEST body, so a parse failure also skips the remaining cases.
    ASSERT_TRUE(st.ok()) << st.error().message();
    // std::get with the expected alternative also checks the option's type: a different
    // alternative throws std::bad_variant_access.
    EXPECT_EQ(std::get<int64_t>(set.Lookup("port")->value), c.port);
    EXPECT_EQ(std::get<std::string>(set.Lookup("host")->value), c.host);
    EXPECT_EQ(std::get<bool>(set.Lookup("verbose")->value), c.verbose);
    EXPECT_EQ(std::get<bool>(set.Lookup("save")->value), c.save);
    EXPECT_EQ(std::get<std::chrono::nanoseconds>(set.Lookup("timeout")->value), c.timeout);
    EXPECT_EQ(std::get<std::vector<std::string>>(set.Lookup("header")->value), c.headers);
    EXPECT_EQ(set.args(), c.args);
  }
}

// "--host=" leaves host equal to its empty default, yet changed is set, while the untouched port
// stays unchanged. So changed records that the option was given, not that its value differs.
TEST(FlagSetTest, EmptyValueMarksTheOptionAsGiven) {
  FlagSet set = SampleSet();
  ASSERT_TRUE(set.Parse({"--host="}).ok());
  EXPECT_TRUE(set.Lookup("host")->changed);
  EXPECT_FALSE(set.Lookup("port")->changed);
}

// Shows the messages for each failure kind. For an unknown long name the "=value" part is dropped.
// For an unknown shorthand the message names the letter and the bundle from that letter on, so -vx
// reports "-x". "--port=" hands the empty text to the integer parser instead of taking the next
// word. Converter errors are prefixed with the raw argument and both names of the flag.
TEST(FlagSetTest, ReportsErrorsInTheUsualWording) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-vp"}, "flag needs an argument: 'p' in -p"},
      {{"-p", "abc"},
       R"(invalid argument "abc" for "-p, --port" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--port="},
       R"(invalid argument "" for "-p, --port" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"--timeout", "xyz"},
       R"(invalid argument "xyz" for "--timeout" flag: time: invalid duration "xyz")"},
      {{"--save=x"},
       R"(invalid argument "x" for "-s, --save" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      {{"--header", R"(a"b)"},
       R"(invalid argument "a\"b" for "--header" flag: parse error on line 1, column 2: bare " in non-quoted-field)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [words, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    FlagSet set = SampleSet();
    const Status st = set.Parse(words);
    // A case that unexpectedly parses ends the test here, before error() would be read from a
    // success.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
  }
}

// The second Add of an existing name still returns ok, but Lookup keeps the first declaration's
// usage and its persistent value of false.
TEST(FlagSetTest, FirstDeclarationOfANameWins) {
  FlagSet set;
  ASSERT_TRUE(set.Add({"endpoint", 0, FlagType::kString, "own", ""}, nullptr, false).ok());
  ASSERT_TRUE(set.Add({"endpoint", 0, FlagType::kString, "inherited", ""}, nullptr, true).ok());
  EXPECT_EQ(set.Lookup("endpoint")->def.usage, "own");
  EXPECT_FALSE(set.Lookup("endpoint")->persistent);
}

// The expected text lists names sorted, not in declaration order. Usages start three columns past
// the longest left part: "      --wait duration" is 21 wide, so every usage begins at column 24.
// Bool shows no type word. A default is printed only when it is non-empty and not "0", with
// strings quoted.
TEST(FlagSetTest, UsagesAlignAndShowNonZeroDefaults) {
  FlagSet set;
  for (const FlagSpec& def : std::vector<FlagSpec>{
           {"port", 'p', FlagType::kInt, "Port to use", "3000"},
           {"host", 0, FlagType::kString, "Host name", "localhost"},
           {"wait", 0, FlagType::kDuration, "How long", "15s"},
           {"dry-run", 0, FlagType::kBool, "Only print", ""},
           {"tag", 0, FlagType::kStringList, "Tags", ""},
           {"zero", 0, FlagType::kInt, "Zero default", "0"},
       }) {
    ASSERT_TRUE(set.Add(def, nullptr, false).ok());
  }
  std::vector<const FlagState*> all;
  for (const auto& [name, f] : set.all()) all.push_back(&f);
  EXPECT_EQ(FlagSet::Usages(all),
            "      --dry-run         Only print\n"
            "      --host string     Host name (default \"localhost\")\n"
            "  -p, --port int        Port to use (default 3000)\n"
            "      --tag strings     Tags\n"
            "      --wait duration   How long (default 15s)\n"
            "      --zero int        Zero default\n");
}

// The sixth FlagSpec field is the value used when --inspect appears with nothing attached. The
// next word is never consumed, "=value" replaces it, and without the option the value stays at the
// empty default.
TEST(FlagSetTest, AnOptionalValueIsTakenOnlyWhenAttached) {
  auto parse = [](std::vector<std::string> words) {
    FlagSet set;
    EXPECT_TRUE(
        set.Add({"inspect", 0, FlagType::kString, "Serve", "", "127.0.0.1:4040"}, nullptr, false)
            .ok());
    EXPECT_TRUE(set.Parse(words).ok());
    return std::make_pair(std::get<std::string>(set.Lookup("inspect")->value), set.args());
  };
  EXPECT_EQ(parse({"--inspect"}).first, "127.0.0.1:4040");
  // Alone, it does not take the next word: that stays an argument.
  EXPECT_EQ(parse({"--inspect", "word"}),
            std::make_pair(std::string("127.0.0.1:4040"), std::vector<std::string>{"word"}));
  EXPECT_EQ(parse({"--inspect=0.0.0.0:5000"}).first, "0.0.0.0:5000");
  // Option absent: the empty default, not the sixth-field value.
  EXPECT_EQ(parse({}).first, "");

  FlagSet set;
  ASSERT_TRUE(
      set.Add({"inspect", 0, FlagType::kString, "Serve", "", "127.0.0.1:4040"}, nullptr, false)
          .ok());
  // Usages shows the sixth-field value after the type word as [="..."], which widens the left
  // column.
  EXPECT_EQ(FlagSet::Usages({set.Lookup("inspect")}),
            "      --inspect string[=\"127.0.0.1:4040\"]   Serve\n");
}

// A default text that does not read as the option's type makes Add fail at declaration, before any
// Parse.
TEST(FlagSetTest, RejectsABadDefault) {
  FlagSet set;
  EXPECT_FALSE(set.Add({"port", 0, FlagType::kInt, "", "x"}, nullptr, false).ok());
}

}  // namespace
}  // namespace fl::cmdline
