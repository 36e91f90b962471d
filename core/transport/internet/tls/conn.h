#pragma once
// The TLS connection: TLS (through asio::ssl on OpenSSL) over any transport connection. The
// handshake runs on the first read or write, or when Handshake or HandshakeAddress is called.

#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/common/asio.h"
#include "core/common/buf/async_mutex.h"
#include "core/common/net/address.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/tls/config.h"

namespace norrix::transport::internet::tls {

// Offered by server-side connections that learn a destination from the handshake.
class HandshakeAddressConn {
 public:
  virtual ~HandshakeAddressConn() = default;
  // Completes the handshake; the server name the client sent as an address (an IP literal gives
  // an IP address, anything else a domain), or no address when it sent none or the handshake
  // failed.
  virtual Awaitable<net::Address> HandshakeAddress() = 0;
};

namespace internal {
class ConnStream;
}

class TlsConn final : public Connection,
                      public HandshakeAddressConn,
                      public std::enable_shared_from_this<TlsConn> {
 public:
  enum class Role { kClient, kServer };
  // Use Client or Server. `setup_error` fails every handshake (a connection that could not be
  // set up).
  TlsConn(std::shared_ptr<Connection> inner, TlsConfigPtr config, Role role, SSL* ssl,
          Error setup_error);
  ~TlsConn() override;

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  // One read, then whatever the TLS layer has already decrypted of the record, in one list. (The
  // TLS layer keeps record buffers of its own, so the first buffer is taken before the wait.)
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Merges the buffers into few TLS records: the bytes are poured into a buffer of the largest
  // record size (16 KiB); each full buffer and the rest at the end leave as one write each. A
  // list of one buffer is written as it is.
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Closes the raw connection, which ends pending reads and writes.
  Error Close() override;
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // The raw connection's loop: every TLS operation runs there.
  Executor GetExecutor() const override { return loop_; }

  // Runs the handshake once; later calls return its result.
  Awaitable<Error> Handshake();
  Awaitable<net::Address> HandshakeAddress() override;

  // After the handshake: the ALPN protocol agreed on ("" for none), whether the session was
  // resumed, and the library's connection.
  std::string NegotiatedProtocol() const;
  bool SessionReused() const;
  SSL* native_handle();

 private:
  using Stream = asio::ssl::stream<internal::ConnStream>;

  Awaitable<Error> DoHandshake();
  // The error of a failed TLS operation: the raw connection's own error when it caused it.
  Error TranslateError(const boost::system::error_code& ec, bool reading);
  Awaitable<buf::IoResult> ReadOnLoop(std::span<uint8_t> dst);
  Awaitable<buf::IoResult> WriteOnLoop(std::span<const uint8_t> src);
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBufferOnLoop();
  Awaitable<Error> WriteMultiBufferOnLoop(buf::MultiBuffer mb);

  std::shared_ptr<Connection> inner_;
  TlsConfigPtr config_;
  Role role_;
  Executor loop_;
  HandshakeState state_;
  std::unique_ptr<Stream> stream_;
  buf::AsyncMutex handshake_mu_;
  std::optional<Error> handshake_result_;
  Error setup_error_;
  std::atomic<bool> closed_{false};
};

// A client connection over the raw connection. A client that verifies its peer needs a server
// name to check the certificate against: without one its handshake fails.
std::shared_ptr<TlsConn> Client(std::shared_ptr<Connection> conn, TlsConfigPtr config);
// A server connection over the raw connection.
std::shared_ptr<TlsConn> Server(std::shared_ptr<Connection> conn, TlsConfigPtr config);

}  // namespace norrix::transport::internet::tls
