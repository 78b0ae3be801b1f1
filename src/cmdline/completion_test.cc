/*
 * Checks, for each shell, that the script calls back the right request command and leaves no
 * placeholder unreplaced.
 */
#include "cmdline/completion.h"

#include <gtest/gtest.h>

namespace fl::cmdline {
namespace {

TEST(CompletionScriptTest, CallsBackTheRequestCommand) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const std::string with = CompletionScript(shell, "fernloop-cli", true);
    const std::string without = CompletionScript(shell, "fernloop-cli", false);
    // The trailing space separates a __complete call from the __completeNoDesc name, which
    // contains it as a prefix.
    EXPECT_NE(with.find("__complete "), std::string::npos) << shell;
    EXPECT_EQ(with.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(without.find("__completeNoDesc"), std::string::npos) << shell;
    for (const char* placeholder : {"@NAME@", "@FN@", "@REQUEST@"}) {
      EXPECT_EQ(with.find(placeholder), std::string::npos) << shell << ": " << placeholder;
    }
  }
}

}  // namespace
}  // namespace fl::cmdline
