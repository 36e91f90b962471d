#pragma once
// One direction of a relay between two stream socket connections, moved inside the kernel: socket
// to pipe to socket with splice(2), so the bytes never enter the process's buffers. It keeps the
// contract of buf::CopyPump: no coroutine while it idles (one pending wait on a socket's reactor),
// the same budget per wake-up, the end of the source's stream as success, a failure of the source
// in Copy's read-side wrapper and one of the destination in its write-side wrapper.
//
// The pipe: taken when data first comes, given back when it is empty and the source has nothing
// (to a small free list of the loop's thread, so a busy connection does not make a pipe per
// burst), closed or given back at the end. An idle relay holds no pipe.

#include <cstddef>
#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

// Whether relays may splice: on unless the environment flag norrix.relay.splice (or
// NORRIX_RELAY_SPLICE) is "disable". Read once.
bool SpliceEnabled();
// Whether splicing is on for that flag's value.
bool SpliceOn(std::string_view flag_value);

// Whether both connections offer SpliceSocket (directly on a system socket).
bool CanSplice(Connection& from, Connection& to);

// Pipes in the calling thread's free list (at most kPooledPipes); tests use it to count
// descriptors, DropPooledPipes closes them.
size_t PooledPipes();
void DropPooledPipes();

class SplicePump : private buf::ReadableCallback {
 public:
  // What one wake-up of a busy direction may move before it lets the loop's other work run (the
  // copy pump's budget: one splice from the source counts as one read).
  static constexpr size_t kReadsPerTurn = 16;
  static constexpr size_t kBytesPerTurn = 512 * 1024;
  // Empty pipes a thread keeps for the next burst.
  static constexpr size_t kPooledPipes = 16;

  // Both must offer SpliceSocket (CanSplice).
  SplicePump(std::shared_ptr<Connection> from, std::shared_ptr<Connection> to);
  virtual ~SplicePump();

  // Starts on `ex`, the connections' loop (which, as `ex` itself, must outlive the direction);
  // holds `keep` until Spliced or CannotSplice has been called.
  void Start(const Executor& ex, std::shared_ptr<void> keep);

 protected:
  // Bytes taken from the source (the activity a copy's data callback sees).
  virtual void OnMoved(size_t bytes) = 0;
  // The direction's outcome, as buf::Copy gives it. The owner may go once it returns.
  virtual void Spliced(Error outcome) = 0;
  // The sockets cannot splice (EINVAL, ENOSYS or a datagram socket) and no byte has moved: the
  // owner copies some other way, holding `keep` meanwhile.
  virtual void CannotSplice(std::shared_ptr<void> keep) = 0;

 private:
  // Moves until a socket has to wait, the budget is spent or the direction ends.
  void Run();
  void OnReadable(Error err) override;
  void Wait(bool write);
  void End(Error outcome);
  // Gives the pipe back to the free list when empty, else closes it.
  void ReleasePipe();

  std::shared_ptr<Connection> from_;
  std::shared_ptr<Connection> to_;
  SpliceSocket* in_;
  SpliceSocket* out_;
  const Executor* ex_ = nullptr;
  std::shared_ptr<void> keep_;
  int pipe_[2] = {-1, -1};  // read end, write end
  size_t in_pipe_ = 0;      // bytes in the pipe, not yet on the destination
  bool moved_ = false;      // a byte has left the source
  bool waiting_write_ = false;
};

}  // namespace norrix::transport::internet
