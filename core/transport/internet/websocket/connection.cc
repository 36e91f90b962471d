#include <boost/beast/websocket.hpp>
#include <cstring>

#include "core/transport/internet/websocket/internal.h"

namespace norrix::transport::internet {

void teardown(boost::beast::role_type, ConnStream&, boost::system::error_code& ec) { ec = {}; }

}  // namespace norrix::transport::internet

namespace norrix::transport::internet::websocket {

namespace ws = beast::websocket;

void SetStreamOptions(Stream& s) {
  s.binary(true);
  s.auto_fragment(false);
  s.read_message_max(0);
  // A client masks its messages through this buffer: each fill is one write.
  s.write_buffer_bytes(kMessageSize);
  ws::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  s.set_option(pmd);
}

WsConnection::WsConnection(std::shared_ptr<Connection> raw, std::unique_ptr<Stream> ws,
                           net::Destination remote)
    : raw_(std::move(raw)),
      ws_(std::move(ws)),
      ex_(ws_->get_executor()),
      remote_(std::move(remote)) {}

WsConnection::~WsConnection() { raw_->Close(); }

Error WsConnection::ReadError(const boost::system::error_code& ec) {
  if (closed_.load()) return ClosedError();
  if (Error raw = ws_->next_layer().TakeReadError()) return raw;
  if (ec == ws::error::closed || ec == asio::error::eof) return buf::EndOfStream();
  return Error::Foreign(ec.message());
}

Error WsConnection::WriteError(const boost::system::error_code& ec) {
  if (closed_.load()) return ClosedError();
  if (Error raw = ws_->next_layer().TakeWriteError()) return raw;
  return Error::Foreign(ec.message());
}

Awaitable<buf::IoResult> WsConnection::ReadHere(std::span<uint8_t> dst) {
  if (closed_.load()) co_return buf::IoResult{0, ClosedError()};
  if (dst.empty()) co_return buf::IoResult{};
  // Message boundaries do not show: a message's end (or an empty message) reads on into the next.
  for (;;) {
    auto [ec, n] = co_await ws_->async_read_some(asio::buffer(dst.data(), dst.size()), kUseTuple);
    if (n > 0 || ec) co_return buf::IoResult{n, ec ? ReadError(ec) : Error()};
  }
}

Awaitable<buf::IoResult> WsConnection::Read(std::span<uint8_t> dst) {
  Executor here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await ReadHere(dst);
  co_return co_await asio::co_spawn(
      ex_, [self = shared_from_this(), dst] { return self->ReadHere(dst); }, asio::use_awaitable);
}

Awaitable<Result<buf::MultiBuffer>> WsConnection::ReadMultiBuffer() {
  // One read of up to kReadSize (the library reads a frame's payload straight into it), then cut
  // into pooled buffers.
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kReadSize]);
  buf::IoResult r = co_await Read({scratch.get(), kReadSize});
  if (r.n > 0) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(scratch.get(), r.n));
    co_return mb;  // an error comes again on the next call
  }
  if (r.err) co_return std::unexpected(r.err);
  co_return buf::MultiBuffer();
}

Awaitable<Error> WsConnection::WriteHere(std::vector<asio::const_buffer> message) {
  if (closed_.load()) co_return ClosedError();
  auto [ec, n] = co_await ws_->async_write(message, kUseTuple);
  (void)n;
  co_return ec ? WriteError(ec) : Error();
}

Awaitable<Error> WsConnection::WriteMessage(std::vector<asio::const_buffer> message) {
  Executor here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await WriteHere(std::move(message));
  co_return co_await asio::co_spawn(
      ex_,
      [self = shared_from_this(), m = std::move(message)]() mutable {
        return self->WriteHere(std::move(m));
      },
      asio::use_awaitable);
}

Awaitable<buf::IoResult> WsConnection::Write(std::span<const uint8_t> src) {
  Error err = co_await WriteMessage({asio::const_buffer(src.data(), src.size())});
  co_return buf::IoResult{err ? 0 : src.size(), err};
}

Awaitable<Error> WsConnection::WriteMultiBuffer(buf::MultiBuffer mb) {
  // The bytes are cut into messages of kMessageSize, each gathered from the buffers' slices.
  std::vector<std::vector<asio::const_buffer>> messages;
  size_t room = 0;
  for (buf::Buffer& b : mb) {
    std::span<const uint8_t> bytes = b.Bytes();
    while (!bytes.empty()) {
      if (room == 0) {
        messages.emplace_back();
        room = kMessageSize;
      }
      size_t take = std::min(room, bytes.size());
      messages.back().emplace_back(bytes.data(), take);
      bytes = bytes.subspan(take);
      room -= take;
    }
  }
  for (auto& m : messages) {
    if (Error err = co_await WriteMessage(std::move(m))) co_return err;
  }
  co_return Error();
}

Awaitable<void> WsConnection::CloseHere() {
  // The close handshake waits for the peer's answer; a peer that never answers (or a pending read
  // that holds the stream) is cut off when the timer closes the connection under it.
  auto timer = std::make_shared<asio::steady_timer>(ex_, kCloseTimeout);
  timer->async_wait([raw = raw_](const boost::system::error_code& ec) {
    if (!ec) raw->Close();
  });
  if (ws_->is_open()) co_await ws_->async_close(ws::close_code::normal, kUseTuple);
  timer->cancel();
  raw_->Close();
}

Error WsConnection::Close() {
  if (closed_.exchange(true)) return {};
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->CloseHere(); }, asio::detached);
  return {};
}

Awaitable<buf::IoResult> PrefixConn::Read(std::span<uint8_t> dst) {
  if (offset_ < prefix_.size()) {
    size_t n = std::min(dst.size(), prefix_.size() - offset_);
    std::memcpy(dst.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) std::vector<uint8_t>().swap(prefix_), offset_ = 0;
    co_return buf::IoResult{n, Error()};
  }
  co_return co_await inner_->Read(dst);
}

}  // namespace norrix::transport::internet::websocket
