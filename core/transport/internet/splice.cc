#include "core/transport/internet/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/common/buf/copy.h"
#include "core/common/buf/io.h"
#include "core/common/platform/platform.h"

namespace norrix::transport::internet {
namespace {

using Pipe = std::array<int, 2>;

// A thread's empty pipes, closed when the thread ends. Each loop is one thread, so the list
// needs no lock.
struct PipePool {
  std::vector<Pipe> free;
  ~PipePool() { Drop(); }
  void Drop() {
    for (const Pipe& p : free) {
      ::close(p[0]);
      ::close(p[1]);
    }
    free.clear();
  }
};
thread_local PipePool pool;

Error ErrnoError(int e) {
  return buf::FromIoError(boost::system::error_code(e, boost::system::system_category()));
}

// A pipe holds 64 KiB by default. One of 1 MiB moves a bulk stream in fewer, larger steps:
// measured on loopback (bench/relay_bench.cc), a relayed stream then took about half the CPU per
// GB of 64 KiB pipes' and went 25-40% faster. Its slots only refer to the sockets' pages while
// data passes; an empty pipe holds none.
constexpr int kPipeSize = 1 << 20;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

bool SpliceOn(std::string_view flag_value) { return flag_value != "disable"; }

bool SpliceEnabled() {
  static const bool enabled =
      SpliceOn(platform::NewEnvFlag("norrix.relay.splice").GetValue([] { return std::string(); }));
  return enabled;
}

bool CanSplice(Connection& from, Connection& to) {
  return dynamic_cast<SpliceSocket*>(&from) != nullptr &&
         dynamic_cast<SpliceSocket*>(&to) != nullptr;
}

size_t PooledPipes() { return pool.free.size(); }
void DropPooledPipes() { pool.Drop(); }

SplicePump::SplicePump(std::shared_ptr<Connection> from, std::shared_ptr<Connection> to)
    : from_(std::move(from)),
      to_(std::move(to)),
      in_(dynamic_cast<SpliceSocket*>(from_.get())),
      out_(dynamic_cast<SpliceSocket*>(to_.get())) {}

SplicePump::~SplicePump() {
  // Only a direction that never ended (its loop went away) still has one; this may be another
  // thread than the loop's, so it is closed rather than listed.
  if (pipe_[0] >= 0) {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
}

void SplicePump::Start(const Executor& ex, std::shared_ptr<void> keep) {
  ex_ = &ex;
  keep_ = std::move(keep);
  asio::dispatch(*ex_, [this] {
    // A socket that cannot splice at all (a datagram socket) is known before any wait.
    Result<int> from = in_->SpliceFd();
    Result<int> to = out_->SpliceFd();
    if ((!from && from.error() != ClosedError()) || (!to && to.error() != ClosedError())) {
      CannotSplice(std::move(keep_));
      return;
    }
    // No pipe yet: the first wait (a peek, tried at once) says whether data is there.
    Wait(false);
  });
}

void SplicePump::Run() {
  size_t reads = 0;
  size_t moved = 0;
  for (;;) {
    if (in_pipe_ > 0) {
      // What the pipe holds goes out before the source is read again, so an end or a failure of
      // the source never leaves bytes behind in it.
      Result<int> to = out_->SpliceFd();
      if (!to) {
        End(buf::CopyFailure(true, to.error()));
        return;
      }
      ssize_t n = ::splice(pipe_[0], nullptr, *to, nullptr, in_pipe_, kFlags);
      if (n > 0) {
        in_pipe_ -= static_cast<size_t>(n);
        continue;
      }
      const int e = n < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        Wait(true);
        return;
      }
      End(buf::CopyFailure(true, ErrnoError(e)));
      return;
    }
    if (reads == kReadsPerTurn || moved >= kBytesPerTurn) {
      asio::post(*ex_, [this] { Run(); });
      return;
    }
    Result<int> from = in_->SpliceFd();
    if (!from) {
      End(buf::CopyFailure(false, from.error()));
      return;
    }
    if (pipe_[0] < 0) {
      if (!pool.free.empty()) {
        const Pipe p = pool.free.back();
        pool.free.pop_back();
        pipe_[0] = p[0];
        pipe_[1] = p[1];
      } else if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        End(buf::CopyFailure(false, ErrnoError(errno)));
        return;
      } else {
        // Refused past the system's limits (fs.pipe-max-size, a user's pipe pages): the default
        // pipe still works, in smaller steps.
        (void)::fcntl(pipe_[0], F_SETPIPE_SZ, kPipeSize);
      }
    }
    // Never more than what is left of the turn's budget, as a copy's read.
    ssize_t n = ::splice(*from, nullptr, pipe_[1], nullptr, kBytesPerTurn - moved, kFlags);
    ++reads;
    if (n > 0) {
      in_pipe_ = static_cast<size_t>(n);
      moved += in_pipe_;
      moved_ = true;
      OnMoved(in_pipe_);
      continue;
    }
    if (n == 0) {
      End(Error());  // the end of the source's stream, the pipe empty
      return;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // The pipe is empty (it is read only then): the source has nothing. An idle direction
      // keeps no pipe.
      ReleasePipe();
      Wait(false);
      return;
    }
    if ((e == EINVAL || e == ENOSYS) && !moved_) {
      ReleasePipe();
      CannotSplice(std::move(keep_));
      return;
    }
    End(buf::CopyFailure(false, ErrnoError(e)));
    return;
  }
}

void SplicePump::Wait(bool write) {
  waiting_write_ = write;
  (write ? out_ : in_)->AsyncWaitSocket(write, *ex_, *this);
}

void SplicePump::OnReadable(Error err) {
  if (err) {
    End(buf::CopyFailure(waiting_write_, err));
    return;
  }
  Run();
}

void SplicePump::End(Error outcome) {
  ReleasePipe();
  // The owner may go once Spliced returns.
  std::shared_ptr<void> keep = std::move(keep_);
  Spliced(std::move(outcome));
}

void SplicePump::ReleasePipe() {
  if (pipe_[0] < 0) return;
  if (in_pipe_ == 0 && pool.free.size() < kPooledPipes) {
    pool.free.push_back({pipe_[0], pipe_[1]});
  } else {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  pipe_[0] = pipe_[1] = -1;
  in_pipe_ = 0;
}

}  // namespace norrix::transport::internet
