#include "core/app/dispatcher/stats_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/stats/stats.h"
#include "core/common/buf/testing.h"
#include "core/common/errors/errors.h"

namespace norrix::app::dispatcher {
namespace {

using buf::testing::MakeMulti;
using buf::testing::RunSync;

// A writer whose immediate write takes all, the first buffer only, nothing, or fails; it notes
// what reached it and the count at that moment.
class ScriptedWriter final : public buf::Writer {
 public:
  enum class Try { kAll, kFirst, kNone, kFail };

  ScriptedWriter(Try mode, const features::stats::Counter& counter)
      : mode_(mode), counter_(counter) {}

  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    Take(mb);
    co_return Error();
  }
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override {
    switch (mode_) {
      case Try::kAll:
        Take(mb);
        return Error();
      case Try::kFirst: {
        buf::MultiBuffer first(buf::SplitFirst(mb));
        Take(first);
        return std::nullopt;
      }
      case Try::kNone:
        return std::nullopt;
      case Try::kFail:
        buf::ReleaseMulti(mb);
        return errors::New("refused");
    }
    return std::nullopt;
  }

  std::string got;
  std::vector<int64_t> counted_when_taken;

 private:
  void Take(buf::MultiBuffer& mb) {
    got += mb.String();
    counted_when_taken.push_back(counter_.Value());
    buf::ReleaseMulti(mb);
  }

  const Try mode_;
  const features::stats::Counter& counter_;
};

// Every byte counts once, before it is handed on, whichever way it goes: an immediate write, an
// immediate write whose rest waits in a normal write, or a normal write alone.
TEST(SizeStatWriterTest, CountsEachByteOnceWhicheverWayItIsWritten) {
  struct Case {
    const char* name;
    ScriptedWriter::Try mode;
    bool immediate;             // begin with TryWriteMultiBuffer
    bool completes_at_once;     // the immediate write has an outcome
    std::string got;            // what reaches the wrapped writer
    std::vector<int64_t> seen;  // the count each time the wrapped writer takes bytes
  };
  using Try = ScriptedWriter::Try;
  const Case cases[] = {
      {"normal write", Try::kAll, false, false, "abcde", {5}},
      {"taken at once", Try::kAll, true, true, "abcde", {5}},
      {"part taken, rest waits", Try::kFirst, true, false, "abcde", {5, 5}},
      {"nothing taken, all waits", Try::kNone, true, false, "abcde", {5}},
      // A failed write counts, as a normal write that then fails does.
      {"refused", Try::kFail, true, true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = std::make_shared<app::stats::Counter>();
    counter->Set(100);  // what earlier writes counted
    auto inner = std::make_shared<ScriptedWriter>(c.mode, *counter);
    SizeStatWriter writer(counter, inner);
    buf::MultiBuffer mb = MakeMulti({"abc", "de"});
    bool done = false;
    if (c.immediate) {
      std::optional<Error> wrote = writer.TryWriteMultiBuffer(mb);
      done = wrote.has_value();
      if (c.mode == Try::kFail) EXPECT_TRUE(wrote.has_value() && *wrote);
    }
    EXPECT_EQ(done, c.completes_at_once);
    if (!done) EXPECT_FALSE(RunSync(writer.WriteMultiBuffer(std::move(mb))));
    EXPECT_EQ(counter->Value(), 105);
    EXPECT_EQ(inner->got, c.got);
    std::vector<int64_t> seen;
    for (int64_t v : c.seen) seen.push_back(100 + v);
    EXPECT_EQ(inner->counted_when_taken, seen);

    // The next write counts as usual.
    EXPECT_FALSE(RunSync(writer.WriteMultiBuffer(MakeMulti({"xy"}))));
    EXPECT_EQ(counter->Value(), 107);
  }
}

}  // namespace
}  // namespace norrix::app::dispatcher
