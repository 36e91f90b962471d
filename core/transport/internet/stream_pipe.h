#pragma once
// The user's side of a stream that a multiplexing transport (HTTP/2, QUIC) carries as two pipes:
// reading reopens the session's flow-control windows by what it took, and closing tells the
// session. Both hand their work to the session's executor.
//
// `Stream` holds `down_reader` (a pipe::Reader of what the session received) and `Owner()`, the
// session (or null once it is gone), which offers Consume(Stream&, size_t) and
// StreamClosedByApp(const std::shared_ptr<Stream>&).

#include <memory>
#include <optional>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"

namespace norrix::transport::internet {

template <typename Stream>
class StreamPipeReader final : public buf::Reader, public common::Closable {
 public:
  // With a `consume_batch`, what is read is reported to the session once that much was taken
  // (one hand-over to the session's executor per batch instead of one per read), and always
  // before the reader waits: data held back while the reader waits could keep a window closed
  // that only this report reopens.
  StreamPipeReader(std::shared_ptr<Stream> st, Executor ex, size_t consume_batch = 0)
      : st_(std::move(st)), ex_(std::move(ex)), batch_(consume_batch) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    std::optional<Result<buf::MultiBuffer>> got;
    if (batch_ > 0) got = st_->down_reader->TryReadMultiBuffer();
    if (!got) {
      Report();
      got = co_await st_->down_reader->ReadMultiBuffer();
    }
    Result<buf::MultiBuffer> r = std::move(*got);
    if (r && !r->IsEmpty()) unreported_ += static_cast<size_t>(r->Len());
    if (!r || unreported_ >= batch_) Report();
    co_return r;
  }
  // Drops what was not read.
  Error Close() override {
    st_->down_reader->CloseError();
    return {};
  }

 private:
  void Report() {
    if (unreported_ == 0) return;
    asio::post(ex_, [st = st_, n = unreported_] {
      if (auto s = st->Owner()) s->Consume(*st, n);
    });
    unreported_ = 0;
  }

  std::shared_ptr<Stream> st_;
  Executor ex_;
  size_t batch_;
  size_t unreported_ = 0;
};

template <typename Stream>
class StreamPipeCloser final : public common::Closable {
 public:
  StreamPipeCloser(std::shared_ptr<Stream> st, Executor ex)
      : st_(std::move(st)), ex_(std::move(ex)) {}
  Error Close() override {
    asio::post(ex_, [st = st_] {
      if (auto s = st->Owner()) s->StreamClosedByApp(st);
    });
    return {};
  }

 private:
  std::shared_ptr<Stream> st_;
  Executor ex_;
};

}  // namespace norrix::transport::internet
