#pragma once
// The in-memory pipe that joins the two halves of a session: what one side writes, the other
// reads, as MultiBuffers whose buffers are moved, never copied.
//
// A pipe bounds how much may wait in it (the writer waits while it is full, or the overflow is
// dropped when the pipe discards), and ends in one of two ways:
//   - closed by its writer: end of stream, after the reader has taken what was queued;
//   - interrupted (CloseError) by either end: queued data is dropped and both ends fail at once
//     with ClosedPipeError().
// A pipe made with WithContext also ends every wait of its ends when that context is cancelled:
// the waiting call fails with the context's error (data already queued is still handed out).
//
// Any number of tasks, on any executor, may read from and write to one pipe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/buf/stream.h"
#include "core/common/common.h"
#include "core/common/session/context.h"

namespace norrix::transport::pipe {

// A link end that can be interrupted.
class ErrorCloser {
 public:
  virtual ~ErrorCloser() = default;
  // Ends the stream with an error on both sides; a second call does nothing.
  virtual void CloseError() = 0;
};

// Interrupts the value when it can be interrupted; otherwise (including null) does nothing.
// Proxies use it on link ends whatever their concrete kind.
template <typename T>
void CloseError(T* v) {
  if (v == nullptr) return;
  if constexpr (std::is_base_of_v<ErrorCloser, T>) {
    static_cast<ErrorCloser*>(v)->CloseError();
  } else if constexpr (std::is_polymorphic_v<T>) {
    if (auto* c = dynamic_cast<ErrorCloser*>(v)) c->CloseError();
  }
}
template <typename T>
void CloseError(const std::shared_ptr<T>& v) {
  CloseError(v.get());
}

// The settings a pipe is made with.
struct Settings {
  // Bytes that may be queued before a write has to wait; negative means no limit. The full test
  // is made before a write is added, so the queue may exceed the limit by one write; with 0 a
  // write is accepted only when nothing is queued.
  int32_t limit = -1;
  // A write that finds the pipe full is dropped (and succeeds) instead of waiting.
  bool discard_overflow = false;
  // When set, every wait ends when this context is cancelled.
  std::optional<session::Context> context;
};

using Option = std::function<void(Settings&)>;

Option WithSizeLimit(int32_t limit);
Option WithoutSizeLimit();
Option DiscardOverflow();
Option WithContext(session::Context ctx);

// The options of a session's pipe: the per-connection buffer size of the context's buffer policy
// as the limit (none when it is negative), and the context itself, so that the pipe's waits end
// when the session does.
std::vector<Option> OptionsFromContext(const session::Context& ctx);
// The settings those options make, without the options (a session's set-up takes this path).
Settings SettingsFromContext(const session::Context& ctx);

// The error both ends see once a pipe is interrupted, and a writer sees once it is closed. Shared;
// compare by identity.
Error ClosedPipeError();

namespace internal {
class Pipe;
class Waiter;
}  // namespace internal

class Writer;

class Reader final : public buf::TimeoutReader, public buf::PollReader, public ErrorCloser {
 public:
  explicit Reader(std::shared_ptr<internal::Pipe> p);
  ~Reader() override;

  // Everything queued, in one piece, waiting while the pipe is open and empty. A closed pipe is
  // drained first and then gives buf::EndOfStream(); an interrupted one gives ClosedPipeError().
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // As ReadMultiBuffer, but gives buf::ReadTimeoutError() when nothing came within the timeout.
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      std::chrono::nanoseconds timeout) override;
  void CloseError() override;

  // Polled reads: the same results as ReadMultiBuffer (a wait that ends by the context's
  // cancellation or by the awaiting coroutine's cancellation gives what such a read gives).
  buf::PollReader* Poller() override { return this; }
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override;
  void AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) override;

 private:
  friend bool Joined(const Reader& r, const Writer& w);
  std::shared_ptr<internal::Pipe> pipe_;
  // The wake-up of polled reads, made on first use.
  std::shared_ptr<internal::Waiter> poll_waiter_;
};

class Writer final : public buf::Writer, public common::Closable, public ErrorCloser {
 public:
  explicit Writer(std::shared_ptr<internal::Pipe> p) : pipe_(std::move(p)) {}

  // Queues the list; waits while the pipe is full (unless it discards overflow). An empty list
  // succeeds at once. A closed or interrupted pipe gives ClosedPipeError(). The list is released
  // on every path that does not queue it.
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Queues the list at once when nothing is queued and the pipe is open; a closed or interrupted
  // pipe gives ClosedPipeError(). Otherwise (data queued: the reader runs before more is added;
  // full; cancelled) nothing happens and WriteMultiBuffer decides.
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  // End of stream: the reader drains what is queued, then sees buf::EndOfStream(). Always none.
  Error Close() override;
  void CloseError() override;

 private:
  friend bool Joined(const Reader& r, const Writer& w);
  std::shared_ptr<internal::Pipe> pipe_;
};

// Whether the two are the ends of one pipe: what `w` writes, `r` reads, with nothing between.
bool Joined(const Reader& r, const Writer& w);

// A fresh open pipe, no limit and no discarding, with the options applied in order.
std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(
    const std::vector<Option>& options = {});
// A fresh open pipe with these settings.
std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(Settings settings);

}  // namespace norrix::transport::pipe
