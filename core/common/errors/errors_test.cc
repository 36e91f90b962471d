/*
 * Pins down the texts, severities, causes and wrapper tags of errors, mostly by building small
 * chains and comparing results. Handles compare by node, so a cause check passes only for the very
 * same error, not for one with equal text. The logging test puts its own handler into the
 * process-wide slot and swaps it out before reading what was captured.
 */
#include "core/common/errors/errors.h"

#include <gtest/gtest.h>

#include "core/common/log/log.h"

namespace norrix::errors {
namespace {

constexpr Component kOutboundErr{"core/app/proxyman/outbound"};
constexpr Component kRetryErr{"core/common/retry"};

TEST(ErrorTest, TextForms) {
  struct Case {
    Error err;
    std::string want;
  };
  // A nullptr value prints as one space, which is the only gap in "a b42". A component error with
  // no values still prints its path and the colon.
  Case cases[] = {
      {New(), ""},
      {New(nullptr), " "},
      {New("a", nullptr, "b", 42), "a b42"},
      {kRetryErr(), "norrix/core/common/retry: "},
      {kOutboundErr("failed to process outbound traffic")
           .Base(kRetryErr("all retry attempts failed")),
       "norrix/core/app/proxyman/outbound: failed to process outbound traffic > "
       "norrix/core/common/retry: all retry attempts failed"},
      {New("wrap").Base(Error::Foreign("connection reset by peer")),
       "wrap > connection reset by peer"},
      {New("outer ", New("inner")), "outer inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.String(), c.want);
}

TEST(ErrorTest, EffectiveSeverity) {
  using log::Severity;
  EXPECT_EQ(New("w").AtWarning().Base(New("e").AtError()).Severity(), Severity::kError);
  EXPECT_EQ(New("e").AtError().Base(New("i")).Severity(), Severity::kError);
  EXPECT_EQ(New("i").Base(Error::Foreign("x")).Severity(), Severity::kInfo);
  // The Error severity sits two causes down, so this needs the full walk and not just a look at
  // the direct cause.
  EXPECT_EQ(New("d").AtDebug().Base(New("w").AtWarning().Base(New("e").AtError())).Severity(),
            Severity::kError);
  EXPECT_EQ(GetSeverity(Error::Foreign("x")), Severity::kInfo);
  EXPECT_EQ(GetSeverity(New("w").AtWarning().Base(Error::Foreign("x"))), Severity::kWarning);
}

TEST(ErrorTest, Cause) {
  Error inner = New("inner");
  EXPECT_EQ(Cause(New("outer").Base(inner)), inner);
  Error sys = Error::Foreign("no such file or directory");
  Error path_err = Error::PathOp("open", "/x", Error::Syscall("openat", sys));
  EXPECT_EQ(Cause(path_err), sys);
  EXPECT_EQ(path_err.String(), "open /x: openat: no such file or directory");
  EXPECT_FALSE(Cause(Error()));
  EXPECT_EQ(Cause(inner), inner);
}

TEST(ErrorTest, WrapperIsTransparentButTagged) {
  // Only the address identifies the wrapper; the value is never read.
  static const char kTag = 0;
  Error inner = New("boom").AtError();
  Error wrapped = Error::Wrap(&kTag, inner);
  EXPECT_EQ(wrapped.String(), "boom");
  EXPECT_EQ(wrapped.Inner(), inner);
  EXPECT_EQ(Cause(wrapped), inner);
  EXPECT_EQ(wrapped.WrapperKind(), &kTag);
  EXPECT_EQ(inner.WrapperKind(), nullptr);
  // A wrapper offers no severity, so the walk stops at it.
  EXPECT_EQ(GetSeverity(wrapped), log::Severity::kInfo);
  // The wrapped error is at Error level, yet the outer one stays at Warning because the wrapper
  // hides it.
  EXPECT_EQ(New("outer").AtWarning().Base(wrapped).Severity(), log::Severity::kWarning);
}

// Inherits the default answers that it writes everything, so WriteToLog filters nothing out. The
// list has no lock, which is enough for records from one thread.
class CaptureHandler : public log::Handler {
 public:
  void Handle(std::shared_ptr<const log::Message> msg) override { lines.push_back(msg->String()); }
  std::vector<std::string> lines;
};

TEST(ErrorTest, WriteToLogAddsSessionIdWithoutChangingTheError) {
  auto capture = std::make_shared<CaptureHandler>();
  log::RegisterHandler(capture);
  Error shared = New("shared sentinel").AtWarning();
  WriteToLog(shared, 7);
  WriteToLog(shared, 0);
  // Once this returns, no record can reach the capturing handler, so its lines can be read.
  log::RegisterHandler(std::make_shared<CaptureHandler>());
  // A fatal check, because the lines below index both entries.
  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_EQ(capture->lines[0], "[Warning] [7] shared sentinel");
  EXPECT_EQ(capture->lines[1], "[Warning] shared sentinel");
  EXPECT_EQ(shared.String(), "shared sentinel");
}

}  // namespace
}  // namespace norrix::errors
