#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/owned_descriptor.h"
#include "platform/terminal.h"

namespace fl::platform {
namespace {

// A pipe whose reading end is a C runtime descriptor and whose writing end
// holds `data`, then closes.
class PipeInput {
 public:
  explicit PipeInput(const std::string& data) {
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    DWORD n = 0;
    if (!data.empty()) {
      EXPECT_TRUE(WriteFile(write, data.data(), DWORD(data.size()), &n, nullptr));
    }
    CloseHandle(write);
    fd_ = OwnedDescriptor(_open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY));
  }
  int fd() const { return fd_.get(); }

 private:
  OwnedDescriptor fd_;
};

TEST(ReadLineBytesWinTest, TheCarriageReturnEndsTheLineAndTheLineFeedIsIgnored) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"token\r\nnext", "token"},  // what a console hands over for Enter
      {"\ntoc\x08ke\x7f"
       "en\r",
       "token"},  // line feed dropped, backspace and DEL edit
      {"\x08\x08"
       "ab\r",
       "ab"},                // nothing to remove yet
      {"no end", "no end"},  // end of input after some bytes
  };
  for (const auto& c : cases) {
    PipeInput in(c.in);
    auto line = ReadLineBytes(in.fd());
    ASSERT_TRUE(line.ok()) << c.in;
    EXPECT_EQ(*line, c.want) << c.in;
  }
}

TEST(ReadLineBytesWinTest, EndOfInputWithNothingCollectedFails) {
  PipeInput empty("");
  auto line = ReadLineBytes(empty.fd());
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "EOF");
  EXPECT_FALSE(ReadLineBytes(-1).ok());
}

TEST(ReadSecretLineWinTest, InputThatIsNoConsoleIsAReadFailure) {
  // Echo cannot be switched off on a pipe: nothing is read from it.
  PipeInput in("secret\r\n");
  EXPECT_FALSE(EchoOff::Disable(in.fd()).ok());
  EXPECT_FALSE(ReadSecretLine(in.fd()).ok());
  auto rest = ReadLineBytes(in.fd());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "secret");
}

}  // namespace
}  // namespace fl::platform
