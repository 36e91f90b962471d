#pragma once
// A relayed stream session's two directions as one object: each direction is a copy pump (no
// coroutine while it idles), and the session's coroutine waits for the pair in one small
// operation.

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/asio.h"
#include "core/common/buf/copy.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"
#include "core/common/signal/timer.h"
#include "core/proxy/session_end.h"
#include "core/transport/internet/connection.h"
#include "core/transport/link.h"

namespace norrix::proxy {

class Relay;

// One direction: the copy, the session's activity timer, and the rule both directions share for
// ending. Of a relay's two directions only the first to end cleanly sets the timeout for what is
// left (and may half-close its peer): after the second the session ends at once, and closing the
// connection sends the end. A failed direction gives the other its time to finish.
class RelayDirection : public buf::CopyPump {
 public:
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
  // The time the other direction has once this one has ended.
  signal::ActivityTimer::Duration then_timeout{};

  void OnData(const buf::MultiBuffer&) override;

 protected:
  void Failed();
  // Counts a clean end; true (with the timeout for the other direction set) for the first.
  bool EndedFirst();

 private:
  friend class Relay;
  void Finished(Error outcome) override;

  Relay* relay_ = nullptr;
};

// Runs two directions under a context as a parallel run of two tasks would: the first error, the
// end of both, the caller's cancellation (signal::ErrWaitAborted()) or the end of the context (its
// error) decides, in that order of precedence. A direction still running then goes on until its
// reader or writer fails; Finish ends it (by cancelling the context and closing the connection),
// as a caller would end a task.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  std::shared_ptr<signal::ActivityTimer> timer;

  virtual ~Relay() = default;

  // Starts both directions on `ex` (the session's loop) when awaited, and completes as said
  // above. Await it on `ex`; the caller applies Finish to the outcome. Once per relay.
  Awaitable<Error> Run(session::Context ctx, Executor ex);
  // As Run with no coroutine waiting: the session's end gets Finish(outcome), on `ex`.
  void RunThen(session::Context ctx, Executor ex, std::shared_ptr<SessionEnd> end);

  // What follows the relay in the proxy's terms (its context ends, the connection closes, the
  // error is wrapped): by default the outcome as it is.
  virtual Error Finish(Error outcome) { return outcome; }

 protected:
  Relay() = default;
  virtual RelayDirection& First() = 0;
  virtual RelayDirection& Second() = 0;
  const session::Context& context() const { return *ctx_; }

 private:
  friend class RelayDirection;
  using Handler = asio::any_completion_handler<void(Error)>;

  // Starts the directions and watches the context.
  void Start();
  void Report(Error err);
  void Abort();
  void ContextEnded();
  // Completes the caller once when something decides the run (outside the lock). `reported` says
  // a direction's end called it (on the relay's executor, holding no other lock).
  void Decide(std::unique_lock<std::mutex>& lock, bool reported = false);
  // Whether the session's end may be run inside a direction's report: the relay has started and
  // this thread runs the session's loop now.
  bool EndsOnTheSpot() const;

  // Set when the run starts (a default context would make a cancellation state only to drop it).
  std::optional<session::Context> ctx_;
  Executor ex_;                       // the directions' steps run through it
  std::atomic<int> clean_ends_{0};    // directions that have ended cleanly
  std::atomic<bool> started_{false};  // both directions have been started

  std::mutex mu_;
  Error first_;  // only the first error reported is held
  int8_t left_ = 2;
  bool aborted_ = false;
  bool cancelled_ = false;
  bool decided_ = false;
  // Who is told: an awaiting coroutine (constructed in place only: move-assigning this Asio
  // version's type-erased handler recurses), or the session's end.
  std::optional<Handler> parked_;
  std::shared_ptr<SessionEnd> end_;
  session::CancelRegistration on_cancel_;
};

// A relay of two directions of the given kinds, in one allocation.
template <typename Request, typename Response>
class RelayOf : public Relay {
 public:
  Request request;
  Response response;

 protected:
  RelayDirection& First() override { return request; }
  RelayDirection& Second() override { return response; }
};

// How an inbound reports the failures of its client relay, in its own component's words.
struct ClientRelayWords {
  errors::Component component;
  // Wrap a failed copy of the client's data and of the target's data; nullptr passes the copy's
  // error on as it is.
  const char* request_failed;
  const char* response_failed;
  // Whether a failure to pass the client's end on is wrapped as request_failed too.
  bool wrap_close_failure = true;
};

// The client's data to the link; the client's end of the stream travels on to the target.
class ClientRequest final : public RelayDirection {
 public:
  const ClientRelayWords* words = nullptr;
  Error OnEnd(Error err) override;
};

// The target's data back to the client: the target's end reaches the client at once, not when
// the session ends; when the client has ended its side too, the session ends now and closing the
// connection sends the end.
class ClientResponse final : public RelayDirection {
 public:
  const ClientRelayWords* words = nullptr;
  std::shared_ptr<transport::internet::Connection> conn;
  Error OnEnd(Error err) override;
};

// An inbound's relay of its client connection over a link. What follows it: the relay's context
// ends, and a failure interrupts the link ("connection ends").
class ClientRelay final : public RelayOf<ClientRequest, ClientResponse> {
 public:
  explicit ClientRelay(const ClientRelayWords& words) : words_(words) {
    request.words = response.words = &words_;
  }
  Error Finish(Error err) override;

 private:
  const ClientRelayWords& words_;
};

// What follows an inbound's copies of a link, relayed or run as tasks: the context ends, and a
// failure interrupts both ends of the link and is wrapped as "connection ends" in the component's
// name.
Error FinishClientSession(const session::Context& ctx, const transport::Link& link, Error err,
                          const errors::Component& component);

// A relay made ready by a proxy, with the context and the executor (the session's) it runs under.
struct ReadyRelay {
  std::shared_ptr<Relay> relay;
  session::Context ctx;
  Executor ex;
};

// How a proxy's Process ends with a relay: when the owner of the session `session_ctx` offers its
// end, the relay takes it and this returns none at once (an idle relay then keeps no coroutine);
// otherwise it waits for the relay and gives its Finish.
Awaitable<Error> RunToEnd(const session::Context& session_ctx, ReadyRelay ready);

}  // namespace norrix::proxy
