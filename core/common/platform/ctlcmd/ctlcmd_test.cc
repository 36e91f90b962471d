/*
 * Runs real programs through RunProgram and checks the collected output and the exact error text.
 */
#include "core/common/platform/ctlcmd/ctlcmd.h"

#include <gtest/gtest.h>

namespace norrix::platform::ctlcmd {
namespace {

TEST(CtlCmdTest, MissingToolSaysSo) {
  auto r = RunProgram("/nonexistent/norrixctl", {"config"}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().String().starts_with(
      "norrix/core/common/platform/ctlcmd: norrixctl doesn't exist > "));
}

// The input is 4 << 20 = 4194304 bytes, far more than a pipe holds by default, so writing it all
// before reading would hang.
TEST(CtlCmdTest, LargeInputAndOutputDoNotDeadlock) {
  // The child echoes 4 MiB back while we are still writing: both pipes fill up unless served
  // together.
  std::string input(4 << 20, 'x');
  auto r = RunProgram("/bin/cat", {}, input);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, input);
}

// The newline from echo stays in the message; a silent failure has no colon part.
TEST(CtlCmdTest, FailureCarriesStandardError) {
  struct Case {
    std::string script;
    std::string want;
  };
  Case cases[] = {
      {"echo bad config >&2; exit 255",
       "norrix/core/common/platform/ctlcmd: failed to execute norrixctl: bad config\n > exit "
       "status 255"},
      {"exit 3", "norrix/core/common/platform/ctlcmd: failed to execute norrixctl > exit status 3"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram("/bin/sh", {"-c", c.script}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), c.want);
  }
}

TEST(CtlCmdTest, ArgumentsAndNoInput) {
  // After -c and the script, sh takes "fetch" as $0 and the address as $1. The final cat ends only
  // if standard input is at end of file.
  auto r = RunProgram("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\"; cat", "fetch", "http://x/"},
                      std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "fetch|http://x/|");
}

}  // namespace
}  // namespace norrix::platform::ctlcmd
