/*
 * Keeps a map from destination to session, so that datagrams for one destination share one routed
 * link. Dispatch finds or opens the session under the lock, then writes the datagram with the lock
 * released. A detached ReplyLoop for each session carries replies to the callback. A failed write,
 * an ended reply stream and reply inactivity all go through the session's cleanup, which cancels
 * its context and takes it out of the map.
 */
#include "core/transport/internet/udp/dispatcher.h"

#include <mutex>
#include <utility>

#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"
#include "core/common/session/session.h"
#include "core/transport/internet/udp/hub.h"

namespace norrix::transport::internet::udp {

struct Dispatcher::Session {
  net::Destination dest;
  // Derived from the context of the datagram that opened the session; cancelling that caller's
  // context ends the session for later senders too.
  session::Context ctx;
  Link link;
  std::shared_ptr<signal::ActivityTimer> timer;
  // Ends the session: cancels its context and removes its own entry (never a newer session's
  // entry for the same destination). May run several times.
  std::function<void()> cleanup;
};

Dispatcher::Dispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher,
                       ResponseCallback callback, std::chrono::steady_clock::duration idle_timeout)
    : dispatcher_(std::move(dispatcher)),
      callback_(std::move(callback)),
      idle_timeout_(idle_timeout) {}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                          ResponseCallback callback,
                                          std::chrono::steady_clock::duration idle_timeout) {
  // Shared ownership is required: GetSession calls weak_from_this and shared_from_this.
  return std::make_shared<Dispatcher>(std::move(dispatcher), std::move(callback), idle_timeout);
}

size_t Dispatcher::SessionCount() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

std::shared_ptr<Dispatcher::Session> Dispatcher::GetSession(const session::Context& ctx,
                                                            const net::Destination& dest,
                                                            const Executor& ex) {
  // Held from the lookup to the insertion, so two tasks sending to a new destination at once
  // cannot open two sessions.
  std::unique_lock lock(mu_);
  if (auto it = conns_.find(dest); it != conns_.end()) return it->second;

  errors::WriteToLog(newError("establishing new connection for ", dest.String()));
  auto s = std::make_shared<Session>();
  s->dest = dest;
  s->ctx = ctx.WithCancel();
  std::weak_ptr<Dispatcher> weak_self = weak_from_this();
  // The session stores this closure, so a strong pointer here would be a cycle that keeps it alive
  // forever.
  std::weak_ptr<Session> weak_session = s;
  s->cleanup = [weak_self, weak_session, sctx = s->ctx, dest] {
    sctx.Cancel();
    auto self = weak_self.lock();
    auto session = weak_session.lock();
    if (self && session) self->Remove(dest, session.get());
  };
  // The routing dispatcher returns at once; routing runs in its own task.
  auto link = dispatcher_->Dispatch(s->ctx, dest);
  if (!link) {
    errors::WriteToLog(newError("failed to dispatch request to ", dest.String()).Base(link.error()),
                       session::ExportIDToError(ctx));
    // Nothing was put in the map, so the next datagram for this destination tries again.
    s->ctx.Cancel();
    return nullptr;
  }
  s->link = std::move(*link);
  s->timer = signal::CancelAfterInactivity(ex, s->cleanup, idle_timeout_);
  conns_.emplace(dest, s);
  asio::co_spawn(
      ex, [self = shared_from_this(), s]() -> Awaitable<void> { co_await ReplyLoop(self, s); },
      asio::detached);
  return s;
}

Awaitable<void> Dispatcher::Dispatch(session::Context ctx, net::Destination dest,
                                     buf::Buffer payload) {
  errors::WriteToLog(newError("dispatch request to: ", dest.String()).AtDebug(),
                     session::ExportIDToError(ctx));
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Session> s = GetSession(ctx, dest, ex);
  if (!s) co_return;  // the datagram is lost with the session that could not be opened
  // A failed datagram is not resent; cleanup drops the entry, and the next datagram opens a fresh
  // session.
  Error err = co_await s->link.writer->WriteMultiBuffer(buf::MultiBuffer(std::move(payload)));
  if (err) {
    errors::WriteToLog(newError("failed to write first UDP payload").Base(err),
                       session::ExportIDToError(ctx));
    s->cleanup();
  }
}

Awaitable<void> Dispatcher::ReplyLoop(std::shared_ptr<Dispatcher> self,
                                      std::shared_ptr<Session> s) {
  while (!s->ctx.Done()) {
    auto mb = co_await s->link.reader->ReadMultiBuffer();
    if (!mb) {
      errors::WriteToLog(newError("failed to handle UDP input").Base(mb.error()),
                         session::ExportIDToError(s->ctx));
      break;
    }
    // Only replies reach this call; outgoing datagrams do not extend the session.
    s->timer->Update();
    // A batch holding r1 and r2 gives two callback calls, in that order.
    for (buf::Buffer& b : *mb) self->callback_(s->ctx, std::move(b));
  }
  s->cleanup();
}

void Dispatcher::RemoveRay(const net::Destination& dest) { Remove(dest, nullptr); }

void Dispatcher::Remove(const net::Destination& dest, const Session* only) {
  // Declared outside the locked block so that the streams are closed, and the session possibly
  // destroyed, after mu_ is released.
  std::shared_ptr<Session> gone;
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(dest);
    // If session A was removed and B now holds the destination, A's late cleanup passes A, finds B
    // and returns. A repeated cleanup finds no entry and also stops here.
    if (it == conns_.end() || (only != nullptr && it->second.get() != only)) return;
    gone = std::move(it->second);
    conns_.erase(it);
  }
  // The writer side ends the stream toward the destination; a reader that cannot be closed ends
  // with the session's context.
  common::Close(gone->link.writer);
  common::Close(gone->link.reader);
  gone->ctx.Cancel();
}

}  // namespace norrix::transport::internet::udp
