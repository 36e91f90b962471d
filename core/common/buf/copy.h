#pragma once
// Copy: the loop that every proxy runs in each direction of a session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"

namespace norrix::buf {

// A byte count shared with a copy.
struct SizeCounter {
  int64_t size = 0;
};

// What a copy does besides copying: a callback that sees each non-empty MultiBuffer after it is
// read and before it is written (so it also counts data whose write then fails).
struct CopyHandler {
  // One callback, the options' callbacks chained in order (no list to allocate for the usual one).
  std::function<void(const MultiBuffer&)> on_data;
};
// Adds `cb` behind the data callbacks already in `h`.
void AddOnData(CopyHandler& h, std::function<void(const MultiBuffer&)> cb);
using CopyOption = std::function<void(CopyHandler&)>;

// Calls updater.Update() once for every non-empty MultiBuffer read. The updater must outlive the
// copy (or pass a shared_ptr).
template <typename Updater>
CopyOption UpdateActivity(Updater& updater) {
  return [&updater](CopyHandler& h) {
    AddOnData(h, [&updater](const MultiBuffer&) { updater.Update(); });
  };
}
template <typename Updater>
CopyOption UpdateActivity(std::shared_ptr<Updater> updater) {
  return [updater](CopyHandler& h) {
    AddOnData(h, [updater](const MultiBuffer&) { updater->Update(); });
  };
}
// Adds the length of every MultiBuffer read to counter->size.
CopyOption CountSize(SizeCounter* counter);

// Reads from `reader` and writes to `writer` until one of them fails. The end of the stream, met
// on either side, is success (none). Any other failure comes back wrapped: a read failure in the
// read-side wrapper, a write failure in the write-side wrapper; both print as the inner error and
// Cause looks through them. Options apply in the order given.
Awaitable<Error> Copy(Reader& reader, Writer& writer, std::vector<CopyOption> options = {});

// What one direction of a relay does besides copying, as one object: OnData sees each non-empty
// MultiBuffer as the options' callbacks do, and OnEnd gets the copy's outcome (none, or the
// wrapped error) once the copy has ended, in the copy's own frame; the copy returns what OnEnd
// gives. What a direction does after its copy (a half-close, a new timeout, wrapping the error)
// then needs no coroutine of its own, and an idle direction keeps only the copy's frame.
class CopyHooks {
 public:
  virtual ~CopyHooks() = default;
  virtual void OnData(const MultiBuffer& mb) = 0;
  virtual Error OnEnd(Error outcome) = 0;
};

// Copy, with hooks (which must outlive the copy) in place of options.
Awaitable<Error> Copy(Reader& reader, Writer& writer, CopyHooks& hooks);

// Copy with hooks as an object rather than a coroutine, so that a copy whose reader has nothing
// to give keeps no coroutine frame: it tries the reader, writes what came (at once when the writer
// takes it whole, else in a coroutine for that one write), and when the reader has nothing asks
// it to call back once it has (PollReader::AsyncWaitReadable). A reader that cannot be polled is
// copied by Copy in a coroutine for the whole copy. Results are those of Copy.
class CopyPump : public CopyHooks, private ReadableCallback {
 public:
  // What one wake-up of a busy copy may move before it lets the loop's other work run.
  static constexpr size_t kReadsPerTurn = 16;
  static constexpr size_t kBytesPerTurn = 512 * 1024;

  // Starts copying on `ex` (its event loop: every step of the copy runs there).
  // The reader, the writer and `ex` must outlive the copy; `keep` (as a rule the pump's owner,
  // which holds them) is held until it has ended. Then Finished gets what OnEnd gave, on `ex`.
  void Start(Reader& reader, Writer& writer, const Executor& ex, std::shared_ptr<void> keep);

 protected:
  virtual void Finished(Error outcome) = 0;

 private:
  // Copies until the reader or the writer has to wait, or the copy ends.
  void Run();
  void OnReadable(Error err) override;
  // The pending write ended.
  void Written(Error err);
  void End(Error outcome);

  Reader* reader_ = nullptr;
  Writer* writer_ = nullptr;
  PollReader* poll_ = nullptr;
  const Executor* ex_ = nullptr;
  std::shared_ptr<void> keep_;
};

// Whether the error is the write-side wrapper itself, as Copy returns it (an error that wraps it
// further does not count): the peer stopped taking data, as opposed to the source failing.
bool IsWriteError(const Error& err);
// The outcome Copy gives when its reader (`write_side` false) or its writer failed with `err`: the
// end of the stream is success (none), anything else comes back in that side's wrapper. For a copy
// made another way (splice) that must end as Copy does.
Error CopyFailure(bool write_side, const Error& err);

// One timed read and one write of what it read. A reader that is no TimeoutReader gives
// NotTimeoutReaderError() without reading; a read error (ReadTimeoutError() included) and the
// write error are returned as they are.
Awaitable<Error> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds timeout);

}  // namespace norrix::buf
