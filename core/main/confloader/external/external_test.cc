/*
 * Checks environment expansion and file loading against real process state: variables set with
 * setenv, a file in the test directory, a device and an empty path. The error texts are compared
 * whole.
 */
#include "core/main/confloader/external/external.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace norrix::main::confloader::external {
namespace {

TEST(ExternalTest, ExpandEnv) {
  ::setenv("NORRIX_T_DIR", "/etc/n", 1);
  ::unsetenv("NORRIX_T_UNSET");
  EXPECT_EQ(ExpandEnv("$NORRIX_T_DIR/c.json"), "/etc/n/c.json");
  // The closing brace ends the name; without braces the x would become part of it.
  EXPECT_EQ(ExpandEnv("${NORRIX_T_DIR}x"), "/etc/nx");
  EXPECT_EQ(ExpandEnv("a$NORRIX_T_UNSET.b"), "a.b");
  EXPECT_EQ(ExpandEnv("cost$"), "cost$");
}

TEST(ExternalTest, FileSources) {
  std::string path = ::testing::TempDir() + "/norrix-ext-test.pb";
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // load.
  std::ofstream(path) << "bytes";
  auto r = LoadConfigFile(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "bytes");
  auto missing = LoadConfigFile("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(),
            "norrix/core/main/confloader/external: config file not readable > open : No such "
            "file or directory");
  // An endless source is cut off at the size limit instead of filling memory.
  auto endless = LoadConfigFile("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().String(),
            "norrix/core/main/confloader/external: failed to load config file: /dev/zero > "
            "configuration larger than 67108864 bytes: /dev/zero");
}

}  // namespace
}  // namespace norrix::main::confloader::external
