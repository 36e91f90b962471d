#pragma once
// One HTTP/2 connection (client or server side) over a TLS connection, driven by nghttp2 through
// its memory interface from two tasks on the connection's executor: one reads frames into the
// library, the other writes what the library has to send. Every stream becomes a Connection made
// of two pipes.
//
// Bounds a peer cannot lift: incoming data waits only within the flow-control windows this side
// grants, and a stream's window is reopened only as its reader takes the data; header blocks
// larger than kMaxHeaderBytes reset their stream; a server takes at most kMaxStreams streams at
// once; what a stream's writer queues for sending is bounded by its pipe.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/asio.h"
#include "core/common/session/context.h"
#include "core/common/signal/done/done.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/tls/config.h"

namespace norrix::transport::internet::http {

inline constexpr size_t kMaxHeaderBytes = 16384;
inline constexpr uint32_t kMaxStreams = 128;
inline constexpr int32_t kStreamWindow = 1 << 20;
inline constexpr int32_t kConnectionWindow = 8 << 20;
// What a stream's writer may queue before it waits.
inline constexpr int32_t kSendQueue = 256 << 10;

// A request head as the server sees it.
struct RequestHead {
  std::string method;
  std::string path;
  // :authority, or the Host header without one.
  std::string host;
};

// The TLS settings, which the transport cannot go without ("TLS must be enabled for http
// transport.").
Result<const tls::Config*> RequireTls(const StreamSettings& settings);

class H2Stream;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  enum class Role { kClient, kServer };
  // Server side: decides a request (200 hands the stream to `on_stream`; anything else is the
  // status answered, without a body).
  using Decide = std::function<int(const RequestHead&)>;

  // `conn` must be handshaken (or handshake on first use); everything runs on its executor.
  H2Session(std::shared_ptr<Connection> conn, Role role);
  ~H2Session();

  // Server: starts serving; `decide` judges each request and `on_stream` receives the connection
  // of each accepted one.
  void Serve(Decide decide, ConnHandler on_stream);
  // Client: starts the session.
  void Start();

  // Client: one stream ("PUT" of `path`, with `host` as its authority), ready once the response
  // head came with status 200. Any executor; ends with `ctx`.
  // Failures read "failed to dial to " and `dest`, with the cause; a status other than 200 reads
  // "unexpected status" and the status.
  Awaitable<Result<ConnectionPtr>> OpenStream(session::Context ctx, net::Destination dest,
                                              std::string path, std::string host);

  // Whether new streams may still be opened (any thread).
  bool Usable() const { return usable_.load(); }
  // Whether the client's streams reached the number the server allows at once: a new stream
  // would wait for one of them to end (any thread).
  bool Full() const { return full_.load(); }
  // Ends the session and every stream on it (any thread).
  void Close();

  const Executor& executor() const { return ex_; }

  // For the streams: on the session's executor.
  void Consume(H2Stream& st, size_t n);
  void StreamClosedByApp(const std::shared_ptr<H2Stream>& st);
  void ResumeData(H2Stream& st);
  void Kick();

 private:
  static ssize_t OnRead(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void* user);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user);

  void Init();
  Awaitable<void> ReadLoop();
  Awaitable<void> WriteLoop();
  // Hands received data and ends to the streams' pipes, and accepted streams to the handler.
  Awaitable<void> Deliver();
  void Fail(Error err);
  std::shared_ptr<H2Stream> Find(int32_t id);
  std::shared_ptr<H2Stream> NewStream(const session::Context* ctx);
  ConnectionPtr StreamConnection(const std::shared_ptr<H2Stream>& st, Executor user_ex);
  Awaitable<Result<std::shared_ptr<H2Stream>>> Submit(session::Context ctx, std::string path,
                                                      std::string host);
  void AcceptRequest(const std::shared_ptr<H2Stream>& st);
  void UpdateFull();

  std::shared_ptr<Connection> conn_;
  Role role_;
  Executor ex_;
  nghttp2_session* ng_ = nullptr;
  std::atomic<bool> usable_{true};
  std::atomic<bool> full_{false};
  bool dead_ = false;
  Error error_;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> touched_;
  std::vector<std::shared_ptr<H2Stream>> accepted_;
  // The writer's wake-up: set, then the timer cancelled.
  bool kicked_ = false;
  asio::steady_timer kick_;
  Decide decide_;
  ConnHandler on_stream_;
};

}  // namespace norrix::transport::internet::http
