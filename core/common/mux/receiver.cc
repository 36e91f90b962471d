/*
 * Routes incoming frames of sessions that are already open. Handle looks the session up by ID and
 * passes Keep data to DeliverFrame; data with no taker goes to Drain. Whenever these return
 * without an error, the frame's data part has been read to its end, because the next metadata
 * comes from the same reader.
 */
#include "core/common/mux/receiver.h"

#include "core/common/buf/copy.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/mux/reader.h"
#include "core/common/mux/writer.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::mux {

// The stream reader fits packet sessions too, since both kinds of data share the length prefix,
// and it does not apply the datagram limit.
Awaitable<Error> Receiver::Drain() const {
  std::shared_ptr<buf::Reader> data = NewStreamReader(reader);
  co_return co_await buf::Copy(*data, *buf::Discard());
}

Awaitable<Error> Receiver::DeliverFrame(const std::shared_ptr<Session>& s) const {
  std::shared_ptr<buf::Reader> data = NewReader(*s, reader);
  for (;;) {
    Result<buf::MultiBuffer> mb = co_await data->ReadMultiBuffer();
    if (!mb) {
      // A read failure ends the connection.
      if (buf::IsEndOfStream(mb.error())) co_return Error{};
      co_return mb.error();
    }
    Error err = co_await s->Deliver(std::move(*mb));
    if (!err) continue;
    // The local side of the session is gone: end the session, keep the connection.
    if (log::Enabled(log::Severity::kInfo)) {
      errors::WriteToLog(newError(write_failed, s->ID()).Base(err), log_id);
    }
    (void)co_await conn->WriteMultiBuffer(EndFrame(s->ID(), false));
    // Goes on with the same data reader, which knows how much is left; a new one would take the
    // next payload bytes for a length field.
    Error drained = co_await buf::Copy(*data, *buf::Discard());
    transport::pipe::CloseError(s->input);
    s->Close();
    co_return drained;
  }
}

Awaitable<Error> Receiver::Handle(const FrameMetadata& meta) const {
  switch (static_cast<SessionStatus>(meta.status)) {
    case SessionStatus::kKeep: {
      if (!meta.Has(kOptionData)) co_return Error{};
      std::shared_ptr<Session> s = sessions->Get(meta.session_id);
      if (!s) {
        // The peer sends for a session this side has ended: tell it so and skip the data.
        (void)co_await conn->WriteMultiBuffer(EndFrame(meta.session_id, false));
        co_return co_await Drain();
      }
      co_return co_await DeliverFrame(s);
    }
    case SessionStatus::kEnd: {
      // An End for an unknown session is ignored, as both sides may end it at once.
      if (std::shared_ptr<Session> s = sessions->Get(meta.session_id)) {
        if (meta.Has(kOptionError)) {
          s->Abort();
        } else {
          s->Close();
        }
      }
      if (meta.Has(kOptionData)) co_return co_await Drain();
      co_return Error{};
    }
    case SessionStatus::kKeepAlive:
      if (meta.Has(kOptionData)) co_return co_await Drain();
      co_return Error{};
    case SessionStatus::kNew:
      break;
  }
  // New and values outside the enumeration both end up here.
  co_return newError("unknown status: ", meta.status).AtError();
}

}  // namespace norrix::mux
