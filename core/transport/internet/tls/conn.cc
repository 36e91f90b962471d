/*
 * Runs TLS over an existing Connection, for either role, with the library connection held in an
 * asio stream. Client and Server always return a TlsConn; a failed set-up is kept inside it and
 * comes out of the handshake. Reads and writes first await Handshake, so the first of them drives
 * it and later ones reuse its stored result. The public read and write calls move to the
 * connection's own executor, loop_, before they touch the stream. HandshakeState is the link to
 * the library's callbacks: it carries the session key on clients and the requested name and issued
 * certificate on servers.
 */
#include "core/transport/internet/tls/conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "core/common/buf/buffer.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/bytespool/pool.h"

namespace norrix::transport::internet::tls {

namespace {

// The most plaintext one TLS record carries.
constexpr int32_t kMaxRecord = 16384;

// Certificates are issued here, never on an event loop: the RSA key takes a while.
asio::thread_pool& IssuePool() {
  // Allocated once and not destroyed, so no destructor joins the threads at process exit. Two
  // threads mean at most two certificates are issued at a time; further requests queue.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// The client context shared by every TLS client: the root pool (or the library's default roots)
// and the hand-over of new sessions to the process-wide session cache. Everything that differs
// between configurations is set on each connection.
int StoreNewSession(SSL* ssl, SSL_SESSION* session) {
  // The slot is null once ~TlsConn has cleared it, and the key is empty when session tickets are
  // disabled; in both cases the session is not cached. With TLS 1.3 a session arrives after the
  // handshake, during a read, so the state must live as long as the connection.
  auto* st = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, HandshakeStateIndex()));
  if (st == nullptr || st->session_key.empty()) return 0;
  // A copy: the library marks its connection's own session as not resumable when that
  // connection ends without a closing alert, which must not reach the cached one.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) ClientSessionCache().Put(st->session_key, copy);
  // Zero tells the library that no reference to its session was kept, so it releases its own; the
  // cache owns only the copy.
  return 0;
}

// Built once, on the first call, from the pool that call passes; initialisation of a local static
// is thread-safe.
SSL_CTX* ClientContext(X509_STORE* pool) {
  static SSL_CTX* ctx = [pool] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    if (pool != nullptr) {
      // Takes its own reference, so the owner of the pool keeps its one.
      SSL_CTX_set1_cert_store(c, pool);
    } else {
      SSL_CTX_set_default_verify_paths(c);
    }
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The client mode is what makes the library call StoreNewSession on this side; the other flag
    // keeps sessions out of the context's internal cache, leaving ClientSessionCache as the one
    // store.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, StoreNewSession);
    return c;
  }();
  return ctx;
}

// Reports the oldest entry of the calling thread's error queue as the cause and drops the rest, so
// that stale entries are not blamed on a later call. Call it right after the failure, on the same
// thread; with an empty queue the message has no cause.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return newError(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return newError(what).Base(Error::Foreign(text));
}

bool IsIPLiteral(const std::string& name) {
  net::Address a = net::ParseAddress(name);
  return a && net::IsIP(a.Family());
}

// Applies the client side of the configuration to a new connection.
Error SetUpClient(SSL* ssl, const TlsConfig& config, HandshakeState& state,
                  const net::Destination& remote) {
  // All of this must happen before the handshake starts. An error returned here does not stop the
  // construction of the TlsConn; DoHandshake returns it.
  SSL_set_connect_state(ssl);
  const std::string& name = config.server_name;
  if (config.insecure_skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    // Verifying a chain without a name to check it against would accept any certificate that
    // chains to a trusted root.
    if (name.empty()) {
      return newError("no server name to verify the certificate against: ",
                      "set server_name or allow_insecure");
    }
    // On a client this makes a chain or name mismatch abort the handshake; DoHandshake then reads
    // the reason from the verify result.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIPLiteral(name)) {
      std::string ip = name;
      // The library's parser takes an address without brackets: "[2001:db8::1]", 13 characters,
      // becomes the 11 characters "2001:db8::1".
      if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) {
        return OpenSSLError("invalid server name");
      }
    } else {
      // A certificate for "*.example.com" still matches, but one for "w*.example.com" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, name.c_str()) != 1) return OpenSSLError("invalid server name");
    }
  }
  // An IP literal is never sent as a server name.
  if (!name.empty() && !IsIPLiteral(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return OpenSSLError("invalid server name");
  }
  const std::string alpn = config.AlpnWire();
  // Unlike the other setters here, this one returns 0 on success. The wire form puts a length byte
  // before each name, so "h2" and "http/1.1" take 3 + 9 = 12 bytes; an empty list sends no ALPN
  // extension.
  if (!alpn.empty() && SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                                           static_cast<unsigned int>(alpn.size())) != 0) {
    return OpenSSLError("failed to set ALPN protocols");
  }
  const std::string ciphers = config.CipherList();
  if (!ciphers.empty() && SSL_set_cipher_list(ssl, ciphers.c_str()) != 1) {
    return OpenSSLError("failed to set cipher suites");
  }
  // Leaving before the key is set keeps session_key empty, which also stops StoreNewSession from
  // caching anything for this connection.
  if (config.session_tickets_disabled) {
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    return Error();
  }
  state.session_key = SessionKey(config, remote);
  // Get hands over a copy that belongs to this function. SSL_set_session takes its own reference,
  // so the free below drops only ours.
  if (SSL_SESSION* s = ClientSessionCache().Get(state.session_key)) {
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
  }
  return Error();
}

}  // namespace

// The executor is taken from inner_ because the parameter has already been moved from, which needs
// inner_ to be declared before loop_. A null ssl leaves stream_ null, and setup_error then says
// why.
TlsConn::TlsConn(std::shared_ptr<Connection> inner, TlsConfigPtr config, Role role, SSL* ssl,
                 Error setup_error)
    : inner_(std::move(inner)),
      config_(std::move(config)),
      role_(role),
      loop_(inner_->GetExecutor()),
      setup_error_(std::move(setup_error)) {
  if (ssl != nullptr) {
    // The library keeps the bare address of state_, so it must be in place before the handshake
    // and stay valid until the destructor clears it.
    SSL_set_ex_data(ssl, HandshakeStateIndex(), &state_);
    if (role_ == Role::kClient && !setup_error_) {
      setup_error_ = SetUpClient(ssl, *config_, state_, inner_->RemoteAddr());
    }
    // The stream owns the library connection from here on.
    stream_ = std::make_unique<Stream>(ConnStream(inner_, loop_), ssl);
  }
}

// A callback that runs during teardown then finds null instead of a pointer into an object being
// destroyed.
TlsConn::~TlsConn() {
  if (stream_) SSL_set_ex_data(stream_->native_handle(), HandshakeStateIndex(), nullptr);
}

// Both arguments must be non-null. The context is fetched before config is moved into the
// connection.
std::shared_ptr<TlsConn> Client(std::shared_ptr<Connection> conn, TlsConfigPtr config) {
  SSL* ssl = nullptr;
  Error err;
  SSL_CTX* ctx = ClientContext(config->root_pool);
  if (ctx == nullptr) {
    err = OpenSSLError("failed to create TLS context");
  } else if ((ssl = SSL_new(ctx)) == nullptr) {
    err = OpenSSLError("failed to create TLS connection");
  }
  return std::make_shared<TlsConn>(std::move(conn), std::move(config), TlsConn::Role::kClient, ssl,
                                   err);
}

std::shared_ptr<TlsConn> Server(std::shared_ptr<Connection> conn, TlsConfigPtr config) {
  SSL* ssl = nullptr;
  Error err;
  auto ctx = config->ServerContext();
  if (!ctx) {
    err = ctx.error();
  } else if ((ssl = SSL_new(*ctx)) == nullptr) {
    err = OpenSSLError("failed to create TLS connection");
  } else {
    // The constructor configures only clients, so the server role is set here.
    SSL_set_accept_state(ssl);
  }
  return std::make_shared<TlsConn>(std::move(conn), std::move(config), TlsConn::Role::kServer, ssl,
                                   err);
}

// Checks run from the most specific cause to the least: the error ConnStream recorded for that
// direction, then end of stream, then a local Close, then the plain error code. Taking end of
// stream before closed_ means an EOF seen after a local Close still reads as a normal end.
Error TlsConn::TranslateError(const boost::system::error_code& ec, bool reading) {
  Error raw =
      reading ? stream_->next_layer().TakeReadError() : stream_->next_layer().TakeWriteError();
  if (raw) return raw;
  // A peer that closes without a closing alert ends the stream like one that sends it: many
  // peers (this one included) close that way.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return buf::EndOfStream();
  }
  if (closed_) return ClosedError();
  return buf::FromIoError(ec);
}

// The first caller runs the handshake while others wait on the mutex, then all get the same stored
// result. A failure is stored too, so it is never retried. This does not switch to loop_ by
// itself.
Awaitable<Error> TlsConn::Handshake() {
  co_await handshake_mu_.Lock();
  if (!handshake_result_) {
    Error err = co_await DoHandshake();
    handshake_result_ = err;
  }
  Error result = *handshake_result_;
  handshake_mu_.Unlock();
  co_return result;
}

Awaitable<Error> TlsConn::DoHandshake() {
  if (setup_error_) co_return setup_error_;
  if (!stream_) co_return newError("TLS connection not set up");
  const auto type =
      role_ == Role::kClient ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
  // A server may need more than one round: the callback asks for a certificate, the attempt
  // returns with an error, the certificate is issued, and the same handshake is taken up again.
  for (;;) {
    auto [ec] = co_await stream_->async_handshake(type, kUseTuple);
    if (!ec) co_return Error();
    if (role_ == Role::kServer && state_.issue_pending && !state_.error) {
      // The certificate callback paused the handshake for a certificate to be issued.
      auto config = config_;
      // The pool thread works on its own copies of the name and the configuration pointer, not on
      // state_. The coroutine resumes on its own executor, so state_ is written there.
      std::string name = state_.server_name;
      Result<KeyPairPtr> issued = co_await asio::co_spawn(
          IssuePool().get_executor(),
          [config, name]() -> Awaitable<Result<KeyPairPtr>> {
            co_return config->IssueCertificate(name);
          },
          asio::use_awaitable);
      if (issued) {
        state_.issued = *issued;
      } else {
        state_.error = issued.error();
      }
      // Also taken when issuing failed: state_.error is now set, so if the next round fails it
      // skips this branch and returns that error.
      continue;
    }
    if (state_.error) co_return state_.error;
    Error cause = TranslateError(ec, true);
    if (role_ == Role::kClient) {
      // Puts the verification reason between the general message and the translated error, as in
      // "TLS handshake failed", then "certificate verify failed: certificate has expired", then
      // the cause.
      const long verify = SSL_get_verify_result(stream_->native_handle());
      if (verify != X509_V_OK) {
        cause = newError("certificate verify failed: ", X509_verify_cert_error_string(verify))
                    .Base(cause);
      }
    }
    co_return newError("TLS handshake failed").Base(cause);
  }
}

// Gives the name the client asked for as an address, or an empty address when there is none or the
// handshake failed. The error is not lost: the next read or write gets it from the stored result.
Awaitable<net::Address> TlsConn::HandshakeAddress() {
  auto self = shared_from_this();
  Error err;
  const Executor ex = co_await asio::this_coro::executor;
  if (ex == loop_) {
    err = co_await Handshake();
  } else {
    err = co_await asio::co_spawn(
        loop_, [self]() -> Awaitable<Error> { co_return co_await self->Handshake(); },
        asio::use_awaitable);
  }
  if (err || state_.server_name.empty()) co_return net::Address();
  co_return net::ParseAddress(state_.server_name);
}

Awaitable<buf::IoResult> TlsConn::ReadOnLoop(std::span<uint8_t> dst) {
  if (Error err = co_await Handshake()) co_return buf::IoResult{0, err};
  auto [ec, n] = co_await stream_->async_read_some(asio::buffer(dst.data(), dst.size()), kUseTuple);
  // Data wins over an error that came with it, so no received bytes are dropped.
  if (n > 0) co_return buf::IoResult{n, {}};
  if (ec) co_return buf::IoResult{0, TranslateError(ec, true)};
  co_return buf::IoResult{0, {}};
}

// Completes when all of src is written or an error occurs, in which case the count may be short.
// The caller keeps src alive until then, and asio allows no overlapping write on the stream.
Awaitable<buf::IoResult> TlsConn::WriteOnLoop(std::span<const uint8_t> src) {
  if (Error err = co_await Handshake()) co_return buf::IoResult{0, err};
  auto [ec, n] =
      co_await asio::async_write(*stream_, asio::buffer(src.data(), src.size()), kUseTuple);
  if (ec) co_return buf::IoResult{n, TranslateError(ec, false)};
  co_return buf::IoResult{n, {}};
}

Awaitable<Result<buf::MultiBuffer>> TlsConn::ReadMultiBufferOnLoop() {
  if (Error err = co_await Handshake()) co_return std::unexpected(err);
  // One wait for the next record, then whatever of it the library has already decrypted, taken
  // without another asynchronous operation (no I/O is needed while bytes are pending).
  constexpr size_t kMaxBuffers = kMaxRecord / buf::kSize;
  buf::MultiBuffer mb;
  buf::Buffer first = buf::New();
  std::span<uint8_t> room = first.Extend(buf::kSize);
  auto [ec, n] =
      co_await stream_->async_read_some(asio::buffer(room.data(), room.size()), kUseTuple);
  first.Resize(0, static_cast<int32_t>(n));
  if (n == 0) {
    if (ec) co_return std::unexpected(TranslateError(ec, true));
    co_return mb;
  }
  mb.push_back(std::move(first));
  SSL* ssl = stream_->native_handle();
  // With 2048-byte buffers, for example, a 5000-byte record comes back as 2048, 2048 and 904
  // bytes. The cap keeps one result within the size of a full record.
  while (mb.size() < kMaxBuffers && SSL_pending(ssl) > 0) {
    buf::Buffer b = buf::New();
    std::span<uint8_t> more = b.Extend(buf::kSize);
    // Never more than is pending: the library then serves the current record only and needs no
    // input or output of its own.
    const int want = std::min(SSL_pending(ssl), static_cast<int>(more.size()));
    const int got = SSL_read(ssl, more.data(), want);
    if (got <= 0) {
      // Entries left in the thread's queue could be mistaken for the failure of a later call. The
      // buffers filled so far are still returned.
      ERR_clear_error();
      break;
    }
    b.Resize(0, got);
    mb.push_back(std::move(b));
  }
  co_return mb;
}

// An empty mb still drives the handshake, then writes nothing and succeeds.
Awaitable<Error> TlsConn::WriteMultiBufferOnLoop(buf::MultiBuffer mb) {
  if (Error err = co_await Handshake()) co_return err;
  // One buffer goes out as it is; several are merged into records of up to the TLS maximum.
  if (mb.size() == 1) {
    buf::IoResult r = co_await WriteOnLoop(mb[0].Bytes());
    co_return r.err;
  }
  bytespool::Slice merge = bytespool::Alloc(kMaxRecord);
  size_t used = 0;
  Error err;
  for (buf::Buffer& b : mb) {
    std::span<const uint8_t> bytes = b.Bytes();
    while (!bytes.empty() && !err) {
      // Two buffers of 10000 bytes: the first leaves used at 10000, the second adds 6384 to fill
      // and send a record of 16384, and its last 3616 bytes go out in the write after the loop.
      const size_t n = std::min(bytes.size(), static_cast<size_t>(kMaxRecord) - used);
      std::copy_n(bytes.data(), n, merge.data() + used);
      used += n;
      bytes = bytes.subspan(n);
      if (used < static_cast<size_t>(kMaxRecord)) continue;
      err = (co_await WriteOnLoop({merge.data(), used})).err;
      used = 0;
    }
    // The bytes are already in merge, so the buffer can go back before the remaining ones are
    // sent.
    b.Release();
    if (err) break;
  }
  if (!err && used > 0) err = (co_await WriteOnLoop({merge.data(), used})).err;
  // Both success and failure after the allocation reach this line; an early return above it would
  // leak the slice.
  bytespool::Free(std::move(merge));
  co_return err;
}

// Off loop_, the read is spawned there with a reference that keeps the connection alive. The
// memory behind dst stays the caller's and must outlive the call.
Awaitable<buf::IoResult> TlsConn::Read(std::span<uint8_t> dst) {
  const Executor ex = co_await asio::this_coro::executor;
  if (ex == loop_) co_return co_await ReadOnLoop(dst);
  co_return co_await asio::co_spawn(
      loop_, [self = shared_from_this(), dst] { return self->ReadOnLoop(dst); },
      asio::use_awaitable);
}

Awaitable<buf::IoResult> TlsConn::Write(std::span<const uint8_t> src) {
  const Executor ex = co_await asio::this_coro::executor;
  if (ex == loop_) co_return co_await WriteOnLoop(src);
  co_return co_await asio::co_spawn(
      loop_, [self = shared_from_this(), src] { return self->WriteOnLoop(src); },
      asio::use_awaitable);
}

Awaitable<Result<buf::MultiBuffer>> TlsConn::ReadMultiBuffer() {
  const Executor ex = co_await asio::this_coro::executor;
  if (ex == loop_) co_return co_await ReadMultiBufferOnLoop();
  co_return co_await asio::co_spawn(
      loop_, [self = shared_from_this()] { return self->ReadMultiBufferOnLoop(); },
      asio::use_awaitable);
}

Awaitable<Error> TlsConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  const Executor ex = co_await asio::this_coro::executor;
  if (ex == loop_) co_return co_await WriteMultiBufferOnLoop(std::move(mb));
  // Held by a shared pointer so that the closure stays copyable while the buffers themselves are
  // moved, not copied.
  auto shared = std::make_shared<buf::MultiBuffer>(std::move(mb));
  co_return co_await asio::co_spawn(
      loop_,
      [self = shared_from_this(), shared] {
        return self->WriteMultiBufferOnLoop(std::move(*shared));
      },
      asio::use_awaitable);
}

// Only the first call closes the inner connection; later ones succeed without effect. The flag is
// set first, so operations that fail because of the close can report ClosedError. The stream is
// not touched here, and no closing alert is sent.
Error TlsConn::Close() {
  if (closed_.exchange(true)) return Error();
  return inner_->Close();
}

std::string TlsConn::NegotiatedProtocol() const {
  if (!stream_) return "";
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(const_cast<Stream&>(*stream_).native_handle(), &p, &len);
  // The library's bytes are not null-terminated, hence the explicit length. The result is empty
  // before the handshake or when no protocol was agreed.
  return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), len);
}

bool TlsConn::SessionReused() const {
  return stream_ && SSL_session_reused(const_cast<Stream&>(*stream_).native_handle()) == 1;
}

// Ownership stays with stream_: callers must not free the handle or use it after the connection is
// gone.
SSL* TlsConn::native_handle() { return stream_ ? stream_->native_handle() : nullptr; }

}  // namespace norrix::transport::internet::tls
