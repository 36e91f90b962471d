#include "core/common/buf/copy.h"

#include <exception>
#include <optional>
#include <utility>

namespace norrix::buf {
namespace {

// Tags of the two wrappers (their addresses are what counts).
constexpr char kReadSide = 'r';
constexpr char kWriteSide = 'w';

}  // namespace

void AddOnData(CopyHandler& h, std::function<void(const MultiBuffer&)> cb) {
  if (!h.on_data) {
    h.on_data = std::move(cb);
    return;
  }
  h.on_data = [first = std::move(h.on_data), then = std::move(cb)](const MultiBuffer& mb) {
    first(mb);
    then(mb);
  };
}

CopyOption CountSize(SizeCounter* counter) {
  return [counter](CopyHandler& h) {
    AddOnData(h, [counter](const MultiBuffer& mb) { counter->size += mb.Len(); });
  };
}

namespace {

// The end of the stream, met on either side, is success: checked before wrapping, so a copy that
// ends normally makes no error at all.
Error Ended(const void* side, const Error& err) {
  return IsEndOfStream(err) ? Error() : Error::Wrap(side, err);
}

// One try of a polled read into `read`; false when it would have to wait. A plain function, so
// that the copy's frame holds none of it.
bool TryRead(PollReader& poll, Result<MultiBuffer>& read) {
  std::optional<Result<MultiBuffer>> now = poll.TryReadMultiBuffer();
  if (!now) return false;
  read = std::move(*now);
  return true;
}

// What the loop calls: options gathered in a handler, or a direction's hooks.
struct OptionHooks {
  CopyHandler handler;
  void OnData(const MultiBuffer& mb) {
    if (handler.on_data) handler.on_data(mb);
  }
  Error OnEnd(Error outcome) { return outcome; }
};
struct DirectionHooks {
  CopyHooks* hooks;
  void OnData(const MultiBuffer& mb) { hooks->OnData(mb); }
  Error OnEnd(Error outcome) { return hooks->OnEnd(std::move(outcome)); }
};

// The loop itself. A relayed session keeps four of these waiting for as long as it lives, so the
// frame holds only the hooks and what one round needs.
template <typename Hooks>
Awaitable<Error> CopyLoop(Reader& reader, Writer& writer, Hooks hooks) {
  PollReader* const poll = reader.Poller();
  Result<MultiBuffer> read;
  Error err;  // each wait's error, then the outcome
  for (;;) {
    if (poll == nullptr) {
      read = co_await reader.ReadMultiBuffer();
    } else if (!TryRead(*poll, read)) {
      // Idle: the wait itself is the only thing below this frame.
      err = co_await poll->WaitReadable();
      if (!err) continue;
      read = std::unexpected(std::move(err));
    }
    if (!read) {
      err = Ended(&kReadSide, read.error());
      break;
    }
    if (read->IsEmpty()) {
      ReleaseMulti(*read);
      continue;
    }
    hooks.OnData(*read);
    err = co_await writer.WriteMultiBuffer(std::move(*read));
    if (err) {
      err = Ended(&kWriteSide, err);
      break;
    }
  }
  co_return hooks.OnEnd(std::move(err));
}

}  // namespace

Awaitable<Error> Copy(Reader& reader, Writer& writer, std::vector<CopyOption> options) {
  OptionHooks hooks;
  for (const CopyOption& opt : options) opt(hooks.handler);
  return CopyLoop(reader, writer, std::move(hooks));
}

Awaitable<Error> Copy(Reader& reader, Writer& writer, CopyHooks& hooks) {
  return CopyLoop(reader, writer, DirectionHooks{&hooks});
}

void CopyPump::Start(Reader& reader, Writer& writer, const Executor& ex,
                     std::shared_ptr<void> keep) {
  reader_ = &reader;
  writer_ = &writer;
  poll_ = reader.Poller();
  ex_ = &ex;
  keep_ = std::move(keep);
  if (poll_ == nullptr) {
    // Finished gets Copy's result, which OnEnd has already made.
    asio::co_spawn(*ex_, Copy(reader, writer, static_cast<CopyHooks&>(*this)),
                   [this](const std::exception_ptr& e, Error outcome) {
                     if (e) outcome = OnEnd(Error::Foreign("unknown exception"));
                     std::shared_ptr<void> keep = std::move(keep_);
                     Finished(std::move(outcome));
                   });
    return;
  }
  asio::dispatch(*ex_, [this] { Run(); });
}

void CopyPump::Run() {
  // A loop serves many sessions: a source that always has data gets a budget per wake-up, then
  // its next turn comes behind the loop's other work.
  size_t reads = 0;
  size_t moved = 0;
  for (;;) {
    if (reads == kReadsPerTurn || moved >= kBytesPerTurn) {
      asio::post(*ex_, [this] { Run(); });
      return;
    }
    std::optional<Result<MultiBuffer>> read = poll_->TryReadMultiBuffer();
    if (!read) {
      // Idle: the reader's wait is all that is pending.
      poll_->AsyncWaitReadable(*ex_, *this);
      return;
    }
    if (!*read) {
      End(Ended(&kReadSide, read->error()));
      return;
    }
    MultiBuffer& mb = **read;
    ++reads;
    if (mb.IsEmpty()) {
      ReleaseMulti(mb);
      continue;
    }
    moved += static_cast<size_t>(mb.Len());
    OnData(mb);
    if (std::optional<Error> wrote = writer_->TryWriteMultiBuffer(mb)) {
      if (*wrote) {
        End(Ended(&kWriteSide, *wrote));
        return;
      }
      continue;
    }
    asio::co_spawn(*ex_, writer_->WriteMultiBuffer(std::move(mb)),
                   [this](const std::exception_ptr& e, Error err) {
                     Written(e ? Error::Foreign("unknown exception") : std::move(err));
                   });
    return;
  }
}

void CopyPump::OnReadable(Error err) {
  if (err) {
    End(Ended(&kReadSide, err));
    return;
  }
  Run();
}

void CopyPump::Written(Error err) {
  if (err) {
    End(Ended(&kWriteSide, err));
    return;
  }
  Run();
}

void CopyPump::End(Error outcome) {
  Error result = OnEnd(std::move(outcome));
  // The owner may go once Finished returns.
  std::shared_ptr<void> keep = std::move(keep_);
  Finished(std::move(result));
}

bool IsWriteError(const Error& err) { return err.WrapperKind() == &kWriteSide; }

Error CopyFailure(bool write_side, const Error& err) {
  return Ended(write_side ? &kWriteSide : &kReadSide, err);
}

Awaitable<Error> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds timeout) {
  auto* timed = dynamic_cast<TimeoutReader*>(&reader);
  if (timed == nullptr) co_return NotTimeoutReaderError();
  Result<MultiBuffer> read = co_await timed->ReadMultiBufferTimeout(timeout);
  if (!read) co_return read.error();
  Error err = co_await writer.WriteMultiBuffer(std::move(*read));
  co_return err;
}

}  // namespace norrix::buf
