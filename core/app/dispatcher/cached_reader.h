#pragma once
// The reader the outbound side of a sniffed session uses: it keeps what sniffing has read and
// hands it out first, so no byte of the session is lost or copied again.

#include <chrono>
#include <memory>
#include <mutex>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::dispatcher {

class CachedReader final : public buf::TimeoutReader, public transport::pipe::ErrorCloser {
 public:
  // How long one sniffing read waits for data.
  static constexpr std::chrono::milliseconds kCacheWait{100};

  explicit CachedReader(std::shared_ptr<transport::pipe::Reader> reader)
      : reader_(std::move(reader)) {}

  // Reads the pipe once, waiting at most kCacheWait, and keeps what came (a failed or timed-out
  // read keeps nothing: the pipe reports its end again to the next read). Then fills `probe`
  // (emptied first) with a copy of the first bytes kept, as many as fit; the cache is unchanged.
  Awaitable<void> Cache(buf::Buffer& probe);

  // Everything kept, when anything is; otherwise a read of the pipe.
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      std::chrono::nanoseconds timeout) override;
  // Releases what is kept and interrupts the pipe.
  void CloseError() override;

 private:
  // The whole cache, or nothing when it is empty.
  std::optional<buf::MultiBuffer> TakeCache();

  std::shared_ptr<transport::pipe::Reader> reader_;
  // Guards cache_ only; never held across a wait.
  std::mutex mu_;
  buf::MultiBuffer cache_;
};

}  // namespace norrix::app::dispatcher
