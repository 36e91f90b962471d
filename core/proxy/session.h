#pragma once
// The owner of a session, and the one place where a session ends.
//
// A session is the work done for one accepted connection (or one UDP flow) on the inbound side, or
// for one routed link on the outbound side. Its owner makes a Session for it:
//   - the inbound worker (core/app/proxyman/inbound/worker.cc) for an accepted connection: its end
//     logs "connection ends", cancels the session's context and closes the connection;
//   - the outbound handler (core/app/proxyman/outbound/handler.cc) for a routed link: its end
//     closes the downlink (interrupting it on a failure) and interrupts the uplink.
// The owner runs its proxy's Process under a context that names the session (Serve). Then one of
// two things ends the session, never both:
//   - the proxy's session ends with a relay (core/proxy/relay.h): the proxy hands the relay over
//     (proxy::RunRelay takes the session over) and Process returns at once, so that nothing
//     waits while the relay idles; the relay's decision ends the session;
//   - otherwise Process's result does, when Serve has awaited it.
// End runs once, on the session's loop: a cancellation from another thread posts it there.

#include <atomic>
#include <memory>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"

namespace norrix::proxy {

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The context the owner made (without the session in it).
  const session::Context& context() const { return ctx_; }
  // The session's loop: everything the session does runs there.
  const Executor& executor() const { return ex_; }

  // Ends the session with what its proxy's work came to (none on a normal end). Only the first
  // call counts; the owner's Close runs on the session's loop (at once when called there).
  void End(Error err);
  bool Ended() const { return ended_.load(); }

 protected:
  Session(session::Context ctx, Executor ex) : ctx_(std::move(ctx)), ex_(std::move(ex)) {}
  // What ending the session means to its owner: `err` as the proxy's Process would have returned
  // it. Called once, on the session's loop.
  virtual void Close(Error err) = 0;

 private:
  friend std::shared_ptr<Session> TakeOver(const session::Context& ctx);
  friend Awaitable<void> Serve(std::shared_ptr<Session> session, Awaitable<Error> process);

  const session::Context ctx_;
  const Executor ex_;
  std::atomic<bool> taken_over_{false};  // a relay carries the session
  std::atomic<bool> ended_{false};
};

// The context for the owner's proxy: `ctx` naming `session`. The context holds it weakly: the owner
// keeps it while Process runs, and the relay that takes it over from then on. A null session hides
// an outer owner's session from what runs under the context.
session::Context WithSession(const session::Context& ctx, const std::shared_ptr<Session>& session);

// The session named in `ctx` (the nearest owner's), for a relay to carry to its end: nullptr when
// none is named, it has gone, or it has been taken over already. Once per session.
std::shared_ptr<Session> TakeOver(const session::Context& ctx);

// The owner's part: awaits its proxy's Process (made with WithSession(session->context(), ...))
// and ends the session with its result, unless a relay has taken the session over.
Awaitable<void> Serve(std::shared_ptr<Session> session, Awaitable<Error> process);

}  // namespace norrix::proxy
