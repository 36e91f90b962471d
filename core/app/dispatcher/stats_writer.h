#pragma once
// A Writer that counts the bytes passing through it into a traffic counter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/common/asio.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"
#include "core/features/stats/stats.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::dispatcher {

class SizeStatWriter final : public buf::Writer,
                             public common::Closable,
                             public transport::pipe::ErrorCloser {
 public:
  SizeStatWriter(std::shared_ptr<features::stats::Counter> counter,
                 std::shared_ptr<buf::Writer> writer)
      : counter_(std::move(counter)), writer_(std::move(writer)) {}

  // Counts the list's bytes, then hands it on (the bytes count even when the write then fails).
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The wrapped writer's immediate write, counted as WriteMultiBuffer counts: all of the list
  // before it is handed on. What the wrapped writer leaves to wait is counted already, so the
  // WriteMultiBuffer of that rest which follows does not count it again.
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  // Closes the wrapped writer when it can be closed.
  Error Close() override { return common::Close(writer_); }
  // Interrupts the wrapped writer when it can be interrupted.
  void CloseError() override { transport::pipe::CloseError(writer_); }

 private:
  std::shared_ptr<features::stats::Counter> counter_;
  std::shared_ptr<buf::Writer> writer_;
  // Bytes counted by immediate writes that still have to go through WriteMultiBuffer.
  std::atomic<int64_t> counted_ahead_{0};
};

}  // namespace norrix::app::dispatcher
