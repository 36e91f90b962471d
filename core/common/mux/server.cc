/*
 * Accepts multiplexed connections and splits them into sessions. Server::Dispatch passes ordinary
 * destinations on; for the marker it builds two pipes and starts a ServerWorker on their inner
 * ends. Run reads frames one at a time, HandleNew opens a session through the dispatcher, and each
 * session's Answer copies its replies back as frames. These tasks share the one link writer, and
 * tasks_ counts them so that it is closed only after the last has ended.
 */
#include "core/common/mux/server.h"

#include <exception>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/mux/marker.h"
#include "core/common/mux/reader.h"
#include "core/common/mux/writer.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::mux {

namespace pipe = transport::pipe;

// The port and network are not compared: the domain name alone marks a connection.
bool IsMuxMarker(const net::Destination& dest) {
  return dest.address.Family() == net::AddressFamily::kDomain &&
         dest.address.Domain() == kMuxMarkerDomain;
}

Result<transport::Link> Server::Dispatch(session::Context ctx, const net::Destination& dest) {
  if (!IsMuxMarker(dest)) return dispatcher_->Dispatch(std::move(ctx), dest);
  const pipe::Settings settings = pipe::SettingsFromContext(ctx);
  // The worker reads the uplink and writes the downlink; the caller gets the opposite ends.
  // Settings and executor are taken from ctx before it is moved into the worker.
  auto [uplink_reader, uplink_writer] = pipe::New(settings);
  auto [downlink_reader, downlink_writer] = pipe::New(settings);
  const Executor* own = session::ExecutorFromContext(ctx);
  // The context's own executor comes first, then the loop this runs on, then one of the default
  // loops.
  Executor ex = own ? *own : task::CurrentLoop().value_or(task::DefaultLoops().Next());
  ServerWorker::Start(std::move(ctx), dispatcher_, {uplink_reader, downlink_writer}, std::move(ex));
  return transport::Link{downlink_reader, uplink_writer};
}

ServerWorker::ServerWorker(session::Context ctx,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher,
                           transport::Link link, Executor ex)
    : ctx_(std::move(ctx)),
      dispatcher_(std::move(dispatcher)),
      link_(std::move(link)),
      ex_(std::move(ex)) {}

// Kept apart from the constructor because Spawn calls shared_from_this, which needs the object
// already held by a shared_ptr.
std::shared_ptr<ServerWorker> ServerWorker::Start(
    session::Context ctx, std::shared_ptr<features::routing::Dispatcher> dispatcher,
    transport::Link link, Executor ex) {
  auto w = std::make_shared<ServerWorker>(std::move(ctx), std::move(dispatcher), std::move(link),
                                          std::move(ex));
  w->Spawn(w->Run());
  return w;
}

void ServerWorker::Spawn(Awaitable<void> task) {
  ++tasks_;
  // The handler's self keeps the worker alive while the task runs, since the tasks use its members
  // through a bare this.
  asio::co_spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    if (e) errors::WriteToLog(newError("multiplexed connection task failed").AtError());
  });
}

void ServerWorker::TaskEnded() {
  // The last frame has been written once the frame loop and every answer have ended.
  if (--tasks_ == 0) common::Close(link_.writer);
}

Awaitable<void> ServerWorker::Run() {
  const Receiver rcv{
      .sessions = &sessions_,
      .reader = std::make_shared<buf::BufferedReader>(link_.reader),
      .conn = link_.writer,
      .write_failed = "failed to write to downstream writer. closing session ",
      .log_id = session::ExportIDToError(ctx_),
  };
  Error err;
  while (!ctx_.Done()) {
    err = co_await HandleFrame(rcv);
    if (err) break;
  }
  // The end of the stream between frames is the clean finish. A frame cut short arrives as an
  // unexpected end and counts as failed, as does a cancelled context even without an error.
  const bool failed = (err && !buf::IsEndOfStream(err)) || ctx_.Done();
  if (err && !buf::IsEndOfStream(err)) {
    errors::WriteToLog(newError("unexpected EOF").Base(err), rcv.log_id);
    pipe::CloseError(link_.reader);
  }
  // A connection that failed leaves its sessions cut short: their local sides see that.
  sessions_.Close(failed);
  // Run gives up its own count here; answers still running keep the writer open for their last
  // frames.
  TaskEnded();
}

Awaitable<Error> ServerWorker::HandleFrame(const Receiver& rcv) {
  Result<FrameMetadata> meta = co_await ReadMetadata(*rcv.reader);
  if (!meta) {
    // A clean end is returned unwrapped, so that Run can tell it from a failure.
    if (errors::Cause(meta.error()) == buf::EndOfStream()) co_return meta.error();
    co_return newError("failed to read metadata").Base(meta.error());
  }
  if (meta->status < static_cast<uint8_t>(SessionStatus::kNew) ||
      meta->status > static_cast<uint8_t>(SessionStatus::kKeepAlive)) {
    co_return newError("unknown status: ", meta->status).AtError();
  }
  Error err;
  if (meta->Is(SessionStatus::kNew)) {
    err = co_await HandleNew(rcv, *meta);
  } else {
    err = co_await rcv.Handle(*meta);
  }
  if (err) co_return newError("failed to process data").Base(err);
  co_return Error{};
}

Awaitable<Error> ServerWorker::HandleNew(const Receiver& rcv, const FrameMetadata& meta) {
  const net::Destination& target = meta.target;
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("received request for ", target.String()), rcv.log_id);
  }
  if (log::AccessEnabled()) {
    log::AccessMessage::Value from;
    std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx_);
    if (inbound && inbound->source.IsValid()) from = inbound->source.String();
    log::Record(std::make_shared<log::AccessMessage>(std::move(from), target.String(),
                                                     log::kAccessAccepted, std::monostate{}));
  }

  // Reusing an open ID replaces a session and does not raise the count, so it passes even at the
  // limit.
  if (sessions_.Size() >= kMaxSessions && !sessions_.Get(meta.session_id)) {
    errors::WriteToLog(
        newError("too many sessions on one connection: refusing session ", meta.session_id)
            .AtWarning(),
        rcv.log_id);
    (void)co_await link_.writer->WriteMultiBuffer(EndFrame(meta.session_id, true));
    // Only this session is refused: its data is skipped and the connection goes on.
    if (meta.Has(kOptionData)) co_return co_await rcv.Drain();
    co_return Error{};
  }

  Result<transport::Link> link = dispatcher_->Dispatch(ctx_, target);
  if (!link) {
    // The error travels through HandleFrame to Run and ends the whole connection, not just this
    // session.
    if (meta.Has(kOptionData)) (void)co_await rcv.Drain();
    co_return newError("failed to dispatch request.").Base(link.error());
  }
  auto s = std::make_shared<Session>(&sessions_, meta.session_id);
  s->input = link->reader;
  s->output = link->writer;
  s->transfer_type = target.network == net::Network::UDP ? protocol::TransferType::kPacket
                                                         : protocol::TransferType::kStream;
  if (std::shared_ptr<Session> old = sessions_.Add(s)) {
    // The peer opened a session under the ID of one still open here. The earlier one ends; it
    // sends nothing more, since its frames would reach the new one.
    errors::WriteToLog(
        newError("session ", meta.session_id, " opened again while open: the earlier one ends")
            .AtWarning(),
        rcv.log_id);
    // Detach goes first: breaking the pipes makes the old Answer finish, and its End frame would
    // otherwise reach the peer under the new session's ID.
    old->Detach();
    pipe::CloseError(old->input);
    pipe::CloseError(old->output);
  }
  // Started before the first data is delivered, so replies can flow while that delivery waits.
  Spawn(Answer(s));

  if (!meta.Has(kOptionData)) co_return Error{};
  co_return co_await rcv.DeliverFrame(s);
}

Awaitable<void> ServerWorker::Answer(std::shared_ptr<Session> s) {
  Writer w(s->ID(), link_.writer, s->transfer_type, s);
  Error err = co_await buf::Copy(*s->input, w);
  if (err) {
    if (log::Enabled(log::Severity::kInfo)) {
      errors::WriteToLog(newError("session ", s->ID(), " ends.").Base(err),
                         session::ExportIDToError(ctx_));
    }
    w.SetError();
  }
  // The End frame must go out before TaskEnded, which may close the writer.
  co_await w.Close();
  s->Close();
  TaskEnded();
}

}  // namespace norrix::mux
