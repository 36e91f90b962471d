#pragma once
// The frame writer of one session: what the session sends, cut into frames on the connection.

#include <cstdint>
#include <memory>

#include "core/common/asio.h"
#include "core/common/buf/stream.h"
#include "core/common/mux/frame.h"
#include "core/common/mux/session.h"
#include "core/common/net/destination.h"
#include "core/common/protocol/headers.h"

namespace norrix::mux {

// Frames of one session. The first frame is New (with the target) unless the writer answers a
// session the peer opened; every frame goes to the connection's writer in one call, so frames of
// different sessions never interleave. A writer belongs to one task.
class Writer final : public buf::Writer {
 public:
  // A writer whose first frame is New.
  Writer(uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> conn,
         protocol::TransferType type);
  // A writer that never sends New (the answers to a session the peer opened). With `session`,
  // nothing more is written once the session is detached.
  Writer(uint16_t id, std::shared_ptr<buf::Writer> conn, protocol::TransferType type,
         std::shared_ptr<const Session> session = nullptr);

  // An empty list sends one frame without data. Otherwise a frame per datagram (Packet) or per
  // kMaxStreamData bytes (Stream); the first failing write ends the call with its error.
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The End frame (with the error option after SetError); its write's result is ignored.
  Awaitable<void> Close();
  void SetError() { has_error_ = true; }

 private:
  Awaitable<Error> WriteFrame(buf::MultiBuffer data, bool with_data);

  const net::Destination dest_;
  const std::shared_ptr<buf::Writer> conn_;
  const std::shared_ptr<const Session> session_;
  const uint16_t id_;
  const protocol::TransferType type_;
  bool followup_;
  bool has_error_ = false;
};

// The End frame of session `id`, alone.
buf::MultiBuffer EndFrame(uint16_t id, bool with_error);

}  // namespace norrix::mux
