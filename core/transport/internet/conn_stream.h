#pragma once
// A transport connection as an Asio byte stream (AsyncReadStream and AsyncWriteStream), for the
// libraries that run a protocol over a stream of their own: TLS (asio::ssl) and WebSocket
// (Beast). Each read or write of the library becomes one Read or Write of the connection, run on
// the given executor.

#include <memory>
#include <utility>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

// The raw connection's own error behind a failed operation is kept so that it, not a stand-in
// code, reaches the caller.
class ConnStream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = ConnStream;

  ConnStream(std::shared_ptr<Connection> conn, Executor ex)
      : state_(std::make_shared<State>(std::move(conn))), ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer b = First<asio::mutable_buffer>(buffers);
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [state = state_, ex = ex_, b](auto handler) mutable {
          Run(ex, std::move(handler),
              [state, b]() -> Awaitable<std::pair<boost::system::error_code, size_t>> {
                return state->Read(b);
              });
        },
        token);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    asio::const_buffer b = First<asio::const_buffer>(buffers);
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [state = state_, ex = ex_, b](auto handler) mutable {
          Run(ex, std::move(handler),
              [state, b]() -> Awaitable<std::pair<boost::system::error_code, size_t>> {
                return state->Write(b);
              });
        },
        token);
  }

  // Closes the connection under the stream (which ends its pending reads and writes).
  void CloseConnection() { state_->conn->Close(); }

  // The raw error behind the last failed read / write, taken once.
  Error TakeReadError() { return std::exchange(state_->read_err, Error()); }
  Error TakeWriteError() { return std::exchange(state_->write_err, Error()); }

 private:
  struct State {
    explicit State(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
    std::shared_ptr<Connection> conn;
    Error deferred_read_err;  // arrived together with bytes; reported by the next read
    Error read_err;
    Error write_err;

    Awaitable<std::pair<boost::system::error_code, size_t>> Read(asio::mutable_buffer b) {
      if (deferred_read_err) co_return Fail(std::exchange(deferred_read_err, Error()), true);
      std::span<uint8_t> dst(static_cast<uint8_t*>(b.data()), b.size());
      buf::IoResult r = co_await conn->Read(dst);
      if (r.n > 0) {
        deferred_read_err = r.err;
        co_return std::pair{boost::system::error_code(), r.n};
      }
      if (r.err) co_return Fail(r.err, true);
      co_return std::pair{boost::system::error_code(), size_t{0}};
    }

    Awaitable<std::pair<boost::system::error_code, size_t>> Write(asio::const_buffer b) {
      std::span<const uint8_t> src(static_cast<const uint8_t*>(b.data()), b.size());
      buf::IoResult r = co_await conn->Write(src);
      if (r.err) {
        write_err = r.err;
        co_return std::pair{boost::system::error_code(asio::error::broken_pipe), r.n};
      }
      co_return std::pair{boost::system::error_code(), r.n};
    }

    std::pair<boost::system::error_code, size_t> Fail(Error err, bool reading) {
      if (buf::IsEndOfStream(err)) return {asio::error::eof, 0};
      (reading ? read_err : write_err) = std::move(err);
      return {asio::error::connection_aborted, 0};
    }
  };

  template <typename Buffer, typename Sequence>
  static Buffer First(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Runs the operation on the loop and completes the handler on its own executor.
  template <typename Handler, typename Op>
  static void Run(const Executor& ex, Handler handler, Op op) {
    auto handler_ex = asio::get_associated_executor(handler, ex);
    asio::co_spawn(
        ex, std::move(op),
        [handler = std::move(handler), handler_ex](
            std::exception_ptr e, std::pair<boost::system::error_code, size_t> r) mutable {
          if (e) r = {asio::error::fault, 0};
          asio::dispatch(handler_ex, [handler = std::move(handler), r]() mutable {
            std::move(handler)(r.first, r.second);
          });
        });
  }

  std::shared_ptr<State> state_;
  Executor ex_;
};

}  // namespace norrix::transport::internet
