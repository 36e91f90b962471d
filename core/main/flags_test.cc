/*
 * Checks the command-line parser from the outside: argument lists go in, and parsed values,
 * leftover arguments or error text come out. Each table row that parses gets a newly built flag
 * set, so no value carries over from the row before. A refused parse must leave its message, usage
 * text included, in the caller's string. Duration text is also tested directly through
 * ParseDuration, without a flag set.
 */
#include "core/main/flags.h"

#include <gtest/gtest.h>

namespace norrix::main {
namespace {

// The name given here is repeated in the usage heading, so the "Usage of norrix:" check below
// depends on it.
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
  // One dash or two are equal, and a value follows "=" or is the next argument; "-test" alone
  // means true. Failing rows leave out the expected values, which are then not compared.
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

TEST(FlagsTest, Durations) {
  using std::chrono::nanoseconds;
  // The first factor is 64-bit so that the whole product is: 3.6e12 does not fit in 32 bits.
  const int64_t h = int64_t{3600} * 1000 * 1000 * 1000;
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  };
  // The limit is worked out in whole hours: 2562047h is 9223369200000000000 ns, just under the
  // int64_t maximum of 9223372036854775807, and one hour more exceeds it. A bare "0" needs no
  // unit, but "10" does.
  const Case cases[] = {
      {"2160h", true, 2160 * h},
      {"1h30m", true, h + h / 2},
      {"-90m", true, -(h + h / 2)},
      {"+1.5s", true, 1500 * 1000 * 1000},
      {"0", true, 0},
      {"300ms", true, 300 * 1000 * 1000},
      {"2562047h", true, 2562047 * h},
      {"2562048h", false, 0},  // past 64-bit nanoseconds
      {"99999999999999999999s", false, 0},
      {"", false, 0},
      {"h", false, 0},
      {"10", false, 0},
      {"10d", false, 0},
      {"1h-", false, 0},
      {".s", false, 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Must stop the test on a mismatch, since the next line dereferences the optional.
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*d, nanoseconds(c.ns)) << c.text;
  }
}

TEST(FlagsTest, ListsDurationsHelpAndPositionalArguments) {
  auto make = [] {
    FlagSet f("cert");
    // An empty Error accepts the value; any other fails the parse, its text ending the "invalid
    // value" line.
    f.List("domain", "Domain name",
           [](const std::string& v) { return v.empty() ? errors::New("empty value") : Error(); });
    f.Duration("expire", "2160h", "Time until expiry");
    f.Bool("json", "Print JSON", true);
    return f;
  };
  FlagSet f = make();
  std::string err;
  // Parsing stops at "file", the first argument that is neither a flag nor a flag's value, so the
  // later "-domain" stays positional and "c" does not join the list.
  ASSERT_TRUE(f.Parse({"-domain", "a.example", "--domain=b.example", "-expire=1h", "-json=false",
                       "file", "-domain", "c"},
                      err));
  EXPECT_EQ(f.GetList("domain"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(f.GetDuration("expire"), std::chrono::hours(1));
  EXPECT_FALSE(f.GetBool("json"));
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"file", "-domain", "c"}));

  FlagSet defaults = make();
  // The "--" ends the flags and is dropped; without it "-x" would be refused as undefined.
  ASSERT_TRUE(defaults.Parse({"--", "-x"}, err));
  EXPECT_EQ(defaults.GetDuration("expire"), std::chrono::hours(2160));
  EXPECT_TRUE(defaults.GetBool("json"));
  EXPECT_EQ(defaults.Args(), (std::vector<std::string>{"-x"}));

  struct Bad {
    std::vector<std::string> args;
    bool help;
    std::string first_line;
  };
  const Bad bad[] = {
      {{"-h"}, true, "Usage of cert:"},
      {{"--help"}, true, "Usage of cert:"},
      {{"-domain="}, false, "invalid value \"\" for flag -domain: empty value"},
      {{"-expire", "soon"}, false, "invalid value \"soon\" for flag -expire: parse error"},
      {{"-json=maybe"}, false, "invalid value \"maybe\" for flag -json: parse error"},
      {{"-expire"}, false, "flag needs an argument: -expire"},
      {{"-nope"}, false, "flag provided but not defined: -nope"},
  };
  for (const auto& c : bad) {
    FlagSet g = make();
    std::string e;
    ASSERT_FALSE(g.Parse(c.args, e)) << c.args[0];
    // Help also makes Parse return false, and this is what tells it from a mistake.
    EXPECT_EQ(g.HelpRequested(), c.help) << c.args[0];
    EXPECT_EQ(e.substr(0, e.find('\n')), c.first_line);
    EXPECT_NE(e.find("  -expire duration\n    \tTime until expiry (default 2160h)\n"),
              std::string::npos)
        << e;
  }
}

}  // namespace
}  // namespace norrix::main
