/*
 * Checks how environment settings are looked up and parsed, and how install paths are derived from
 * them. Each block puts known variables into the process environment through a scoped guard, calls
 * the platform functions, and has the guard put the old values back when the block ends. The
 * environment is shared by the whole process, so every guard names both spellings of a setting,
 * dotted and upper-case; otherwise a value inherited from the shell could decide the result.
 */
#include "core/common/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norrix::platform {
namespace {

// Sets (or, with nullopt, unsets) environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old text is copied because setenv may invalidate the pointer that getenv returned. A
      // null pointer becomes nullopt, which keeps "was unset" apart from "was set to an empty
      // text" when the destructor restores it.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvFlagTest, NormalizeEnvName) {
  EXPECT_EQ(NormalizeEnvName("norrix.location.tool"), "NORRIX_LOCATION_TOOL");
  EXPECT_EQ(NormalizeEnvName(" a.b.c\t"), "A_B_C");
  EXPECT_EQ(NormalizeEnvName(""), "");
  EXPECT_EQ(NewEnvFlag("norrix.zel.buffer.size").alt_name, "NORRIX_ZEL_BUFFER_SIZE");
}

TEST(EnvFlagTest, GetValuePrefersDottedNameAndCountsEmptyAsSet) {
  const EnvFlag flag = NewEnvFlag("norrix.test.value");
  int produced = 0;
  // Counts its calls, so the test can tell a default that was never produced from one that was
  // produced and dropped.
  auto fallback = [&] {
    ++produced;
    return std::string("fallback");
  };
  {
    ScopedEnv env{{"norrix.test.value", std::nullopt}, {"NORRIX_TEST_VALUE", std::nullopt}};
    EXPECT_EQ(flag.GetValue(fallback), "fallback");
    EXPECT_FALSE(flag.IsSet());
    EXPECT_EQ(produced, 1);
  }
  {
    ScopedEnv env{{"norrix.test.value", std::nullopt}, {"NORRIX_TEST_VALUE", "upper"}};
    EXPECT_EQ(flag.GetValue(fallback), "upper");
  }
  {
    ScopedEnv env{{"norrix.test.value", "dotted"}, {"NORRIX_TEST_VALUE", "upper"}};
    EXPECT_EQ(flag.GetValue(fallback), "dotted");
  }
  {
    // An empty dotted value hides "upper" and leaves the fallback uncalled. Read as an integer,
    // the same empty text is no number, so the default 9 comes back.
    ScopedEnv env{{"norrix.test.value", ""}, {"NORRIX_TEST_VALUE", "upper"}};
    EXPECT_EQ(flag.GetValue(fallback), "");
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(flag.GetValueAsInt(9), 9);
  }
  EXPECT_EQ(produced, 1);  // only the unset case asked for the default

  // Without an alternative name only the dotted name counts.
  const EnvFlag plain{"norrix.test.value", ""};
  ScopedEnv env{{"norrix.test.value", std::nullopt}, {"NORRIX_TEST_VALUE", "upper"}};
  EXPECT_FALSE(plain.IsSet());
}

TEST(EnvFlagTest, GetValueAsInt) {
  struct Case {
    std::optional<std::string> value;
    int32_t want;
  };
  // 77 is the default passed below, so an expected 77 means the text was rejected as a whole. Both
  // int32_t limits parse, but one past the upper limit does not. 4294967296 is 2^32, which plain
  // truncation would turn into 0.
  const Case cases[] = {
      {std::nullopt, 77},
      {"12", 12},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {" 12", 77},
      {"12 ", 77},
      {"12MB", 77},
      {"4294967296", 77},
      {"2147483648", 77},
      {"", 77},
      {"-", 77},
      {"+-3", 77},
      {"0x10", 77},
  };
  const EnvFlag flag = NewEnvFlag("norrix.test.int");
  for (const auto& c : cases) {
    ScopedEnv env{{"norrix.test.int", c.value}, {"NORRIX_TEST_INT", std::nullopt}};
    EXPECT_EQ(flag.GetValueAsInt(77), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(PlatformTest, Locations) {
  {
    ScopedEnv env{{"norrix.location.tool", "/opt/tools"}, {"NORRIX_LOCATION_TOOL", "/x"}};
    EXPECT_EQ(GetToolLocation("norrixctl"), "/opt/tools/norrixctl");
  }
  {
    // The upper-case name steps in here, and the joined path is cleaned: "/x//y/" loses its
    // doubled slash.
    ScopedEnv env{{"norrix.location.tool", std::nullopt}, {"NORRIX_LOCATION_TOOL", "/x//y/"}};
    EXPECT_EQ(GetToolLocation("norrixctl"), "/x/y/norrixctl");
  }
  {
    ScopedEnv env{{"norrix.location.config", "/etc/x/"}, {"NORRIX_LOCATION_CONFIG", std::nullopt}};
    EXPECT_EQ(GetConfigurationPath(), "/etc/x/config.json");
  }
  {
    ScopedEnv env{{"norrix.location.plugin", "/p"}, {"NORRIX_LOCATION_PLUGIN", std::nullopt}};
    EXPECT_EQ(GetPluginDirectory(), "/p");
  }

  // Defaults sit beside the running executable.
  ScopedEnv env{{"norrix.location.tool", std::nullopt},   {"NORRIX_LOCATION_TOOL", std::nullopt},
                {"norrix.location.config", std::nullopt}, {"NORRIX_LOCATION_CONFIG", std::nullopt},
                {"norrix.location.plugin", std::nullopt}, {"NORRIX_LOCATION_PLUGIN", std::nullopt}};
  const std::string dir = ExecutableDir();
  // An assertion that ends the test, because front() on an empty string is undefined.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(GetToolLocation("norrixctl"), JoinPath(dir, "norrixctl"));
  EXPECT_EQ(GetConfigurationPath(), JoinPath(dir, "config.json"));
  EXPECT_EQ(GetPluginDirectory(), JoinPath(dir, "plugins"));
}

TEST(PlatformTest, JoinAndCleanPath) {
  struct Case {
    std::string dir, name, want;
  };
  // Cleaning runs on the joined text, so ".." in the name can climb out of the directory. An
  // absolute path stops at "/", while a relative one keeps the surplus: in "a/../.." the first
  // ".." cancels "a" and the second stays.
  const Case cases[] = {
      {"", "config.json", "config.json"},
      {"", "", ""},
      {"/etc/x/", "config.json", "/etc/x/config.json"},
      {"/a//b/./c/..", "d", "/a/b/d"},
      {"/", "../x", "/x"},
      {"a/..", "..", ".."},
      {"rel", "", "rel"},
      {"/a", "b/../../..", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  // An empty path cleans to ".", unlike the join of two empty parts above, which stays empty.
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("./"), ".");
}

}  // namespace
}  // namespace norrix::platform
