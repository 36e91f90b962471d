/*
 * Runs FlagSet on a small made-up command with one string and one boolean flag. The helper Parse
 * gathers the outcome into a Parsed value, which the tests compare with tables of accepted and
 * refused command lines.
 */
#include "ext/tools/control/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ext/tools/control/command.h"

namespace norrix::tools::control {
namespace {

struct Parsed {
  std::string error;  // "help" for the help request
  std::string server;
  bool verbose = false;
  std::vector<std::string> args;
  std::string printed;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  // Has to be set before the flag is defined, since the definition takes the current value as the
  // default shown in the listing.
  p.server = "127.0.0.1:8080";
  FlagSet flags("api");
  flags.String("server", &p.server, "Server address");
  flags.Bool("v", &p.verbose, "Verbose");
  std::ostringstream err;
  Error e = flags.Parse(args, err);
  // The help request is itself an error value, so it is told apart before the general case.
  if (e == ErrHelp()) {
    p.error = "help";
  } else if (e) {
    p.error = e.String();
  }
  p.args = flags.Args();
  p.printed = err.str();
  return p;
}

TEST(FlagSetTest, ParsesFlagsThenPositionalArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    std::string server;
    bool verbose;
    Args rest;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:8080", false, {}},
      {{"--server=1.2.3.4:5", "a", "b"}, "1.2.3.4:5", false, {"a", "b"}},
      {{"-server", "x:1", "-v", "a"}, "x:1", true, {"a"}},
      {{"-v=false", "--", "-server=y"}, "127.0.0.1:8080", false, {"-server=y"}},
      {{"a", "-v"}, "127.0.0.1:8080", false, {"a", "-v"}},  // flags end at the first argument
      {{"-", "x"}, "127.0.0.1:8080", false, {"-", "x"}},
      {{"--server="}, "", false, {}},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.in);
    // Prints the number of arguments to help find the failing row.
    EXPECT_EQ(p.error, "") << c.in.size();
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.args, c.rest);
  }
}

TEST(FlagSetTest, HelpAndBadFlagsListTheFlags) {
  // The boolean has no default in the listing because it starts out false.
  const std::string listing =
      "Usage of api:\n  -server string\n    \tServer address (default \"127.0.0.1:8080\")\n"
      "  -v\n    \tVerbose\n";
  for (const char* help : {"-h", "--help"}) {
    // Parsing ends at the help flag, so the argument after it has no effect.
    Parsed p = Parse({help, "ignored"});
    EXPECT_EQ(p.error, "help");
    EXPECT_EQ(p.printed, listing);
  }
  struct Case {
    std::vector<std::string> in;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.in);
    EXPECT_EQ(p.error, c.error);
    // The message comes first on a line of its own, and the same text without the line break is
    // the returned error.
    EXPECT_EQ(p.printed, c.error + "\n" + listing);
  }
}

}  // namespace
}  // namespace norrix::tools::control
