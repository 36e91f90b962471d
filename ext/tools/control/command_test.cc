/*
 * Drives Main with fake commands that return a preset error, and compares the exit status and both
 * output texts. The fakes go into the process-wide table and stay there, so the runs after the
 * registrations share one table. A small helper turns each run into a value holding the status and
 * the two texts.
 */
#include "ext/tools/control/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norrix::tools::control {
namespace {

class FakeCommand : public Command {
 public:
  FakeCommand(std::string name, Error result, bool hidden = false)
      : name_(std::move(name)), result_(std::move(result)), hidden_(hidden) {}
  std::string Name() const override { return name_; }
  Description Describe() const override { return {"Fake " + name_, {"usage one", "usage two"}}; }
  Error Execute(const std::vector<std::string>& args) override {
    last_args = args;
    return result_;
  }
  bool Hidden() const override { return hidden_; }
  // Static because the table owns the fake once it is registered and the test keeps no pointer to
  // it. Each run of a fake overwrites it, so it has to be checked before the next.
  static inline std::vector<std::string> last_args;

 private:
  std::string name_;
  Error result_;
  bool hidden_;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunMain(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(CommandTest, EntryDispatchesAndReports) {
  // Registered as TestOk but stored under testok, while its summary keeps the capitals; the
  // listing check below expects both forms.
  ASSERT_FALSE(RegisterCommand(std::make_unique<FakeCommand>("TestOk", Error())));
  ASSERT_FALSE(RegisterCommand(std::make_unique<FakeCommand>("testfail", errors::New("boom"))));
  ASSERT_FALSE(RegisterCommand(std::make_unique<FakeCommand>("testhelp", ErrHelp())));
  ASSERT_FALSE(RegisterCommand(std::make_unique<FakeCommand>("testhidden", Error(), true)));
  EXPECT_EQ(RegisterCommand(std::make_unique<FakeCommand>("", Error())).String(),
            "norrix/ext/tools/control: empty command name");

  Outcome ok = RunMain({"testok", "config", "-x"});
  EXPECT_EQ(ok.status, 0);
  // Joining the two texts checks both for silence: Main adds nothing of its own on success.
  EXPECT_EQ(ok.out + ok.err, "");
  EXPECT_EQ(FakeCommand::last_args, (std::vector<std::string>{"config", "-x"}));

  Outcome fail = RunMain({"testfail"});
  EXPECT_EQ(fail.status, 255);
  EXPECT_EQ(fail.err, "boom\n\n");
  EXPECT_EQ(fail.out, "usage one\nusage two\n");

  // Execute returns a copy of the help error, so Main must recognise it by comparison and still
  // report success.
  Outcome help = RunMain({"testhelp"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "usage one\nusage two\n");
  EXPECT_EQ(help.err, "");

  EXPECT_EQ(RunMain({"testhidden"}).status, 0);

  // Unknown names (the lookup is exact: TESTOK is not testok) and a missing one: the listing goes
  // to standard error with a failing status, never to standard output.
  for (const auto& args : {std::vector<std::string>{"TESTOK"}, std::vector<std::string>{}}) {
    Outcome unknown = RunMain(args);
    EXPECT_EQ(unknown.status, 255);
    EXPECT_EQ(unknown.out, "");
    // A missing argument is reported as an empty name, so that message has nothing after the colon
    // and space.
    std::string name = args.empty() ? "" : args[0];
    EXPECT_TRUE(unknown.err.starts_with("Unknown command: " + name +
                                        "\n\nnorrixctl <command>\nAvailable commands:\n"))
        << unknown.err;
    EXPECT_NE(unknown.err.find("    testok \t\t\t {Fake TestOk [usage one usage two]}\n"),
              std::string::npos)
        << unknown.err;
    EXPECT_EQ(unknown.err.find("testhidden"), std::string::npos);
  }
}

}  // namespace
}  // namespace norrix::tools::control
