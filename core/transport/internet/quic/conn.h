#pragma once
// One QUIC connection (client or server side) on ngtcp2, driven from one event loop: packets
// come in from the endpoint's socket reader, and one task per connection hands received data to
// the streams, fires the library's timers and writes what the library has to send. Every stream
// becomes a Connection made of two pipes, as the HTTP/2 transport's streams are.
//
// Bytes a stream's user wrote stay in their pooled buffers, held by the stream, until the peer
// acknowledged them: the library only points at them.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/asio.h"
#include "core/common/session/context.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/quic/handshake.h"
#include "core/transport/internet/quic/packet_conn.h"

namespace norrix::transport::internet::quic {

using UdpEndpoint = asio::ip::udp::endpoint;

inline constexpr size_t kCidLen = 12;
inline constexpr uint64_t kStreamWindow = 128 << 10;
inline constexpr uint64_t kConnectionWindow = 512 << 10;
// How far the windows may grow for a reader that keeps up (what a peer can make this side hold).
inline constexpr uint64_t kMaxStreamWindow = 2 << 20;
inline constexpr uint64_t kMaxConnectionWindow = 8 << 20;
inline constexpr uint64_t kServerStreams = 256;
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(4);
inline constexpr auto kIdleTimeout = std::chrono::seconds(300);
inline constexpr auto kKeepAlive = std::chrono::seconds(15);
// The largest QUIC payload of one datagram: with header, nonce and tag it stays within 1388
// bytes, well inside common path MTUs.
inline constexpr size_t kMaxUdpPayload = 1347;
// What a stream's writer may queue before it waits.
inline constexpr int32_t kSendQueue = 256 << 10;

// A UDP socket with its datagram codec, on one event loop.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  using Sink = std::function<void(std::span<uint8_t> packets, const UdpEndpoint& from)>;
  Endpoint(asio::ip::udp::socket socket, std::unique_ptr<PacketCodec> codec);

  // Reads datagrams until Close, handing each opened one to `sink` (dropped ones are counted).
  void Start(Sink sink);
  void Close();
  bool Closed() const { return closed_; }

  PacketCodec& codec() { return *codec_; }
  asio::ip::udp::socket& socket() { return socket_; }
  const Executor& executor() const { return ex_; }
  const UdpEndpoint& local() const { return local_; }

  // Seals the packets written at codec().Prefix() of `buffer` (`len` bytes) and sends them;
  // waits while the socket cannot take them. False when the socket failed or was closed.
  Awaitable<bool> Send(std::span<uint8_t> buffer, size_t len, const UdpEndpoint& to);

 private:
  Awaitable<void> ReadLoop();

  asio::ip::udp::socket socket_;
  std::unique_ptr<PacketCodec> codec_;
  Executor ex_;
  UdpEndpoint local_;
  Sink sink_;
  bool closed_ = false;
};

// What a server connection tells its listener.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  virtual void AddCid(const ngtcp2_cid& cid, const std::shared_ptr<class QuicConn>& conn) = 0;
  virtual void RemoveCid(const ngtcp2_cid& cid) = 0;
  virtual void HandshakeEnded() = 0;
  virtual void ConnEnded(const std::shared_ptr<class QuicConn>& conn) = 0;
  // The stateless reset token of a connection ID of this listener.
  virtual void ResetToken(uint8_t* token, const ngtcp2_cid& cid) = 0;
};

class QStream;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  // A client connection over its own endpoint; the handshake starts at once.
  static Result<std::shared_ptr<QuicConn>> Client(std::shared_ptr<Endpoint> ep,
                                                  const UdpEndpoint& remote,
                                                  tls::TlsConfigPtr config);
  // A server connection for the first packet `hd` (accepted by the library) of a client.
  static Result<std::shared_ptr<QuicConn>> Server(std::shared_ptr<Endpoint> ep,
                                                  const UdpEndpoint& remote,
                                                  const ngtcp2_pkt_hd& hd,
                                                  std::shared_ptr<const ServerCredentials> cred,
                                                  std::weak_ptr<ConnOwner> owner,
                                                  ConnHandler on_stream);
  ~QuicConn();

  // Feeds received packets (on the endpoint's loop).
  void Receive(std::span<const uint8_t> packets, const UdpEndpoint& from);

  // Client: a new stream, waiting while the peer's stream limit is reached (at most until the
  // handshake and a stream come, or `ctx` ends). Any executor; the stream's Connection reports
  // `remote` as its remote address.
  Awaitable<Result<ConnectionPtr>> OpenStream(session::Context ctx, net::Destination remote);

  // Whether new streams may still be opened (any thread).
  bool Usable() const { return usable_.load(); }
  // Ends the connection (any thread).
  void Close();
  // The number of streams opened on this connection so far (any thread).
  uint64_t StreamsOpened() const { return streams_opened_.load(); }
  const Executor& executor() const { return ex_; }

  // For the streams, on the connection's loop.
  void Consume(QStream& st, size_t n);
  // The user wrote to the stream.
  void Pulled(QStream& st);
  void StreamClosedByApp(const std::shared_ptr<QStream>& st);
  void Kick();

 private:
  enum class Role { kClient, kServer };
  QuicConn(std::shared_ptr<Endpoint> ep, const UdpEndpoint& remote, Role role);

  Error Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd);
  void Start();
  Awaitable<void> Run();
  Awaitable<void> Deliver();
  Awaitable<Error> WritePackets();
  void Pull(QStream& st);
  void Fail(Error err);
  void SendClose();
  void WakeStreamWaiters();
  Awaitable<Result<std::shared_ptr<QStream>>> OpenOnLoop(session::Context ctx);
  ConnectionPtr StreamConnection(const std::shared_ptr<QStream>& st, Executor user_ex,
                                 net::Destination remote);
  std::shared_ptr<QStream> NewStream(int64_t id, const session::Context* ctx);
  void Touch(const std::shared_ptr<QStream>& st);
  void MakeReady(const std::shared_ptr<QStream>& st);
  std::shared_ptr<QStream> Find(int64_t id);
  ngtcp2_path Path();
  Error LibraryError(int rv);

  // The library's callbacks.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* user);
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int HandshakeCompleted(ngtcp2_conn*, void* user);
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                            const uint8_t* data, size_t len, void* user, void* stream_user);
  static int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                             void* stream_user);
  static int StreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t app_error_code,
                         void* user, void* stream_user);
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t app_error_code,
                         void* user, void* stream_user);
  static int ExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t max_streams, void* user);
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max_data, void* user,
                                 void* stream_user);

  std::shared_ptr<Endpoint> ep_;
  UdpEndpoint remote_;
  Role role_;
  Executor ex_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  HandshakeContext hs_;
  std::shared_ptr<const ServerCredentials> cred_;
  std::weak_ptr<ConnOwner> owner_;
  ConnHandler on_stream_;
  // The path every packet is read and written on (the endpoint's address and the peer's).
  UdpEndpoint local_;

  std::atomic<bool> usable_{true};
  std::atomic<uint64_t> streams_opened_{0};
  bool handshake_done_ = false;
  bool dead_ = false;
  Error error_;
  std::map<int64_t, std::shared_ptr<QStream>> streams_;
  std::deque<std::shared_ptr<QStream>> ready_;
  std::vector<std::shared_ptr<QStream>> touched_;
  std::vector<std::shared_ptr<QStream>> accepted_;
  std::vector<asio::steady_timer*> stream_waiters_;
  // The streams waiting for their users to write (each kept alive by its own wait).
  std::set<QStream*> waiting_;
  bool kicked_ = false;
  asio::steady_timer timer_;
  std::array<uint8_t, kDatagramBuffer> tx_{};
};

}  // namespace norrix::transport::internet::quic
