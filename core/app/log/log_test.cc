/*
 * Tests the log app through its real loggers, with output observed in a shared Sink. Observed
 * builds Outputs whose writers copy each line to the sink, and, for files, also pass it to the
 * real file writer. Because the loggers write on their own threads, a test hands in records, waits
 * for the expected lines with WaitForAll, and only then compares contents or closes the app. Tests
 * that go through Instance::New or the registry change the process-wide handler and hold a
 * RestoreHandler to undo that.
 */
#include "core/app/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/registry.h"

namespace norrix::app::log {
namespace {

using ::norrix::core::app::log::Config;
using ::norrix::core::app::log::LogType;
using ::norrix::log::AccessMessage;
using ::norrix::log::GeneralMessage;
using ::norrix::log::Severity;
using ::norrix::log::Writer;
using ::norrix::log::WriterCreator;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;  // only reached when the behaviour under test is broken

// The lines the loggers of one test wrote (without their newline), shared with writer threads.
struct Sink {
  // Guards lines and consoles, since writer threads append while the test thread waits or reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int consoles = 0;  // console writer creators the app asked for (one per console logger)

  void Add(std::string_view text) {
    // Cuts one trailing newline at most, so "[Info] one\n" is kept as "[Info] one".
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    }
    // Notifies after the lock is released, so a woken waiter does not block on mu straight away.
    cv.notify_all();
  }
  // Waits until every line of `want` has been written.
  bool WaitForAll(const std::vector<std::string>& want) {
    // Checks presence only: order, repeats and extra lines go unnoticed, so a test that needs the
    // exact set also compares Sorted. An empty want is met at once, and a timeout returns false.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitLimit, [&] {
      return std::all_of(want.begin(), want.end(), [&](const std::string& w) {
        return std::find(lines.begin(), lines.end(), w) != lines.end();
      });
    });
  }
  // Sorting a copy makes the result comparable, because the order between the lines of two
  // independent loggers is not fixed.
  std::vector<std::string> Sorted() {
    std::lock_guard lock(mu);
    std::vector<std::string> v = lines;
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Records each line in the sink after handing it to the wrapped writer (if any).
class SinkWriter final : public Writer {
 public:
  SinkWriter(std::shared_ptr<Sink> sink, std::unique_ptr<Writer> inner)
      : sink_(std::move(sink)), inner_(std::move(inner)) {}
  Error Write(std::string_view text) override {
    // The inner write comes before the sink entry, so a line that a test has waited for was
    // already handed to the file writer. Without an inner writer the default Error stands for
    // success.
    Error err = inner_ ? inner_->Write(text) : Error();
    sink_->Add(text);
    return err;
  }
  Error Close() override { return inner_ ? inner_->Close() : Error(); }

 private:
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<Writer> inner_;
};

// Console output goes to the sink; files are real files whose lines the sink also sees.
Outputs Observed(std::shared_ptr<Sink> sink) {
  Outputs o;
  o.console = [sink]() -> WriterCreator {
    {
      std::lock_guard lock(sink->mu);
      // Counted when the app asks for the creator, not when the creator runs, so the number is
      // settled by the time Start returns.
      ++sink->consoles;
    }
    return [sink] { return std::unique_ptr<Writer>(std::make_unique<SinkWriter>(sink, nullptr)); };
  };
  o.file = [sink](const std::string& path) -> Result<WriterCreator> {
    Result<WriterCreator> real = ::norrix::log::CreateFileLogWriter(path);
    if (!real) return std::unexpected(real.error());
    // The real creator is copied into the lambda, because the logger can call it after the local
    // result is gone.
    return WriterCreator([sink, real = *real]() -> std::unique_ptr<Writer> {
      std::unique_ptr<Writer> w = real();
      // A null writer is passed on as null; wrapped in a SinkWriter it would look like a working
      // writer with console behaviour.
      if (!w) return nullptr;
      return std::make_unique<SinkWriter>(sink, std::move(w));
    });
  };
  return o;
}

std::shared_ptr<const ::norrix::log::Message> General(Severity s, std::string text) {
  return std::make_shared<GeneralMessage>(s, std::move(text));
}
// Access("end") is written as "end accepted example.com:80 ", and the expected strings have to
// include that trailing space.
std::shared_ptr<const ::norrix::log::Message> Access(std::string from) {
  return std::make_shared<AccessMessage>(std::move(from), std::string("example.com:80"),
                                         ::norrix::log::kAccessAccepted, std::string());
}

// A record of neither kind.
class OtherMessage final : public ::norrix::log::Message {
 public:
  std::string String() const override { return "other"; }
};

// Puts the process-wide handler back to the start-up logger when a test made the app the handler.
struct RestoreHandler {
  // As a destructor this also runs when a failed ASSERT leaves the test early, so later tests do
  // not inherit the app as handler.
  ~RestoreHandler() { ::norrix::log::Register(); }
};

// Each case makes the same nine Handle calls on a fresh app and differs only in configuration, so
// the expected lines show what the types and the level let through.
TEST(LogAppTest, RoutesGeneralMessagesByLevelAndAccessMessagesUnfiltered) {
  const std::string kAccess = "1.2.3.4:5 accepted example.com:80 ";
  const std::string kAccessEnd = "end accepted example.com:80 ";
  struct Case {
    const char* name;
    LogType error_type;
    ::norrix::core::common::log::Severity level;
    LogType access_type;
    std::vector<std::string> want;
    int consoles;
  };
  // At Warning, e and w pass and i and d are dropped, while both access lines arrive because
  // access records have no level. At Unknown, the lowest value, only the marker is left. An error
  // type that makes no logger loses the general marker too.
  const Case cases[] = {
      {"warning",
       ::norrix::core::app::log::Console,
       ::norrix::core::common::log::Warning,
       ::norrix::core::app::log::Console,
       {"[Error] e", "[Warning] w", "[Unknown] end", kAccess, kAccessEnd},
       2},
      {"default level writes no known severity",
       ::norrix::core::app::log::Console,
       ::norrix::core::common::log::Unknown,
       ::norrix::core::app::log::None,
       {"[Unknown] end"},
       1},
      {"debug",
       ::norrix::core::app::log::Console,
       ::norrix::core::common::log::Debug,
       ::norrix::core::app::log::None,
       {"[Error] e", "[Warning] w", "[Info] i", "[Debug] d", "[Unknown] end"},
       1},
      {"event makes no error logger",
       ::norrix::core::app::log::Event,
       ::norrix::core::common::log::Debug,
       ::norrix::core::app::log::Console,
       {kAccess, kAccessEnd},
       1},
      {"no loggers",
       ::norrix::core::app::log::None,
       ::norrix::core::common::log::Debug,
       ::norrix::core::app::log::Event,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<Sink>();
    Config config;
    config.set_error_log_type(c.error_type);
    config.set_error_log_level(c.level);
    config.set_access_log_type(c.access_type);
    // Built directly and not through New, so the process-wide handler stays as it was and "Logger
    // started" does not turn up among the lines, even at Debug.
    Instance app(config, Observed(sink));
    ASSERT_FALSE(app.Start());
    app.Handle(General(Severity::kError, "e"));
    app.Handle(General(Severity::kWarning, "w"));
    app.Handle(General(Severity::kInfo, "i"));
    app.Handle(General(Severity::kDebug, "d"));
    app.Handle(Access("1.2.3.4:5"));
    // Neither cast in Handle matches this record, and the null after it is dropped before the
    // casts.
    app.Handle(std::make_shared<OtherMessage>());
    app.Handle(nullptr);
    // Markers that pass any level: once they are written, each logger has written what it got.
    app.Handle(General(Severity::kUnknown, "end"));
    app.Handle(Access("end"));
    // Writing is asynchronous, so the wait has to come before the exact comparison, which then
    // catches lines that should have been dropped.
    ASSERT_TRUE(sink->WaitForAll(c.want));
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sink->Sorted(), want);
    EXPECT_EQ(sink->consoles, c.consoles);
    EXPECT_FALSE(app.Close());
  }
}

TEST(LogAppTest, AsProcessHandlerDropsRecordsWhileInactive) {
  RestoreHandler restore;
  auto sink = std::make_shared<Sink>();
  Config config;
  config.set_error_log_type(::norrix::core::app::log::Console);
  config.set_error_log_level(::norrix::core::common::log::Debug);
  // New makes the inactive app the handler, so "before start" does reach Handle and is dropped
  // there.
  auto app = Instance::New(config, Observed(sink));
  ::norrix::log::RecordText(Severity::kError, "before start");
  ASSERT_FALSE(app->Start());
  ::norrix::log::RecordText(Severity::kInfo, "running");
  // Start sends its own record through the process-wide handler, which is this app, and the Debug
  // level lets it through.
  ASSERT_TRUE(sink->WaitForAll({"[Debug] norrix/core/app/log: Logger started", "[Info] running"}));
  EXPECT_FALSE(app->Close());
  ::norrix::log::RecordText(Severity::kError, "while closed");
  // The same app builds a new logger here, but the sink is shared, so the lines of both runs
  // collect in it.
  ASSERT_FALSE(app->Start());  // a restart
  ::norrix::log::RecordText(Severity::kInfo, "again");
  ASSERT_TRUE(sink->WaitForAll({"[Info] again"}));
  // Close waits until the queue is written, so the search below sees the complete output.
  EXPECT_FALSE(app->Close());
  for (const std::string& line : sink->Sorted()) {
    EXPECT_EQ(line.find("before start"), std::string::npos);
    EXPECT_EQ(line.find("while closed"), std::string::npos);
  }
}

TEST(LogAppTest, ProcessWideChecksFollowTheRegisteredApp) {
  using ::norrix::log::AccessEnabled;
  using ::norrix::log::Enabled;
  struct Case {
    const char* name;
    LogType error_type;
    ::norrix::core::common::log::Severity level;
    LogType access_type;
    Severity most_detailed;  // written: this severity and the more severe ones
    bool errors;             // whether any general message is written
    bool access;
  };
  const Case cases[] = {
      {"warning", ::norrix::core::app::log::Console, ::norrix::core::common::log::Warning,
       ::norrix::core::app::log::None, Severity::kWarning, true, false},
      {"file at debug with access", ::norrix::core::app::log::File,
       ::norrix::core::common::log::Debug, ::norrix::core::app::log::Console, Severity::kDebug,
       true, true},
      {"no error log", ::norrix::core::app::log::None, ::norrix::core::common::log::Debug,
       ::norrix::core::app::log::File, Severity::kUnknown, false, true},
  };
  RestoreHandler restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.set_error_log_type(c.error_type);
    config.set_error_log_level(c.level);
    config.set_access_log_type(c.access_type);
    // Each case registers a new app in place of the last and does not start it, so the checks are
    // answered from the configuration alone.
    auto app = Instance::New(config, Observed(std::make_shared<Sink>()));
    for (Severity s : {Severity::kError, Severity::kWarning, Severity::kInfo, Severity::kDebug}) {
      // Lower values are more severe: with kWarning as the limit, kError and kWarning expect true,
      // kInfo and kDebug false. Without an error log all four expect false, even at level Debug.
      EXPECT_EQ(Enabled(s), c.errors && s <= c.most_detailed) << static_cast<int>(s);
    }
    EXPECT_EQ(AccessEnabled(), c.access);
  }
  // The start-up logger writes everything.
  ::norrix::log::Register();
  EXPECT_TRUE(Enabled(Severity::kDebug));
  EXPECT_TRUE(AccessEnabled());
}

TEST(LogAppTest, CreatorRegistersTheAppAsAFeatureOfItsOwnType) {
  // The creator goes through New and so takes over the process-wide handler, although this test
  // logs nothing.
  RestoreHandler restore;
  auto obj = common::CreateObject(session::Context(), Config());
  ASSERT_TRUE(obj) << obj.error().String();
  auto feature = std::dynamic_pointer_cast<features::Feature>(*obj);
  ASSERT_TRUE(feature);
  // RestartLogger finds the app by this key, so a different one would leave it without a logger to
  // restart.
  EXPECT_EQ(feature->Type(), features::TypeOf<Instance>());
}

// Gives each test a directory of its own, removed afterwards with everything in it.
class LogAppFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/norrix-logapp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, which then fails the caller's match.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  // The real file writer puts this date and time before a line. SinkWriter sees the text earlier,
  // so lines in the sink carry no stamp.
  const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
};

TEST_F(LogAppFileTest, NewFileIsPrivateAndExistingFileIsAppendedTo) {
  const std::string access_path = dir_ + "/access.log";
  const std::string error_path = dir_ + "/error.log";
  // The temporary stream is closed at the end of this statement, so the old line is in the file
  // before the app opens it.
  std::ofstream(access_path) << "old line\n";
  auto sink = std::make_shared<Sink>();
  Config config;
  config.set_access_log_type(::norrix::core::app::log::File);
  config.set_access_log_path(access_path);
  config.set_error_log_type(::norrix::core::app::log::File);
  config.set_error_log_path(error_path);
  config.set_error_log_level(::norrix::core::common::log::Warning);
  Instance app(config, Observed(sink));
  ASSERT_FALSE(app.Start());

  struct stat st{};
  // Start alone has to create the file: it is already there, and still empty, before the first
  // record.
  ASSERT_EQ(::stat(error_path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  app.Handle(Access("10.0.0.1:4000"));
  app.Handle(General(Severity::kError, "boom"));
  ASSERT_TRUE(sink->WaitForAll({"10.0.0.1:4000 accepted example.com:80 ", "[Error] boom"}));
  // Closing before the files are read makes sure that what was queued has been written.
  EXPECT_FALSE(app.Close());

  // The old line has to come first and unstamped, which shows that the file was appended to and
  // not truncated.
  std::string access = Contents(access_path);
  EXPECT_TRUE(std::regex_match(
      access,
      std::regex("old line\n" + kStamp + "10\\.0\\.0\\.1:4000 accepted example\\.com:80 \n")))
      << access;
  std::string error = Contents(error_path);
  EXPECT_TRUE(std::regex_match(error, std::regex(kStamp + "\\[Error\\] boom\n"))) << error;
}

TEST_F(LogAppFileTest, UnopenableFileFailsStart) {
  const std::string missing = dir_ + "/no/such/dir/x.log";
  struct Case {
    const char* name;
    LogType access_type;
    std::string access_path;
    LogType error_type;
    std::string error_path;
    std::string want;
    // Shows how far Start got. In the first case the access file fails before the console error
    // logger is asked for, giving 0; in the second the console access logger is built first,
    // giving 1.
    int consoles;
  };
  const Case cases[] = {
      // The error logger is not built once the access logger failed.
      {"access", ::norrix::core::app::log::File, missing, ::norrix::core::app::log::Console, "",
       "norrix/core/app/log: failed to initialize access logger > open " + missing +
           ": No such file or directory",
       0},
      {"error", ::norrix::core::app::log::Console, "", ::norrix::core::app::log::File, missing,
       "norrix/core/app/log: failed to initialize error logger > open " + missing +
           ": No such file or directory",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<Sink>();
    Config config;
    config.set_access_log_type(c.access_type);
    config.set_access_log_path(c.access_path);
    config.set_error_log_type(c.error_type);
    config.set_error_log_path(c.error_path);
    Instance app(config, Observed(sink));
    Error err = app.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), c.want);
    // This is the severity that Start sets with AtWarning on the outer error.
    EXPECT_EQ(err.Severity(), Severity::kWarning);
    EXPECT_EQ(sink->consoles, c.consoles);
    EXPECT_FALSE(app.Close());
  }
}

TEST_F(LogAppFileTest, RestartReopensAFileMovedAway) {
  const std::string path = dir_ + "/error.log";
  auto sink = std::make_shared<Sink>();
  Config config;
  config.set_error_log_type(::norrix::core::app::log::File);
  config.set_error_log_path(path);
  config.set_error_log_level(::norrix::core::common::log::Info);
  Instance app(config, Observed(sink));
  ASSERT_FALSE(app.Start());
  app.Handle(General(Severity::kInfo, "one"));
  ASSERT_TRUE(sink->WaitForAll({"[Info] one"}));

  // A rename does not affect a file that is already open: until Close, the app would go on writing
  // to the renamed one.
  std::filesystem::rename(path, path + ".1");  // an outside tool rotates the log
  EXPECT_FALSE(app.Close());
  // The configured path no longer exists at this point, so Start creates a new file there.
  ASSERT_FALSE(app.Start());
  app.Handle(General(Severity::kInfo, "two"));
  ASSERT_TRUE(sink->WaitForAll({"[Info] two"}));
  EXPECT_FALSE(app.Close());

  std::string rotated = Contents(path + ".1");
  std::string current = Contents(path);
  // Both matches cover the whole file, so a line that is missing, repeated or in the wrong file
  // fails the test.
  EXPECT_TRUE(std::regex_match(rotated, std::regex(kStamp + "\\[Info\\] one\n"))) << rotated;
  EXPECT_TRUE(std::regex_match(current, std::regex(kStamp + "\\[Info\\] two\n"))) << current;
}

}  // namespace
}  // namespace norrix::app::log
