/*
 * Runs QUIC connections over UDP sockets with ngtcp2 and GnuTLS and presents their streams as
 * ordinary connections. Endpoint's read loop unwraps datagrams for its sink; Receive feeds packets
 * to the library, whose callbacks mostly record what happened in streams and queues. The Run
 * coroutine then works in turns: deliver input, serve timers, pull user data from the pipes, write
 * packets, and sleep until a deadline or a Kick. Stream state belongs to the executor's loop, so
 * Close and OpenStream move their work there. Fail ends streams, waiters and Run together.
 */
#include "core/transport/internet/quic/conn.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/common.h"
#include "core/common/net/connection.h"
#include "core/transport/internet/quic/quic.h"
#include "core/transport/internet/stream_pipe.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::transport::internet::quic {

namespace {

// The library's timestamps come from the same steady clock as timer_, so Run can turn an expiry
// straight into a timer deadline.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

constexpr ngtcp2_duration Ticks(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

// Datagrams one wake-up of a socket reader takes, and packets one turn of a connection writes,
// before the loop's other work gets its turn.
constexpr int kDatagramsPerTurn = 64;
constexpr int kPacketsPerTurn = 64;
// How far a stream reads ahead of what the library took from it.
constexpr uint64_t kPullAhead = 64 << 10;
// How long a dial waits for the peer to allow one more stream.
constexpr auto kStreamWait = std::chrono::seconds(16);
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

// One stream's state; everything below the pipes belongs to the connection's loop.
class QStream final : public buf::ReadableCallback, public std::enable_shared_from_this<QStream> {
 public:
  // Weak because the connection owns its streams through streams_; a strong pointer here would
  // form a cycle and keep both alive.
  std::weak_ptr<QuicConn> conn;
  std::shared_ptr<QuicConn> Owner() const { return conn.lock(); }
  int64_t id = -1;
  std::shared_ptr<pipe::Reader> up_reader;
  std::shared_ptr<pipe::Writer> up_writer;
  std::shared_ptr<pipe::Reader> down_reader;
  std::shared_ptr<pipe::Writer> down_writer;

  // Sending: the user's buffers from stream offset held_base on, kept until acknowledged; `sent`
  // is the offset the library has taken up to, at buffer `send_idx`, byte `send_off` of it.
  std::deque<buf::Buffer> held;
  // The offsets keep the order held_base <= sent <= queued: bytes below held_base are freed, those
  // from there to sent may need resending, and those from sent to queued still wait for the
  // library.
  uint64_t held_base = 0;
  uint64_t sent = 0;
  uint64_t queued = 0;
  size_t send_idx = 0;
  size_t send_off = 0;
  bool up_eof = false;
  bool fin_sent = false;
  bool write_shut = false;
  // Set when the peer's stream window is full and cleared by ExtendMaxStreamData; in between,
  // WritePackets passes the stream over.
  bool blocked = false;
  // True while the stream sits in ready_, which keeps it from being queued twice.
  bool in_ready = false;
  std::shared_ptr<QStream> waiting;  // set while a wait for up_reader is pending

  // Receiving.
  buf::MultiBuffer pending_in;
  // Received bytes for which no flow-control credit has gone back to the peer yet.
  size_t unconsumed = 0;
  bool remote_ended = false;
  bool reset = false;
  bool open = true;
  // The user has closed the stream: later input is discarded but still credited, while data
  // already written goes on being sent.
  bool app_closed = false;
  bool down_done = false;
  // True while the stream sits in touched_, waiting for Deliver.
  bool touched = false;

  // A stream without unsent bytes is still sendable when its end is known and the FIN has not gone
  // out.
  bool Sendable() const {
    return open && !write_shut && !blocked && (sent < queued || (up_eof && !fin_sent));
  }

  // The unsent bytes as vectors; true when they cover everything queued.
  bool Vecs(ngtcp2_vec* out, size_t cap, size_t& n) const {
    n = 0;
    size_t off = send_off;
    for (size_t i = send_idx; i < held.size(); ++i) {
      if (n == cap) return false;
      std::span<const uint8_t> b = held[i].Bytes();
      // The library's vector type has a non-const base, although it just reads these bytes.
      out[n].base = const_cast<uint8_t*>(b.data() + off);
      out[n].len = b.size() - off;
      ++n;
      off = 0;
    }
    return true;
  }

  // Moves the send position over n accepted bytes, crossing buffers as needed. With buffers of
  // 1000 and 500 bytes, accepting 1200 from the start leaves send_idx 1 and send_off 200. The
  // buffers stay in held, since lost packets are resent from them.
  void Advance(size_t n) {
    sent += n;
    while (n > 0 && send_idx < held.size()) {
      size_t left = static_cast<size_t>(held[send_idx].Len()) - send_off;
      if (n < left) {
        send_off += n;
        return;
      }
      n -= left;
      ++send_idx;
      send_off = 0;
    }
  }

  // Frees whole buffers. With buffers of 1000 and 500 bytes and upto 1200, the first goes and
  // held_base becomes 1000; the second stays until upto reaches 1500. The send_idx test keeps the
  // buffer the send position is still in, and lowering send_idx after the pop keeps it on the same
  // buffer.
  void Acked(uint64_t upto) {
    while (!held.empty() && send_idx > 0 &&
           held_base + static_cast<uint64_t>(held.front().Len()) <= upto) {
      held_base += static_cast<uint64_t>(held.front().Len());
      held.pop_front();
      --send_idx;
    }
  }

  void ReleaseHeld() {
    held.clear();
    send_idx = send_off = 0;
    // Raising the offsets to queued takes the dropped bytes out of the accounting, so that queued
    // - sent is zero.
    held_base = sent = queued;
  }

  void OnReadable(Error) override {
    // The stream points to itself through waiting, which keeps it alive while the pipe holds a
    // bare reference. Moving the pointer out ends that cycle and lets Pull register a new wait;
    // self keeps the stream alive until this call returns.
    std::shared_ptr<QStream> self = std::move(waiting);
    if (auto c = conn.lock()) c->Pulled(*this);
  }
};

namespace {

QuicConn* Self(void* user) { return static_cast<QuicConn*>(user); }

UdpEndpoint ToEndpoint(const ngtcp2_addr& a) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), a.addr, std::min<size_t>(a.addrlen, sizeof(sockaddr_storage)));
  ep.resize(a.addrlen);
  return ep;
}

}  // namespace

// ---- Endpoint ----

Endpoint::Endpoint(asio::ip::udp::socket socket, std::unique_ptr<PacketCodec> codec)
    : socket_(std::move(socket)), codec_(std::move(codec)), ex_(socket_.get_executor()) {
  boost::system::error_code ec;
  // ReadLoop and Send rely on would_block to know when to wait; on a blocking socket their calls
  // would hold up the whole loop.
  socket_.non_blocking(true, ec);
  // Room for bursts: a datagram the kernel drops for want of buffer reads to QUIC as a loss and
  // halves the sending rate. The system's limit caps what is granted.
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  local_ = socket_.local_endpoint(ec);
}

void Endpoint::Start(Sink sink) {
  sink_ = std::move(sink);
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->ReadLoop(); }, asio::detached);
}

void Endpoint::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  // Closing ends a pending wait in ReadLoop or Send with an error, which is how those coroutines
  // come to finish.
  socket_.close(ec);
}

Awaitable<void> Endpoint::ReadLoop() {
  // Held in the coroutine frame, so the endpoint outlives its other owners until the loop ends.
  std::shared_ptr<Endpoint> self = shared_from_this();
  std::array<uint8_t, kDatagramBuffer> buffer;
  while (!closed_) {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, kUseTuple);
    if (closed_ || ec) break;
    for (int i = 0; i < kDatagramsPerTurn && !closed_; ++i) {
      UdpEndpoint from;
      boost::system::error_code rec;
      size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) continue;  // an error report of an earlier datagram: the socket is still fine
      // A dual-stack socket names IPv4 peers in their mapped form: the connection knows them as
      // IPv4 addresses.
      if (from.address().is_v6() && from.address().to_v6().is_v4_mapped()) {
        from = UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()),
                           from.port());
      }
      auto packets = codec_->Open(std::span<uint8_t>(buffer.data(), n));
      if (!packets) {
        ++GetStats().dropped_datagrams;
        continue;
      }
      sink_(*packets, from);
    }
  }
  // Drops whatever the sink captured. Close leaves this to the loop, since clearing the function
  // during a call to it would destroy it while it runs.
  sink_ = nullptr;
}

Awaitable<bool> Endpoint::Send(std::span<uint8_t> buffer, size_t len, const UdpEndpoint& to) {
  // Sealing happens once, before the loop, so a retry after a full socket buffer sends the same
  // bytes. A failed seal returns true, like a datagram lost on the way; false is kept for a closed
  // socket or a failed wait and makes WritePackets end the connection.
  auto n = codec_->Seal(buffer, len);
  if (!n) {
    ++GetStats().dropped_datagrams;
    co_return true;
  }
  while (!closed_) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(buffer.data(), *n), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, kUseTuple);
      if (wec) co_return false;
      continue;
    }
    // Any other failure loses this datagram as the network could have; the library resends.
    co_return true;
  }
  co_return false;
}

// ---- QuicConn ----

QuicConn::QuicConn(std::shared_ptr<Endpoint> ep, const UdpEndpoint& remote, Role role)
    : ep_(std::move(ep)),
      remote_(remote),
      role_(role),
      ex_(ep_->executor()),
      local_(ep_->local()),
      timer_(ex_) {
  // The TLS side finds the ngtcp2 connection through this reference, which holds the address of
  // this object; the object must therefore stay where it was built.
  hs_.ref.get_conn = GetConn;
  hs_.ref.user_data = this;
}

QuicConn::~QuicConn() {
  // Either handle may be null here, because Init can stop before it has made both.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

Result<std::shared_ptr<QuicConn>> QuicConn::Client(std::shared_ptr<Endpoint> ep,
                                                   const UdpEndpoint& remote,
                                                   tls::TlsConfigPtr config) {
  auto c = std::shared_ptr<QuicConn>(new QuicConn(std::move(ep), remote, Role::kClient));
  c->hs_.config = std::move(config);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  // The client makes up both ids. The destination id serves until the server has chosen one of its
  // own.
  Rand(dcid.data, kCidLen, nullptr);
  Rand(scid.data, kCidLen, nullptr);
  if (Error err = c->Init(dcid, scid, nullptr)) return std::unexpected(err);
  c->Start();
  return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::Server(std::shared_ptr<Endpoint> ep,
                                                   const UdpEndpoint& remote,
                                                   const ngtcp2_pkt_hd& hd,
                                                   std::shared_ptr<const ServerCredentials> cred,
                                                   std::weak_ptr<ConnOwner> owner,
                                                   ConnHandler on_stream) {
  auto c = std::shared_ptr<QuicConn>(new QuicConn(std::move(ep), remote, Role::kServer));
  c->cred_ = std::move(cred);
  c->owner_ = std::move(owner);
  c->on_stream_ = std::move(on_stream);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Rand(scid.data, kCidLen, nullptr);
  if (Error err = c->Init(hd.scid, scid, &hd)) return std::unexpected(err);
  if (auto o = c->owner_.lock()) {
    // The client addresses its first packets to the id it invented and switches to scid once it
    // has seen the server's reply, so the connection must be found under both. Registering after
    // Init keeps a failed connection out of the table.
    o->AddCid(scid, c);
    o->AddCid(hd.dcid, c);
  }
  c->Start();
  return c;
}

// The result points into local_ and remote_, so it must not be used after either of them has gone.
ngtcp2_path QuicConn::Path() {
  ngtcp2_path p{};
  p.local.addr = local_.data();
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = remote_.data();
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  return p;
}

Error QuicConn::Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd) {
  const bool server = role_ == Role::kServer;
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.stream_open = StreamOpen;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = ExtendMaxLocalStreamsBidi;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = GetNewConnectionId;
  cb.remove_connection_id = RemoveConnectionId;
  cb.handshake_completed = HandshakeCompleted;
  cb.recv_stream_data = RecvStreamData;
  cb.acked_stream_data_offset = AckedStreamData;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  cb.extend_max_stream_data = ExtendMaxStreamData;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.no_pmtud = 1;
  settings.handshake_timeout = Ticks(kHandshakeTimeout);
  // The windows start at the sizes above and grow while a reader keeps up (to at most these).
  settings.max_stream_window = kMaxStreamWindow;
  settings.max_window = kMaxConnectionWindow;
  uint32_t versions[] = {kInnerVersion};
  settings.preferred_versions = versions;
  settings.preferred_versionslen = 1;
  settings.other_versions = versions;
  settings.other_versionslen = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  // Zero on the client means that a server cannot open streams towards it; StreamOpen is
  // accordingly installed just for the server role.
  params.initial_max_streams_bidi = server ? kServerStreams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = Ticks(kIdleTimeout);
  params.active_connection_id_limit = 4;

  ngtcp2_path path = Path();
  int rv;
  if (server) {
    // The client compares this with the id it first used, and the handshake fails if they differ.
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    if (auto o = owner_.lock()) o->ResetToken(params.stateless_reset_token, scid);
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &cb, &settings, &params,
                                nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, kInnerVersion, &cb, &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) {
    // Nothing was created, so the destructor must find null. A failure further down leaves conn_
    // set, and the destructor frees it.
    conn_ = nullptr;
    return LibraryError(rv);
  }
  auto session = server ? NewServerSession(hs_, *cred_) : NewClientSession(hs_);
  if (!session) return session.error();
  tls_ = *session;
  // The crypto callbacks work on this session, so it has to be attached before the first packet is
  // read or written.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, Ticks(kKeepAlive));
  return {};
}

void QuicConn::Start() {
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->Run(); }, asio::detached);
}

Error QuicConn::LibraryError(int rv) {
  // A failed certificate check reaches the library as a general crypto error; the stored error
  // says what was wrong.
  if (rv == NGTCP2_ERR_CRYPTO && hs_.verify_error) return hs_.verify_error;
  return newError("QUIC error: ", ngtcp2_strerror(rv));
}

// Cancelling reaches a sleep that has already begun, and the flag covers the time when Run is busy
// or suspended elsewhere. Both are needed, or a wake-up could be lost.
void QuicConn::Kick() {
  kicked_ = true;
  timer_.cancel();
}

void QuicConn::Close() {
  // Lowered before the posted part runs, so that new stream requests are already refused in the
  // meantime.
  usable_ = false;
  asio::post(ex_, [self = shared_from_this()] {
    if (self->dead_) return;
    // Must come before Fail, which sets dead_ and would turn SendClose into a no-op.
    self->SendClose();
    self->Fail(ClosedError());
  });
}

void QuicConn::SendClose() {
  if (conn_ == nullptr || dead_) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The close gets a buffer of its own, because WritePackets may be suspended in Send with tx_
  // still in use.
  auto out = std::make_shared<std::array<uint8_t, kDatagramBuffer>>();
  const size_t prefix = ep_->codec().Prefix();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out->data() + prefix,
                                                      kMaxUdpPayload, &ccerr, Now());
  if (n <= 0) return;
  asio::co_spawn(
      ex_,
      [ep = ep_, out, n, to = remote_]() -> Awaitable<void> {
        co_await ep->Send(*out, static_cast<size_t>(n), to);
        // A client's socket is its own: it goes once the close left.
      },
      asio::detached);
}

void QuicConn::Fail(Error err) {
  if (dead_) return;
  // Set first, so that a second Fail, or a Pull reached through the pipe closings below, returns
  // at once.
  dead_ = true;
  usable_ = false;
  // Connections that never completed a handshake end quietly: a flood of forged first packets
  // must not become a flood of log lines.
  if (!(err == ClosedError()) && handshake_done_) {
    errors::WriteToLog(
        newError("QUIC connection with ", net::DestinationFromAddr(remote_).NetAddr(), " ended")
            .Base(err)
            .AtInfo());
  }
  error_ = std::move(err);
  for (auto& [id, st] : streams_) {
    st->open = false;
    st->ReleaseHeld();
    st->down_writer->CloseError();
    st->up_reader->CloseError();
  }
  streams_.clear();
  // Streams the library has already closed may still wait for their users' writes (which go
  // nowhere): end those waits too, or the streams would wait for ever.
  std::vector<QStream*> waiting(waiting_.begin(), waiting_.end());
  // The list is copied and emptied beforehand because the closings lead to Pulled, which erases
  // from waiting_. The bare pointers stay valid through the streams' own waiting members.
  waiting_.clear();
  for (QStream* st : waiting) st->up_reader->CloseError();
  ready_.clear();
  touched_.clear();
  accepted_.clear();
  WakeStreamWaiters();
  // Wakes Run, which sees dead_, leaves its loop and lets go of its reference to the connection.
  Kick();
  if (role_ == Role::kClient) {
    // The close (if any) is sent first: it is queued on this loop before the socket goes.
    asio::post(ex_, [ep = ep_] { ep->Close(); });
  } else if (auto o = owner_.lock()) {
    // A completed handshake was already reported by HandshakeCompleted; one that dies earlier is
    // reported here, so the owner is not told twice.
    if (!handshake_done_) o->HandshakeEnded();
    o->ConnEnded(shared_from_this());
  }
}

void QuicConn::WakeStreamWaiters() {
  // Cancelling does not decide the outcome: each waiter in OpenOnLoop wakes, checks its conditions
  // again and may go back to waiting.
  for (asio::steady_timer* t : stream_waiters_) t->cancel();
}

void QuicConn::Receive(std::span<const uint8_t> packets, const UdpEndpoint& from) {
  if (dead_) return;
  ngtcp2_path path = Path();
  // A copy supplies the storage for the path, so that remote_ stays untouched while the library
  // judges the packets.
  UdpEndpoint sender = from;
  path.remote.addr = sender.data();
  path.remote.addrlen = static_cast<ngtcp2_socklen>(sender.size());
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packets.data(), packets.size(), Now());
  if (rv == 0) {
    // A peer that moved (a NAT rebinding) is followed once its packet was authentic; the library
    // validates the new path.
    remote_ = sender;
    Kick();
    return;
  }
  // After the peer's close, or when the library asks to drop the connection, nothing is sent back.
  // Other errors tell the peer first, and before Fail, since SendClose does nothing once dead_ is
  // set.
  if (rv == NGTCP2_ERR_DRAINING) {
    Fail(newError("connection closed by the peer"));
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    Fail(newError("connection dropped"));
  } else {
    Error err = LibraryError(rv);
    SendClose();
    Fail(err);
  }
}

// Runs until dead_ is set. The flag is tested again after the suspending steps, because Receive or
// Close can end the connection while this coroutine is suspended.
Awaitable<void> QuicConn::Run() {
  std::shared_ptr<QuicConn> self = shared_from_this();
  while (!dead_) {
    if (!touched_.empty() || !accepted_.empty()) co_await Deliver();
    if (dead_) break;
    const ngtcp2_tstamp now = Now();
    if (ngtcp2_conn_get_expiry(conn_) <= now) {
      int rv = ngtcp2_conn_handle_expiry(conn_, now);
      if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          // No close packet goes out here: QUIC ends idle connections silently on both sides.
          Fail(newError("QUIC connection idle"));
        } else {
          Error err = LibraryError(rv);
          SendClose();
          Fail(err);
        }
        break;
      }
    }
    for (auto& [id, st] : streams_) {
      // Tops up streams whose unsent data has fallen below the read-ahead. Those with a pending
      // wait are skipped, since OnReadable will pull them.
      if (!st->waiting && !st->up_eof && !st->write_shut && st->queued - st->sent < kPullAhead) {
        Pull(*st);
      }
    }
    // Cleared before writing, so that a Kick arriving while WritePackets is suspended in Send
    // survives and brings another turn.
    kicked_ = false;
    Error err = co_await WritePackets();
    if (err) {
      Fail(err);
      break;
    }
    if (dead_) break;
    if (kicked_) {
      // More to do: behind the loop's other work.
      co_await asio::post(ex_, asio::use_awaitable);
      continue;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // Without this case UINT64_MAX would become -1 in the signed nanosecond count, a deadline in
    // the past, and the loop would spin.
    if (expiry == UINT64_MAX) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    }
    if (!kicked_) co_await timer_.async_wait(kUseTuple);
  }
}

void QuicConn::Pulled(QStream& st) {
  // Erased before Pull, which inserts the stream again if the pipe turns out to be empty.
  waiting_.erase(&st);
  Pull(st);
  Kick();
}

void QuicConn::Pull(QStream& st) {
  if (dead_ || st.up_eof || st.waiting) return;
  // A shut stream is drained without limit, since its data is dropped. Otherwise reading stops
  // once 65536 unsent bytes are held; the last batch is taken whole and may go past that.
  while (st.write_shut || st.queued - st.sent < kPullAhead) {
    // There are three outcomes: no result means nothing has been written yet and a wait is
    // registered, an error means the user's side has ended, and a value is data. An empty batch is
    // treated like no result.
    auto got = st.up_reader->TryReadMultiBuffer();
    if (got && *got && (*got)->IsEmpty()) got.reset();
    if (!got) {
      st.waiting = st.shared_from_this();
      waiting_.insert(&st);
      st.up_reader->AsyncWaitReadable(ex_, st);
      break;
    }
    if (!*got) {
      if (buf::IsEndOfStream(got->error())) {
        st.up_eof = true;
      } else if (st.open && !st.write_shut) {
        // The writer was interrupted: the peer must not take what came as the whole stream.
        ngtcp2_conn_shutdown_stream_write(conn_, st.id, 1);
        st.write_shut = true;
      }
      st.up_eof = true;
      break;
    }
    if (st.write_shut) {
      // The peer takes no more (it stopped reading, or the stream is done): what the user
      // writes goes nowhere, as on a socket whose peer has closed, while the rest of the
      // session (the data still coming in) goes on.
      buf::ReleaseMulti(**got);
      continue;
    }
    for (buf::Buffer& b : **got) {
      if (b.IsEmpty()) continue;
      st.queued += static_cast<uint64_t>(b.Len());
      st.held.push_back(std::move(b));
    }
  }
  if (st.Sendable()) MakeReady(st.shared_from_this());
}

void QuicConn::MakeReady(const std::shared_ptr<QStream>& st) {
  if (st->in_ready) return;
  st->in_ready = true;
  ready_.push_back(st);
}

Awaitable<Error> QuicConn::WritePackets() {
  PacketCodec& codec = ep_->codec();
  const size_t prefix = codec.Prefix();
  // The codec needs space in front of and behind the packet, so the library may fill just what
  // remains of the datagram buffer.
  const size_t room = std::min(kMaxUdpPayload, kDatagramBuffer - prefix - codec.Suffix());
  int packets = 0;
  while (packets < kPacketsPerTurn && !dead_) {
    std::shared_ptr<QStream> st;
    // Streams that stopped being sendable while queued are dropped here; MakeReady brings them
    // back when that changes. With no stream left, sid stays -1 and the call below still writes
    // acknowledgements, handshake data and window updates.
    while (!ready_.empty()) {
      if (ready_.front()->Sendable()) {
        st = ready_.front();
        break;
      }
      ready_.front()->in_ready = false;
      ready_.pop_front();
    }
    int64_t sid = -1;
    ngtcp2_vec vecs[16];
    size_t nvec = 0;
    // Lets the library answer WRITE_MORE instead of finishing a packet with room left, so the next
    // pass can add data of the same or another stream.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (st) {
      sid = st->id;
      bool all = st->Vecs(vecs, 16, nvec);
      // The FIN may be offered just when the vectors reach the end of the queued data; with more
      // than 16 buffers left it would cut the stream short.
      fin = all && st->up_eof;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.data() + prefix, room,
                                               &ndatalen, flags, sid, vecs, nvec, Now());
    // The count stays -1 when the library took nothing from the stream. Zero is a valid result, as
    // when a FIN goes out without data.
    if (st && ndatalen >= 0) {
      st->Advance(static_cast<size_t>(ndatalen));
      if (fin && st->sent == st->queued) st->fin_sent = true;
      // Read ahead again before the stream runs dry, so that sending never waits for an
      // acknowledgement to learn that the user has written more.
      if (st->queued - st->sent < kPullAhead / 2) Pull(*st);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (st && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The stream is now unsendable, so the next pass takes it off ready_ and tries another
        // one.
        st->blocked = true;
        continue;
      }
      if (st && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer stopped reading (the library answered its STOP_SENDING with a reset).
        st->write_shut = true;
        Pull(*st);
        continue;
      }
      Error err = LibraryError(static_cast<int>(n));
      SendClose();
      co_return err;
    }
    // Nothing to send, or the congestion window is full. Run then sleeps until the library's next
    // expiry or a Kick.
    if (n == 0) co_return Error();
    // Streams take turns packet by packet.
    if (st && !ready_.empty() && ready_.front() == st) {
      ready_.pop_front();
      ready_.push_back(st);
    }
    // The address comes from the library's path and not from remote_, because a packet may probe a
    // different path. tx_ must stay untouched until Send returns.
    if (!co_await ep_->Send(tx_, static_cast<size_t>(n), ToEndpoint(ps.path.remote))) {
      co_return newError("the QUIC socket is closed");
    }
    ++packets;
  }
  // Stopping at the limit says nothing about being finished, so the flag makes Run come back after
  // the loop's other work.
  if (packets == kPacketsPerTurn) kicked_ = true;
  co_return Error();
}

Awaitable<void> QuicConn::Deliver() {
  std::vector<std::shared_ptr<QStream>> list;
  // Swapped out because the writes below can suspend, and callbacks running meanwhile append to
  // touched_.
  list.swap(touched_);
  for (auto& st : list) {
    // Lowered before the write, so that data arriving during it queues the stream again.
    st->touched = false;
    if (!st->pending_in.IsEmpty()) {
      // Taken out first: packets that arrive while the write is under way add to a fresh list.
      buf::MultiBuffer mb = std::move(st->pending_in);
      st->pending_in = buf::MultiBuffer();
      if (st->app_closed) {
        buf::ReleaseMulti(mb);
      } else {
        // The queue has no limit: this never waits for the reader.
        co_await st->down_writer->WriteMultiBuffer(std::move(mb));
      }
      // More came while the write waited: this stream is touched again, and its end (if any)
      // goes after that data on the next turn.
      if (!st->pending_in.IsEmpty()) continue;
    }
    if (!st->down_done && (st->remote_ended || st->reset)) {
      st->down_done = true;
      // A received FIN counts as a normal end even if reset is set as well. A reset alone reaches
      // the reader as an error, after the data that came before it.
      if (st->remote_ended) {
        st->down_writer->Close();
      } else {
        st->down_writer->CloseError();
      }
    }
    // A closed stream has left streams_, so Run no longer pulls it. Pulling here goes on emptying
    // the user's pipe, and a writer is not left stuck on a full queue.
    if (!st->open && !st->write_shut) {
      st->write_shut = true;
      Pull(*st);
    }
  }
  std::vector<std::shared_ptr<QStream>> accepted;
  accepted.swap(accepted_);
  for (auto& st : accepted) {
    // Fail may have run during the writes above. Handlers are called from here and not from
    // StreamOpen, so they do not run inside a library callback.
    if (on_stream_ && !dead_)
      on_stream_(StreamConnection(st, ex_, net::DestinationFromAddr(remote_)));
  }
}

void QuicConn::Touch(const std::shared_ptr<QStream>& st) {
  if (st->touched) return;
  st->touched = true;
  touched_.push_back(st);
}

std::shared_ptr<QStream> QuicConn::Find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<QStream> QuicConn::NewStream(int64_t id, const session::Context* ctx) {
  auto st = std::make_shared<QStream>();
  st->conn = weak_from_this();
  st->id = id;
  pipe::Settings up;
  if (ctx != nullptr) up = pipe::SettingsFromContext(*ctx);
  // A negative limit, or one above kSendQueue, becomes kSendQueue, so the context can lower the
  // limit but not lift it.
  if (up.limit < 0 || up.limit > kSendQueue) up.limit = kSendQueue;
  std::tie(st->up_reader, st->up_writer) = pipe::New(std::move(up));
  // Unbounded as a queue, bounded by the stream's flow-control window.
  std::tie(st->down_reader, st->down_writer) = pipe::New();
  streams_[id] = st;
  ++streams_opened_;
  return st;
}

ConnectionPtr QuicConn::StreamConnection(const std::shared_ptr<QStream>& st, Executor user_ex,
                                         net::Destination remote) {
  return net::NewConnection({
      net::ConnectionInputMulti(st->up_writer),
      net::ConnectionOutputMulti(std::make_shared<StreamPipeReader<QStream>>(st, ex_)),
      net::ConnectionOnClose(std::make_shared<StreamPipeCloser<QStream>>(st, ex_)),
      net::ConnectionExecutor(std::move(user_ex)),
      net::ConnectionLocalAddr(net::DestinationFromAddr(local_)),
      net::ConnectionRemoteAddr(std::move(remote)),
  });
}

void QuicConn::Consume(QStream& st, size_t n) {
  // Bytes are credited once. After 5000 received and 3000 consumed, 2000 remain, and a later close
  // returns those 2000 and no more.
  n = std::min(n, st.unconsumed);
  if (n == 0 || dead_) return;
  st.unconsumed -= n;
  // A closed stream has no window of its own left to extend, but its bytes still count against the
  // connection's window and must be returned there.
  if (st.open) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  Kick();
}

void QuicConn::StreamClosedByApp(const std::shared_ptr<QStream>& st) {
  if (st->app_closed || dead_) return;
  st->app_closed = true;
  buf::ReleaseMulti(st->pending_in);
  // Gives back the credit for input that nobody will read, including data already on its way
  // through the down pipe.
  Consume(*st, st->unconsumed);
  // What this side wrote still goes out and ends with the stream's FIN; only reading stops.
  if (st->open && !st->remote_ended) ngtcp2_conn_shutdown_stream_read(conn_, st->id, 0);
  Kick();
}

Awaitable<Result<std::shared_ptr<QStream>>> QuicConn::OpenOnLoop(session::Context ctx) {
  std::shared_ptr<QuicConn> self = shared_from_this();
  asio::steady_timer wait(ex_);
  const auto deadline = std::chrono::steady_clock::now() + kStreamWait;
  // The registration holds a weak pointer and posts to the loop. There is no suspension between
  // the Done check and the wait below, so a cancellation in that gap runs after the timer is
  // listed and is not lost.
  session::CancelRegistration cancel = ctx.OnCancel([weak = weak_from_this(), ex = ex_] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->WakeStreamWaiters();
    });
  });
  for (;;) {
    if (dead_ || !usable_) {
      co_return std::unexpected(error_ ? error_ : newError("QUIC connection closed"));
    }
    if (ctx.Done()) co_return std::unexpected(ctx.Err());
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = NewStream(id, &ctx);
      Pull(*st);
      co_return st;
    }
    // Lack of stream credit is worth waiting for, and it is also what a client meets before the
    // handshake is complete. Other errors would not go away.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(LibraryError(rv));
    // Tested after the attempt, so a waiter woken by the deadline itself still gets one last try.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(newError("no QUIC stream became available"));
    }
    wait.expires_at(deadline);
    stream_waiters_.push_back(&wait);
    co_await wait.async_wait(kUseTuple);
    // The list holds a pointer to a timer in this coroutine's frame, so it must be removed before
    // the next return.
    std::erase(stream_waiters_, &wait);
  }
}

Awaitable<Result<ConnectionPtr>> QuicConn::OpenStream(session::Context ctx,
                                                      net::Destination remote) {
  // Taken before the hop to ex_, so that the finished connection works on the caller's executor
  // while the stream is opened on the loop.
  Executor user_ex = co_await asio::this_coro::executor;
  auto st = co_await asio::co_spawn(
      ex_, [self = shared_from_this(), ctx] { return self->OpenOnLoop(ctx); }, asio::use_awaitable);
  if (!st) co_return std::unexpected(st.error());
  co_return StreamConnection(*st, std::move(user_ex), std::move(remote));
}

// ---- the library's callbacks ----

ngtcp2_conn* QuicConn::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConn*>(ref->user_data)->conn_;
}

// Has the signature of the library's random callback, so Init installs it directly; the callers in
// this code pass a null context.
void QuicConn::Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  if (RAND_bytes(dest, static_cast<int>(len)) != 1) {
    common::Must(newError("the random source failed"));
  }
}

int QuicConn::GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                 void* user) {
  QuicConn* c = Self(user);
  Rand(cid->data, cidlen, nullptr);
  cid->datalen = cidlen;
  auto owner = c->owner_.lock();
  if (owner) {
    owner->ResetToken(token, *cid);
    // Packets sent to the new id must lead to this connection. A client has no owner and needs no
    // table, since its socket serves one connection, so it just draws a random token.
    owner->AddCid(*cid, c->shared_from_this());
  } else {
    Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN, nullptr);
  }
  return 0;
}

int QuicConn::RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  if (auto owner = Self(user)->owner_.lock()) owner->RemoveCid(*cid);
  return 0;
}

int QuicConn::HandshakeCompleted(ngtcp2_conn*, void* user) {
  QuicConn* c = Self(user);
  c->handshake_done_ = true;
  if (auto owner = c->owner_.lock()) owner->HandshakeEnded();
  // Opening a stream can succeed from now on, so dials that were waiting try again.
  c->WakeStreamWaiters();
  return 0;
}

int QuicConn::RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* user, void*) {
  QuicConn* c = Self(user);
  auto st = c->Find(id);
  if (!st || st->app_closed) {
    // With no reader left, both windows get the bytes back at once; otherwise discarded data would
    // use up the connection window that the other streams share.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    // The library's data pointer is valid just during the callback, so the bytes are gathered here
    // and delivered later by Deliver.
    buf::MergeBytes(st->pending_in, std::span<const uint8_t>(data, len));
    st->unconsumed += len;
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st->remote_ended = true;
  c->Touch(st);
  return 0;
}

int QuicConn::AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                              void*) {
  // The sum is the stream offset up to which the peer has everything, which is what Acked compares
  // buffer ends with.
  if (auto st = Self(user)->Find(id)) st->Acked(offset + len);
  return 0;
}

int QuicConn::StreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  QuicConn* c = Self(user);
  // Only bidirectional streams of the client are allowed in (no unidirectional ones).
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = c->NewStream(id, nullptr);
  c->accepted_.push_back(st);
  // Registers the wait for the user's first write, before the handler has seen the stream.
  c->Pull(*st);
  return 0;
}

int QuicConn::StreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
  QuicConn* c = Self(user);
  auto st = c->Find(id);
  if (!st) return 0;
  st->open = false;
  // A close without a FIN means the input was cut off, and Deliver will report it as an error.
  if (!st->remote_ended) st->reset = true;
  st->ReleaseHeld();
  // Removed from the table but touched next, so the stream lives on in touched_ until Deliver has
  // passed on its remaining data and its end.
  c->streams_.erase(id);
  c->Touch(st);
  // The client may open another stream in its place.
  if (c->role_ == Role::kServer && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int QuicConn::StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  QuicConn* c = Self(user);
  if (auto st = c->Find(id)) {
    // Recorded and not acted on at once, so that data received earlier still goes to the reader
    // first.
    st->reset = true;
    c->Touch(st);
  }
  return 0;
}

int QuicConn::ExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user) {
  Self(user)->WakeStreamWaiters();
  return 0;
}

int QuicConn::ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  QuicConn* c = Self(user);
  if (auto st = c->Find(id)) {
    // No Kick is needed: this runs inside the library's packet reading, and Receive kicks after a
    // successful read.
    st->blocked = false;
    if (st->Sendable()) c->MakeReady(st);
  }
  return 0;
}

}  // namespace norrix::transport::internet::quic
