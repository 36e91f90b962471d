/*
 * Two atomic flags settle who acts on a session: taken_over_ decides whether Serve reports the
 * result or leaves it to a relay, and ended_ lets one End call through to Close.
 */
#include "core/proxy/session.h"

#include <utility>

namespace norrix::proxy {
namespace {

struct NamedSession {
  std::weak_ptr<Session> session;
};

}  // namespace

void Session::End(Error err) {
  if (ended_.exchange(true)) return;
  // Runs here when this thread runs the session's loop, else is posted there.
  asio::dispatch(ex_, [self = shared_from_this(), err = std::move(err)]() mutable {
    // The captured self keeps the session alive until a posted Close has run.
    self->Close(std::move(err));
  });
}

session::Context WithSession(const session::Context& ctx, const std::shared_ptr<Session>& session) {
  return ctx.WithValue(NamedSession{session});
}

std::shared_ptr<Session> TakeOver(const session::Context& ctx) {
  const NamedSession* named = ctx.Value<NamedSession>();
  if (named == nullptr) return nullptr;
  std::shared_ptr<Session> session = named->session.lock();
  // exchange returns the old flag, so of two racing callers one reads false and gets the session.
  if (!session || session->taken_over_.exchange(true)) return nullptr;
  return session;
}

Awaitable<void> Serve(std::shared_ptr<Session> session, Awaitable<Error> process) {
  Error err = co_await std::move(process);
  // Read after the await, since a takeover can happen while process runs.
  if (!session->taken_over_.load()) session->End(std::move(err));
}

}  // namespace norrix::proxy
