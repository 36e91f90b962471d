#pragma once
// The receiving side of multiplexing.
//
// Server stands in front of a dispatcher: a dispatch to the marker address is a connection that
// carries many sessions, so it is handed to a ServerWorker behind a link; every other dispatch
// passes through unchanged. A ServerWorker reads a connection's frames, opens each new session
// through the real dispatcher and sends the sessions' answers back as frames. It knows nothing of
// who accepted or dialled the connection, so the side that dials out can run one as well.
//
// A worker and all its sessions' tasks run on one loop, the connection's.

#include <cstddef>
#include <memory>

#include "core/common/asio.h"
#include "core/common/mux/frame.h"
#include "core/common/mux/receiver.h"
#include "core/common/mux/session.h"
#include "core/common/session/context.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/link.h"

namespace norrix::mux {

class ServerWorker : public std::enable_shared_from_this<ServerWorker> {
 public:
  // The most sessions one connection may hold open at once; a New frame beyond it is refused
  // with an End frame (a client that opens sessions without end cannot exhaust memory). Clients
  // hold at most 1024 at once, a few more while several of their dispatches race.
  static constexpr size_t kMaxSessions = 2048;

  // Serves `link` (Reader: the peer's frames; Writer: frames to the peer) on `ex` in the
  // session context `ctx`, which every session it opens shares.
  static std::shared_ptr<ServerWorker> Start(
      session::Context ctx, std::shared_ptr<features::routing::Dispatcher> dispatcher,
      transport::Link link, Executor ex);

  ServerWorker(session::Context ctx, std::shared_ptr<features::routing::Dispatcher> dispatcher,
               transport::Link link, Executor ex);

  size_t ActiveConnections() const { return sessions_.Size(); }
  bool Closed() const { return sessions_.Closed(); }

 private:
  Awaitable<void> Run();
  Awaitable<Error> HandleFrame(const Receiver& rcv);
  Awaitable<Error> HandleNew(const Receiver& rcv, const FrameMetadata& meta);
  Awaitable<void> Answer(std::shared_ptr<Session> s);
  void Spawn(Awaitable<void> task);
  void TaskEnded();

  const session::Context ctx_;
  const std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  const transport::Link link_;
  const Executor ex_;
  SessionManager sessions_;
  int tasks_ = 0;  // the frame loop and the answer tasks still running (touched on ex_ only)
};

// The dispatcher an inbound handler hands to its proxies.
class Server final : public features::routing::Dispatcher {
 public:
  explicit Server(std::shared_ptr<features::routing::Dispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  // A destination whose address is the marker's (port and network not compared) starts a
  // ServerWorker on the session's loop behind two pipes and returns the caller's ends; any other
  // goes to the dispatcher.
  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override;

 private:
  const std::shared_ptr<features::routing::Dispatcher> dispatcher_;
};

// Whether the destination's address is the marker's.
bool IsMuxMarker(const net::Destination& dest);

}  // namespace norrix::mux
