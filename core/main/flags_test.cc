#include "core/main/flags.h"

#include <gtest/gtest.h>

namespace norrix::main {
namespace {

FlagSet Make() {
  FlagSet f("norrix");
  f.String("config", "", "Config file for Norrix.");
  f.String("format", "json", "Format of input file.");
  f.Bool("test", "Test config file only, without launching Norrix server.");
  return f;
}

TEST(FlagsTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string config, format;
    bool test;
  };
  Case cases[] = {
      {{}, true, "", "json", false},
      {{"-config", "a.json", "-test"}, true, "a.json", "json", true},
      {{"--config=b.pb", "-format=pb", "-test=false"}, true, "b.pb", "pb", false},
      {{"-config"}, false},
      {{"-nope"}, false},
      {{"-h"}, false},
      {{"-test=maybe"}, false},
  };
  for (const auto& c : cases) {
    FlagSet f = Make();
    std::string err;
    ASSERT_EQ(f.Parse(c.args, err), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!c.ok) {
      EXPECT_NE(err.find("Usage of norrix:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(f.GetString("config"), c.config);
    EXPECT_EQ(f.GetString("format"), c.format);
    EXPECT_EQ(f.GetBool("test"), c.test);
  }
}

}  // namespace
}  // namespace norrix::main
