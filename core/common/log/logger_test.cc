/*
 * Exercises the line format, the console and file writers, and the asynchronous logger's queue and
 * writer task. Most logger tests use fake writers that record into a shared Sink, whose two gates
 * can hold the writer thread inside the creator or inside Close while the test acts. Tests then
 * wait on the Sink's counters rather than sleeping. The file tests use the real creator in a
 * temporary directory, wrapped where closes must be counted.
 */
#include "core/common/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace norrix::log {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortTick = 10ms;
constexpr auto kWaitLimit = 20s;  // only reached when the behaviour under test is broken

// What the fake writers of one test did, shared with the writer thread.
struct Sink {
  // Guards the fields below once a writer thread can reach them; tests set a gate directly only
  // before they create the logger.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int created = 0;
  int closed = 0;
  int closing = 0;
  bool open_gate = true;   // creator waits while false
  bool close_gate = true;  // writer Close waits while false

  // Runs `pred` with mu held, so it must not lock mu itself. Gives false when kWaitLimit passes
  // first, which makes a stuck test fail instead of hanging.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitLimit, [&] { return pred(*this); });
  }
  // Takes a pointer to member so that one function serves both gates. The flag changes under mu
  // because a thread that had just tested its gate could otherwise miss the notification and sleep
  // on.
  void Set(bool Sink::* flag, bool v) {
    {
      std::lock_guard lock(mu);
      this->*flag = v;
    }
    cv.notify_all();
  }
};

class FakeWriter final : public Writer {
 public:
  explicit FakeWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Error Write(std::string_view text) override {
    {
      std::lock_guard lock(sink_->mu);
      sink_->lines.emplace_back(text);
    }
    sink_->cv.notify_all();
    return {};
  }
  Error Close() override {
    std::unique_lock lock(sink_->mu);
    // closing rises before the gate and closed after it, so a test can tell a writer held in Close
    // from one that has finished.
    ++sink_->closing;
    sink_->cv.notify_all();
    sink_->cv.wait(lock, [&] { return sink_->close_gate; });
    ++sink_->closed;
    sink_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// The gate blocks on the writer thread, where RunWriter calls the creator without holding the
// logger's own lock, so Handle can still queue records meanwhile.
WriterCreator FakeCreator(std::shared_ptr<Sink> sink) {
  return [sink]() -> std::unique_ptr<Writer> {
    std::unique_lock lock(sink->mu);
    sink->cv.wait(lock, [&] { return sink->open_gate; });
    ++sink->created;
    sink->cv.notify_all();
    return std::make_unique<FakeWriter>(sink);
  };
}

std::shared_ptr<const Message> Text(std::string s) {
  return std::make_shared<GeneralMessage>(Severity::kInfo, std::move(s));
}

TEST(LogLineTest, DatePrefixAndOneNewline) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 2 must print as 03.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  std::tm early = t;
  // A tm_year of -901 gives year 999, which the four-digit field pads to 0999.
  early.tm_year = 999 - 1900;
  early.tm_hour = 23;
  struct Case {
    const std::tm& when;
    std::string text;
    std::string want;
  };
  Case cases[] = {
      {t, "hello", "2024/03/05 07:08:09 hello\n"}, {t, "hello\n", "2024/03/05 07:08:09 hello\n"},
      {t, "", "2024/03/05 07:08:09 \n"},           {t, "a\nb", "2024/03/05 07:08:09 a\nb\n"},
      {early, "x", "0999/03/05 23:08:09 x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.when, c.text), c.want) << c.text;
}

TEST(LogLineTest, ConsoleWriterWritesOneStampedLine) {
  std::unique_ptr<Writer> w = CreateStdoutLogWriter()();
  ASSERT_TRUE(w);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w->Write("[Info] first\n"));
  EXPECT_FALSE(w->Write("second"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(w->Close());
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Info\] first\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// The task stalls in the creator with its token taken and the queue untouched, so m0 to m15 fill
// the 16 places and m16 is dropped, not an older record.
TEST(AsyncLoggerTest, QueueHoldsSixteenAndDropsTheSeventeenth) {
  auto sink = std::make_shared<Sink>();
  sink->open_gate = false;  // the writer task cannot take anything yet
  auto logger = NewLogger(FakeCreator(sink), kShortTick);
  for (int i = 0; i < 17; ++i) logger->Handle(Text("m" + std::to_string(i)));
  sink->Set(&Sink::open_gate, true);
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.lines.size() == 16; }));
  logger->Close();
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 1; }));
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) want.push_back("[Info] m" + std::to_string(i) + "\n");
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->lines, want);
  EXPECT_EQ(sink->created, 1);
}

TEST(AsyncLoggerTest, IdleTaskEndsAndTheNextRecordStartsAnother) {
  auto sink = std::make_shared<Sink>();
  auto logger = NewLogger(FakeCreator(sink), kShortTick);
  logger->Handle(Text("a"));
  // With nothing more to write, the task closes its writer at the second tick.
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 1; }));
  // closed rises before the task gives its token back, so this record may start a new task or be
  // picked up by the ending one. Either way a second writer is created, which is what the counts
  // below rely on.
  logger->Handle(Text("b"));
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.lines.size() == 2; }));
  logger->Close();
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 2; }));
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->created, 2);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"[Info] a\n", "[Info] b\n"}));
}

TEST(AsyncLoggerTest, RecordQueuedWhileTheTaskEndsIsStillWritten) {
  auto sink = std::make_shared<Sink>();
  sink->close_gate = false;  // hold the ending task inside its writer's Close
  auto logger = NewLogger(FakeCreator(sink), kShortTick);
  logger->Handle(Text("a"));
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closing == 1; }));
  // The token is still taken: this record starts no task of its own.
  logger->Handle(Text("late"));
  // Once released, the task finds the queue not empty, keeps the token and calls the creator
  // again, hence two closed writers in the end.
  sink->Set(&Sink::close_gate, true);
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.lines.size() == 2; }));
  logger->Close();
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 2; }));
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->lines.back(), "[Info] late\n");
}

TEST(AsyncLoggerTest, CloseWritesWhatWasQueued) {
  // Records queued before Close are written after it (an exit must lose no accepted line), even
  // when the writer task only gets going once Close has given up waiting for it.
  auto sink = std::make_shared<Sink>();
  sink->open_gate = false;
  auto logger = NewLogger(FakeCreator(sink), kShortTick);
  for (int i = 0; i < 5; ++i) logger->Handle(Text("q" + std::to_string(i)));
  // A zero wait marks the logger done and returns at once, while the task cannot yet get past the
  // creator.
  logger->Close(0s);
  sink->Set(&Sink::open_gate, true);
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 1; }));
  {
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->lines.size(), 5u);
  }
  // With a running writer, Close itself waits until the queue is written.
  auto sink2 = std::make_shared<Sink>();
  auto logger2 = NewLogger(FakeCreator(sink2), kShortTick);
  for (int i = 0; i < 16; ++i) logger2->Handle(Text("r" + std::to_string(i)));
  logger2->Close();
  std::lock_guard lock(sink2->mu);
  EXPECT_EQ(sink2->lines.size(), 16u);
  // The task closes its writer before it clears the running flag that Close waits for, so when
  // that wait succeeds the count is already up.
  EXPECT_EQ(sink2->closed, 1);
}

// Counts the closes of the writers a real creator makes.
WriterCreator CountingCloses(WriterCreator inner, std::shared_ptr<Sink> sink) {
  class Wrapper final : public Writer {
   public:
    Wrapper(std::unique_ptr<Writer> w, std::shared_ptr<Sink> s)
        : w_(std::move(w)), s_(std::move(s)) {}
    Error Write(std::string_view text) override { return w_->Write(text); }
    Error Close() override {
      Error err = w_->Close();
      {
        // Counted only after the inner Close returned, so a test that sees the count knows the
        // file writer has let go of its descriptor.
        std::lock_guard lock(s_->mu);
        ++s_->closed;
      }
      s_->cv.notify_all();
      return err;
    }

   private:
    std::unique_ptr<Writer> w_;
    std::shared_ptr<Sink> s_;
  };
  return [inner, sink]() -> std::unique_ptr<Writer> {
    std::unique_ptr<Writer> w = inner();
    if (!w) return nullptr;
    return std::make_unique<Wrapper>(std::move(w), sink);
  };
}

class FileLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/norrix-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks through this process's descriptor links in /proc, so it needs Linux. A link that cannot
  // be read gives an empty path through the error_code overload and matches nothing, instead of
  // throwing.
  static bool OpenInThisProcess(const std::string& path) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
  }

  std::string dir_;
};

TEST_F(FileLogTest, MissingDirectoryFailsAtOnce) {
  std::string path = dir_ + "/no/such/dir/access.log";
  Result<WriterCreator> creator = CreateFileLogWriter(path);
  ASSERT_FALSE(creator);
  EXPECT_EQ(creator.error().String(), "open " + path + ": No such file or directory");
}

TEST_F(FileLogTest, CreatesPrivateEmptyFileAndAppendsPerBurst) {
  std::string path = dir_ + "/error.log";
  Result<WriterCreator> creator = CreateFileLogWriter(path);
  ASSERT_TRUE(creator) << creator.error().String();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(OpenInThisProcess(path));

  auto sink = std::make_shared<Sink>();
  auto logger = NewLogger(CountingCloses(*creator, sink), kShortTick);
  logger->Handle(Text("one"));
  // The logger has not been closed here: the idle ticks alone end the task and close the file.
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 1; }));
  EXPECT_FALSE(OpenInThisProcess(path));  // idle logger: file closed
  logger->Handle(Text("two"));
  ASSERT_TRUE(sink->WaitFor([](Sink& s) { return s.closed == 2; }));
  logger->Close();

  std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Info\] one\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Info\] two\n)");
  std::string got = Contents(path);
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST_F(FileLogTest, ExistingContentIsKept) {
  std::string path = dir_ + "/access.log";
  // The temporary stream is destroyed at the end of the statement, so its text is in the file
  // before the creator opens it.
  std::ofstream(path) << "earlier line\n";
  Result<WriterCreator> creator = CreateFileLogWriter(path);
  ASSERT_TRUE(creator);
  std::unique_ptr<Writer> w = (*creator)();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->Write("later line"));
  EXPECT_FALSE(w->Close());
  std::string got = Contents(path);
  EXPECT_TRUE(std::regex_match(got, std::regex("earlier line\n\\d{4}/\\S+ \\S+ later line\n")))
      << got;
}

}  // namespace
}  // namespace norrix::log
