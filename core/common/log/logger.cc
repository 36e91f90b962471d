#include "core/common/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace norrix::log {
namespace internal {

struct LoggerState {
  LoggerState(WriterCreator c, std::chrono::steady_clock::duration t)
      : creator(std::move(c)), tick(t) {}

  const WriterCreator creator;
  const std::chrono::steady_clock::duration tick;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const Message>> queue;  // at most kLoggerQueueSize
  bool running = false;  // the one writer token: held by the writer task while it exists
  bool done = false;     // the logger was closed
};

}  // namespace internal

namespace {

using internal::LoggerState;
using Clock = std::chrono::steady_clock;

// The writer task. Holds the token from its start until it returns.
void RunWriter(LoggerState& s) {
  for (;;) {
    Clock::time_point next_tick = Clock::now() + s.tick;
    std::unique_ptr<Writer> writer = s.creator();
    if (!writer) {
      // Nothing to write to: the records stay queued until a later Handle tries again.
      {
        std::lock_guard lock(s.mu);
        s.running = false;
      }
      s.cv.notify_all();
      return;
    }
    {
      bool written = false;
      std::unique_lock lock(s.mu);
      for (;;) {
        // A closed logger still writes what it had queued, then ends.
        if (s.done && s.queue.empty()) break;
        if (!s.queue.empty()) {
          std::shared_ptr<const Message> msg = std::move(s.queue.front());
          s.queue.pop_front();
          lock.unlock();
          // The record's text (an error's text, for instance) is built here, off the reporter.
          (void)writer->Write(msg->String() + "\n");
          msg.reset();
          written = true;
          lock.lock();
          continue;
        }
        Clock::time_point now = Clock::now();
        if (now >= next_tick) {
          if (!written) break;
          written = false;
          // Like a ticker that drops ticks nobody took: the next one is the first still ahead.
          while (next_tick <= now) next_tick += s.tick;
          continue;
        }
        s.cv.wait_until(lock, next_tick);
      }
    }
    (void)writer->Close();
    writer.reset();
    {
      std::lock_guard lock(s.mu);
      // A record that arrived while this task was ending saw the token still taken and started no
      // task; giving the token back now would leave it unwritten until some later record. Carry
      // on with a fresh writer instead.
      if (!s.queue.empty()) continue;
      s.running = false;
    }
    s.cv.notify_all();  // Close may be waiting for the end
    return;
  }
}

void StartWriter(const std::shared_ptr<LoggerState>& state) {
  try {
    std::thread([state] { RunWriter(*state); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: leave the token free so that a later record tries again.
    std::lock_guard lock(state->mu);
    state->running = false;
  }
}

std::string LocalLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatLogLine(local, text);
}

class ConsoleWriter final : public Writer {
 public:
  Error Write(std::string_view text) override {
    // Through stdio, so that lines keep their order with other output of the program.
    std::string line = LocalLine(text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  Error Close() override { return {}; }
};

Error SysError(const char* op, const std::string& path, int err) {
  return Error::PathOp(op, path, errors::FromCode(std::error_code(err, std::generic_category())));
}

Result<int> OpenForAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  return fd;
}

class FileWriter final : public Writer {
 public:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Write(std::string_view text) override {
    // One write call per line; the file is opened for appending, so lines from several writers
    // never overwrite each other.
    std::string line = LocalLine(text);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // output failures are not reported
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }

  Error Close() override {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return SysError("close", path_, EBADF);
    if (::close(fd) != 0) return SysError("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

AsyncLogger::AsyncLogger(WriterCreator creator, std::chrono::steady_clock::duration tick)
    : state_(std::make_shared<LoggerState>(std::move(creator), tick)) {}

AsyncLogger::~AsyncLogger() = default;

void AsyncLogger::Handle(std::shared_ptr<const Message> msg) {
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.size() < kLoggerQueueSize) state_->queue.push_back(std::move(msg));
    if (!state_->running && !state_->done) {
      state_->running = true;
      start = true;
    }
  }
  if (start) {
    StartWriter(state_);
  } else {
    state_->cv.notify_one();
  }
}

void AsyncLogger::Close(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(state_->mu);
  state_->done = true;
  state_->cv.notify_all();
  state_->cv.wait_for(lock, wait, [&] { return !state_->running; });
}

std::shared_ptr<AsyncLogger> NewLogger(WriterCreator creator,
                                       std::chrono::steady_clock::duration tick) {
  return std::make_shared<AsyncLogger>(std::move(creator), tick);
}

WriterCreator CreateStdoutLogWriter() {
  return [] { return std::unique_ptr<Writer>(std::make_unique<ConsoleWriter>()); };
}

Result<WriterCreator> CreateFileLogWriter(const std::string& path) {
  Result<int> fd = OpenForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return WriterCreator([path]() -> std::unique_ptr<Writer> {
    Result<int> fd = OpenForAppend(path);
    if (!fd) return nullptr;
    return std::make_unique<FileWriter>(path, *fd);
  });
}

std::string FormatLogLine(const std::tm& local, std::string_view text) {
  char prefix[96];  // room for six full ints: never truncated
  int n =
      std::snprintf(prefix, sizeof(prefix), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, n > 0 ? static_cast<size_t>(n) : 0);
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Register() { RegisterHandler(NewLogger(CreateStdoutLogWriter())); }

}  // namespace norrix::log
