/*
 * Checks the exact bytes of every console primitive with colour on and off, that Printer and Block
 * agree on them, and that each primitive or whole Block reaches the sink in a single write.
 * Further tests cover the status-code colour bands, 64-bit durations, character-based key padding,
 * and the formatting helpers that print nothing. FdSink is tested on real pipes for full delivery,
 * a failed descriptor and a full non-blocking pipe.
 */
#include "console/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace fl::console {
namespace {

// Records each write separately.
class RecordingSink : public OutputSink {
 public:
  // Each call is stored as its own element, so a primitive split into several writes would show up
  // as more than one entry.
  void Write(std::string_view data) override { writes.emplace_back(data); }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// One primitive described twice, as a Printer call and as a Block call, with the bytes expected
// from both with colour on and with colour off.
struct Case {
  const char* name;
  std::function<void(const Printer&)> print;
  std::function<void(Block&)> build;
  std::string colored;
  std::string plain;
};

// SuccessFormatted passes "x%dy{}" as an argument to show that braces and percent signs inside
// arguments print literally. PercentLiteral uses a single string, which takes the non-template
// overload and is never treated as a format.
std::vector<Case> Cases() {
  return {
      {"Success", [](const Printer& p) { p.Success("Saved"); },
       [](Block& b) { b.Success("Saved"); }, "\x1b[32m✔ Saved\n\x1b[0m", "✔ Saved\n"},
      {"Error", [](const Printer& p) { p.Error("bad"); }, [](Block& b) { b.Error("bad"); },
       "\x1b[31m✖ bad\n\x1b[0m", "✖ bad\n"},
      {"Warning", [](const Printer& p) { p.Warning("careful"); },
       [](Block& b) { b.Warning("careful"); }, "\x1b[33m⚠ careful\n\x1b[0m", "⚠ careful\n"},
      {"Info", [](const Printer& p) { p.Info("note"); }, [](Block& b) { b.Info("note"); },
       "\x1b[34mℹ note\n\x1b[0m", "ℹ note\n"},
      {"SuccessFormatted", [](const Printer& p) { p.Success("Saved {} to {}", 3, "x%dy{}"); },
       [](Block& b) { b.Success("Saved {} to {}", 3, "x%dy{}"); },
       "\x1b[32m✔ Saved 3 to x%dy{}\n\x1b[0m", "✔ Saved 3 to x%dy{}\n"},
      {"PercentLiteral", [](const Printer& p) { p.Error("100% %s %v"); },
       [](Block& b) { b.Error("100% %s %v"); }, "\x1b[31m✖ 100% %s %v\n\x1b[0m", "✖ 100% %s %v\n"},
      {"ResponseError", [](const Printer& p) { p.ResponseError("LOCAL_TIMEOUT 50%"); },
       [](Block& b) { b.ResponseError("LOCAL_TIMEOUT 50%"); },
       "\x1b[31m✖ LOCAL_TIMEOUT 50%\n\x1b[0m", "✖ LOCAL_TIMEOUT 50%\n"},
      {"Request", [](const Printer& p) { p.Request("POST", "/x", "abc"); },
       [](Block& b) { b.Request("POST", "/x", "abc"); },
       "\x1b[36m→ \x1b[0m\x1b[1mPOST \x1b[0m/x \x1b[2m[abc]\n\x1b[0m", "→ POST /x [abc]\n"},
      {"Response201", [](const Printer& p) { p.Response(201, 5); },
       [](Block& b) { b.Response(201, 5); }, "\x1b[32m← 201 OK\x1b[0m\x1b[2m (5ms)\n\x1b[0m",
       "← 201 OK (5ms)\n"},
      {"Header", [](const Printer& p) { p.Header("Endpoint Response"); },
       [](Block& b) { b.Header("Endpoint Response"); },
       "\x1b[1mEndpoint Response\x1b[22m\n───────────────────\n",
       "Endpoint Response\n───────────────────\n"},
      {"KeyValue", [](const Printer& p) { p.KeyValue("Status", "200 OK"); },
       [](Block& b) { b.KeyValue("Status", "200 OK"); }, "  Status:        200 OK\n",
       "  Status:        200 OK\n"},
      {"KeyValueLong",
       [](const Printer& p) { p.KeyValue("Request Target", "http://127.0.0.1:3000/x"); },
       [](Block& b) { b.KeyValue("Request Target", "http://127.0.0.1:3000/x"); },
       "  Request Target: http://127.0.0.1:3000/x\n",
       "  Request Target: http://127.0.0.1:3000/x\n"},
      {"Line", [](const Printer& p) { p.Line("  App: {}", "demo"); },
       [](Block& b) { b.Line("  App: {}", "demo"); }, "  App: demo\n", "  App: demo\n"},
      {"Plain", [](const Printer& p) { p.Plain("Paste: "); }, [](Block& b) { b.Plain("Paste: "); },
       "Paste: ", "Paste: "},
  };
}

TEST(PrinterTest, ExactBytesWithAndWithoutColour) {
  for (const auto& c : Cases()) {
    for (bool color : {true, false}) {
      const std::string& want = color ? c.colored : c.plain;
      auto sink = std::make_shared<RecordingSink>();
      Printer p(sink, color);
      c.print(p);
      // Each primitive reaches the sink in one piece.
      ASSERT_EQ(sink->writes.size(), 1u) << c.name;
      EXPECT_EQ(sink->writes[0], want) << c.name << " color=" << color;

      // The same case built on a Block must give the very bytes the Printer wrote.
      Block b(color);
      c.build(b);
      EXPECT_EQ(b.str(), want) << c.name << " block color=" << color;
    }
  }
}

TEST(PrinterTest, ColourOffWritesNoEscapeAtAll) {
  auto sink = std::make_shared<RecordingSink>();
  Printer p(sink, false);
  for (const auto& c : Cases()) c.print(p);
  // 404 and -1 reach the yellow and red bands, which no entry of Cases covers.
  p.Response(404, 1);
  p.Response(-1, 1);
  // No ESC byte may appear anywhere in the output, including reset sequences.
  EXPECT_EQ(sink->All().find('\x1b'), std::string::npos);
  EXPECT_EQ(p.FormatSuccess("x").find('\x1b'), std::string::npos);
}

TEST(PrinterTest, ResponseBands) {
  struct Band {
    int64_t status;
    std::string colored;
  };
  const std::string green = "\x1b[32m", yellow = "\x1b[33m", red = "\x1b[31m";
  // Cases sit on both sides of each band edge: 199 and 300 fall outside green, and 399 and 500
  // outside yellow. Negative values down to INT64_MIN must land in red rather than wrap into a
  // band.
  const Band bands[] = {
      {200, green + "← 200 OK"}, {201, green + "← 201 OK"},
      {204, green + "← 204 OK"}, {299, green + "← 299 OK"},
      {199, red + "← 199"},      {300, red + "← 300"},
      {302, red + "← 302"},      {399, red + "← 399"},
      {400, yellow + "← 400"},   {404, yellow + "← 404"},
      {499, yellow + "← 499"},   {500, red + "← 500"},
      {503, red + "← 503"},      {0, red + "← 0"},
      {-1, red + "← -1"},        {-200, red + "← -200"},
      {1000, red + "← 1000"},    {INT64_MIN, red + "← -9223372036854775808"},
  };
  for (const auto& b : bands) {
    Block colored(true);
    colored.Response(b.status, 12);
    EXPECT_EQ(colored.str(), b.colored + "\x1b[0m\x1b[2m (12ms)\n\x1b[0m") << b.status;
    Block plain(false);
    plain.Response(b.status, 12);
    // Each colour start sequence is five bytes (ESC, '[', two digits, 'm'), so dropping the first
    // five leaves the text expected without colour.
    EXPECT_EQ(plain.str(), b.colored.substr(5) + " (12ms)\n") << b.status;
  }
}

TEST(PrinterTest, ResponseDurationIsSigned64) {
  Block b(false);
  // 9000000000 does not fit in 32 bits, so this shows the duration is carried as int64_t; -3 is
  // printed as given.
  b.Response(200, 9000000000LL).Response(500, -3);
  EXPECT_EQ(b.str(), "← 200 OK (9000000000ms)\n← 500 (-3ms)\n");
}

TEST(PrinterTest, KeyValuePadsByCharactersNeverCuts) {
  struct KV {
    std::string key;
    std::string want;
  };
  // "日本語のキー項目長い" has 10 code points, so its width with the colon is 11, giving 3 padding spaces
  // plus the separator; "🙂" is four bytes but one code point, so it gets 12 plus 1.
  const KV cases[] = {
      {"", "  :              v\n"},
      {"Status", "  Status:        v\n"},
      {"Target URL", "  Target URL:    v\n"},
      {"Duration1234", "  Duration1234:  v\n"},   // 13 characters with the colon
      {"Duration12345", "  Duration12345: v\n"},  // exactly 14
      {"Request Target", "  Request Target: v\n"},
      {"A very long key indeed", "  A very long key indeed: v\n"},
      // Multibyte keys are padded by code points, not bytes.
      {"Größe", "  Größe:         v\n"},
      {"Ключ", "  Ключ:          v\n"},
      {"→→→", "  →→→:           v\n"},
      {"日本語のキー項目長い", "  日本語のキー項目長い:    v\n"},
      {"🙂", "  🙂:" + std::string(13, ' ') + "v\n"},
      // Each byte of invalid UTF-8 counts as one character.
      {"\xff\xfe", "  \xff\xfe:" + std::string(12, ' ') + "v\n"},
  };
  for (const auto& c : cases) {
    // Colour is on, yet the expected strings hold no escape bytes, since KeyValue never styles the
    // key or the value.
    Block b(true);
    b.KeyValue(c.key, "v");
    EXPECT_EQ(b.str(), c.want) << c.key;
  }
}

TEST(PrinterTest, FormatSuccessAndErrorReturnWithoutPrinting) {
  auto sink = std::make_shared<RecordingSink>();
  Printer on(sink, true);
  Printer off(sink, false);
  EXPECT_EQ(on.FormatSuccess("Authenticated"), "\x1b[32m✔ Authenticated\x1b[0m");
  EXPECT_EQ(off.FormatSuccess("Authenticated"), "✔ Authenticated");
  EXPECT_EQ(on.FormatError("Port 3000 closed 5%"), "\x1b[31m✖ Port 3000 closed 5%\x1b[0m");
  EXPECT_EQ(off.FormatError("Port 3000 closed"), "✖ Port 3000 closed");
  // Returned text is printed later, so it is made safe here like every primitive's.
  EXPECT_EQ(on.FormatSuccess("ok\x1b]0;t\x07"), "\x1b[32m✔ ok\\x1b]0;t\\x07\x1b[0m");
  EXPECT_EQ(off.FormatError("bad\r\x9b"), "✖ bad\\x0d\\x9b");
  // Neither printer wrote anything: the Format calls only return strings.
  EXPECT_TRUE(sink->writes.empty());
}

TEST(PrinterTest, BlockIsWrittenInOneWrite) {
  auto sink = std::make_shared<RecordingSink>();
  Printer p(sink, true);
  Block b = p.NewBlock();
  // The calls chain because each Block primitive returns the Block itself.
  b.Request("GET", "/a?x=1", "req_1").Header("Headers").KeyValue("Host", "example.com");
  b.Response(200, 3);
  p.Write(b);
  p.Write(p.NewBlock());  // empty blocks write nothing
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0],
            "\x1b[36m→ \x1b[0m\x1b[1mGET \x1b[0m/a?x=1 \x1b[2m[req_1]\n\x1b[0m"
            "\x1b[1mHeaders\x1b[22m\n───────────────────\n"
            "  Host:          example.com\n"
            "\x1b[32m← 200 OK\x1b[0m\x1b[2m (3ms)\n\x1b[0m");
}

TEST(PrinterTest, FdSinkWritesEverythingToThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The Printer and its FdSink live in this inner scope. All their output is written before
    // reading starts, so it must fit in the pipe's buffer, or the blocking write would not return.
    Printer p(std::make_shared<FdSink>(fds[1]), false);
    p.Info("hello {}", "there");
    Block b = p.NewBlock();
    for (int i = 0; i < 100; ++i) b.KeyValue("Line", std::to_string(i));
    p.Write(b);
  }
  ::close(fds[1]);
  // Once the only write end is closed, the read loop below ends at end of file instead of
  // blocking.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  std::string want = "ℹ hello there\n";
  for (int i = 0; i < 100; ++i) want += "  Line:          " + std::to_string(i) + "\n";
  EXPECT_EQ(got, want);
}

// Reads a pipe until every writer has closed it.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A failed write drops its own text and nothing else: it is not kept to be
// written later, and the next write on the same descriptor number lands.
TEST(PrinterTest, FdSinkDropsWhatFailsAndGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // dup followed by close yields a descriptor number that is free, and FdSink gets it while it
  // refers to nothing.
  const int spare = ::dup(fds[1]);
  ASSERT_GE(spare, 0);
  ::close(spare);  // a descriptor number that is closed for now
  FdSink sink(spare);
  // This write fails on the closed number, and its text must not be kept for later.
  sink.Write("dropped\n");
  // The same number now refers to the pipe. Closing fds[1] next leaves spare as the only write
  // end, so closing spare later lets ReadToEnd reach end of file.
  ASSERT_EQ(::dup2(fds[1], spare), spare);
  ::close(fds[1]);
  sink.Write("kept\n");
  ::close(spare);
  EXPECT_EQ(ReadToEnd(fds[0]), "kept\n");
  ::close(fds[0]);
}

// A reader that has stopped reading does not hold the writer: the text
// that does not fit a full non-blocking pipe is dropped at once.
TEST(PrinterTest, FdSinkDoesNotWaitForAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // With the write end non-blocking, the fill loop ends with EAGAIN once the pipe is full instead
  // of waiting for a reader.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string fill(4096, 'f');
  size_t filled = 0;
  ssize_t n;
  while ((n = ::write(fds[1], fill.data(), fill.size())) > 0) filled += static_cast<size_t>(n);
  // The loop stops when write reports an error, which must be EAGAIN, meaning the pipe is full.
  ASSERT_EQ(errno, EAGAIN);
  FdSink(fds[1]).Write("overflow\n");  // returns: a wait here would hang the test
  ::close(fds[1]);
  const std::string got = ReadToEnd(fds[0]);
  ::close(fds[0]);
  // The reader sees exactly the filler bytes and none of "overflow", so that text was dropped
  // rather than queued.
  EXPECT_EQ(got.size(), filled);
  EXPECT_EQ(got.find_first_not_of('f'), std::string::npos);
}

TEST(PrinterTest, BlocksShowOutsideTextSafelyAndKeepTheirOwnColours) {
  Block b(true);
  // The ESC in the value comes out as the text \x1b, and Line keeps the carriage return as is.
  // Warning shows ESC and BEL as text while still wrapping its line in its own yellow.
  b.KeyValue("Method", "GET\x1b[31m");
  b.Line("body\r");
  b.Warning("Connection error: \x1b]0;x\x07");
  EXPECT_EQ(b.str(),
            "  Method:        GET\\x1b[31m\n"
            "body\r\n"
            "\x1b[33m⚠ Connection error: \\x1b]0;x\\x07\n\x1b[0m");
}

}  // namespace
}  // namespace fl::console
