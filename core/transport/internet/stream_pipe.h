#pragma once
// The user's side of a stream that a multiplexing transport (HTTP/2, QUIC) carries as two pipes:
// reading reopens the session's flow-control windows by what it took, and closing tells the
// session. Both hand their work to the session's executor.
//
// `Stream` holds `down_reader` (a pipe::Reader of what the session received) and `Owner()`, the
// session (or null once it is gone), which offers Consume(Stream&, size_t) and
// StreamClosedByApp(const std::shared_ptr<Stream>&).

#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/common.h"

namespace norrix::transport::internet {

template <typename Stream>
class StreamPipeReader final : public buf::Reader, public common::Closable {
 public:
  StreamPipeReader(std::shared_ptr<Stream> st, Executor ex)
      : st_(std::move(st)), ex_(std::move(ex)) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    Result<buf::MultiBuffer> r = co_await st_->down_reader->ReadMultiBuffer();
    if (r && !r->IsEmpty()) {
      asio::post(ex_, [st = st_, n = static_cast<size_t>(r->Len())] {
        if (auto s = st->Owner()) s->Consume(*st, n);
      });
    }
    co_return r;
  }
  // Drops what was not read.
  Error Close() override {
    st_->down_reader->CloseError();
    return {};
  }

 private:
  std::shared_ptr<Stream> st_;
  Executor ex_;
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
