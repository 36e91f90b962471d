#pragma once
// What a receiver does with each frame, the same on both sides of a multiplexed connection
// (the New frame excepted: only the side that accepts sessions opens them).

#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/mux/frame.h"
#include "core/common/mux/session.h"
#include "core/common/session/session.h"

namespace norrix::mux {

struct Receiver {
  SessionManager* sessions;
  // The connection's reader, shared by every frame.
  std::shared_ptr<buf::BufferedReader> reader;
  // Frames back to the peer.
  std::shared_ptr<buf::Writer> conn;
  // Logged, with the session ID, when a session's local side no longer takes its data.
  const char* write_failed;
  session::ID log_id = 0;

  // Keep, End and KeepAlive frames. A data part is delivered to its session (the frame's data is
  // then consumed whatever happens to the session) or skipped. An error ends the connection: a
  // read failure, or a status outside 1 to 4 ("unknown status: ", at Error). New frames are the
  // caller's.
  Awaitable<Error> Handle(const FrameMetadata& meta) const;
  // Delivers the data part of the current frame to the session; when its local side is gone, the
  // session ends (an End frame tells the peer) and the rest of the data is skipped. An error only
  // when the connection's reader fails.
  Awaitable<Error> DeliverFrame(const std::shared_ptr<Session>& s) const;
  // Skips the data part of the current frame.
  Awaitable<Error> Drain() const;
};

}  // namespace norrix::mux
