#pragma once
// Asynchronous loggers and the console and file writers behind them.
//
// An asynchronous logger queues up to 16 records and writes them on a writer task of its own, so
// that reporting never waits for output. The writer task runs on a dedicated thread (file writes
// block), exists only while there is something to write, and ends at the first tick (every 60 s)
// that finds nothing written since the previous one; a file logger therefore has its file open
// only while records arrive and reopens it for the next burst.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/log/log.h"

namespace norrix::log {

// A line sink. Write never reports output failures (a failed line counts as written).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view text) = 0;
  virtual Error Close() = 0;
};

// Makes a new writer, or gives null when none can be made.
using WriterCreator = std::function<std::unique_ptr<Writer>()>;

inline constexpr size_t kLoggerQueueSize = 16;
inline constexpr std::chrono::steady_clock::duration kLoggerIdleTick = std::chrono::seconds(60);
inline constexpr std::chrono::steady_clock::duration kLoggerCloseWait = std::chrono::seconds(2);

namespace internal {
struct LoggerState;
}

class AsyncLogger final : public Handler {
 public:
  // Use NewLogger.
  AsyncLogger(WriterCreator creator, std::chrono::steady_clock::duration tick);
  // Dropping the logger without Close lets a running writer task finish the queue and end when
  // idle, as usual.
  ~AsyncLogger() override;

  // Queues the record (dropped when 16 are already waiting) and starts the writer task when none
  // runs. Never waits for output.
  void Handle(std::shared_ptr<const Message> msg) override;
  // Ends the writer task once it has written the records already queued, and waits for that
  // for at most `wait` (a writer stuck in its output must not hold up the program's exit). The
  // logger is not used afterwards.
  void Close(std::chrono::steady_clock::duration wait = kLoggerCloseWait);

 private:
  std::shared_ptr<internal::LoggerState> state_;
};

// A new asynchronous logger over `creator`. `tick` is the idle check period (60 s in the
// program; tests shorten it).
std::shared_ptr<AsyncLogger> NewLogger(WriterCreator creator,
                                       std::chrono::steady_clock::duration tick = kLoggerIdleTick);

// A creator of console writers (standard output).
WriterCreator CreateStdoutLogWriter();

// Checks that `path` can be opened for appending (creating it with mode 0600 when missing), closes
// it, and returns a creator that opens it the same way for each writer, giving null when that
// open fails. The first open's failure is returned as the platform's error for the path.
Result<WriterCreator> CreateFileLogWriter(const std::string& path);

// One output line of the line logger: "YYYY/MM/DD hh:mm:ss " in local time, the text, and "\n"
// unless the text already ends in one.
std::string FormatLogLine(const std::tm& local, std::string_view text);

// Makes the process-wide handler an asynchronous logger over standard output. The first start-up
// registration, so that every later one can log.
void Register();

}  // namespace norrix::log
