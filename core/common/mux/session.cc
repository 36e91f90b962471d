/*
 * Received data goes straight to a session's local output while that accepts it, and otherwise
 * through queued_, which a single Flush task empties in order. The flag flushing_ ties the two
 * together: while it is set, Deliver appends instead of writing, and CloseEnds leaves the closing
 * of the output to Flush. Those fields have no lock because they belong to the connection's loop,
 * whereas the table takes mu_ in each of its methods. Once closed_ is set it stays set, and the
 * table hands out and stores nothing more.
 */
#include "core/common/mux/session.h"

#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::mux {

Awaitable<Error> Session::Deliver(buf::MultiBuffer mb) {
  if (failed_) {
    buf::ReleaseMulti(mb);
    co_return failed_;
  }
  if (!flushing_) {
    // The local side has taken everything so far: most data goes on here without a wait.
    std::optional<Error> done = output->TryWriteMultiBuffer(mb);
    if (done) {
      if (*done) failed_ = *done;
      co_return *done;
    }
    // Set before the task is spawned, so a Deliver that runs before Flush starts queues behind
    // this data instead of overtaking it.
    flushing_ = true;
    buf::MergeMulti(queued_, mb);
    Executor ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [self = shared_from_this()] { return self->Flush(); }, asio::detached);
    co_return Error{};
  }
  // Exactly 262144 queued bytes let the caller go on; one byte more makes it wait until Flush has
  // written a batch or ended.
  buf::MergeMulti(queued_, mb);
  while (flushing_ && queued_.Len() > kDeliveryQueue) (void)co_await drained_.Wait();
  co_return failed_;
}

Awaitable<void> Session::Flush() {
  while (!queued_.IsEmpty() && !failed_) {
    buf::MultiBuffer mb = std::move(queued_);
    // Deliver may append while the write below waits, so it must find an empty queue here; the
    // loop then takes what was added as the next batch.
    queued_ = {};
    Error err = co_await output->WriteMultiBuffer(std::move(mb));
    if (err) failed_ = err;
    drained_.Signal();
  }
  // After a failed write, data queued meanwhile is dropped; clearing the flag before the signal
  // lets a waiting Deliver leave its loop and return the error.
  buf::ReleaseMulti(queued_);
  flushing_ = false;
  drained_.Signal();
  if (close_pending_) common::Close(output);
}

void Session::CloseEnds() {
  if (flushing_) {
    close_pending_ = true;
  } else {
    common::Close(output);
  }
  common::Close(input);
}

void Session::Close() {
  CloseEnds();
  parent_->Remove(*this);
}

void Session::Abort() {
  buf::ReleaseMulti(queued_);
  transport::pipe::CloseError(output);
  transport::pipe::CloseError(input);
  parent_->Remove(*this);
}

std::shared_ptr<Session> SessionManager::Allocate(size_t limit, std::shared_ptr<buf::Reader> input,
                                                  std::shared_ptr<buf::Writer> output,
                                                  protocol::TransferType type) {
  std::lock_guard lock(mu_);
  if (closed_ || (limit != 0 && sessions_.size() >= limit)) return nullptr;
  ++count_;
  auto s = std::make_shared<Session>(this, count_);
  s->input = std::move(input);
  s->output = std::move(output);
  s->transfer_type = type;
  sessions_[count_] = s;
  return s;
}

std::shared_ptr<Session> SessionManager::Add(std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  ++count_;
  std::shared_ptr<Session>& slot = sessions_[s->ID()];
  std::shared_ptr<Session> old = std::move(slot);
  slot = std::move(s);
  return old;
}

std::shared_ptr<Session> SessionManager::Get(uint16_t id) const {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::Remove(const Session& s) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = sessions_.find(s.ID());
  if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
}

size_t SessionManager::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

uint16_t SessionManager::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool SessionManager::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool SessionManager::CloseIfNoSession() {
  std::lock_guard lock(mu_);
  if (closed_) return true;
  if (!sessions_.empty()) return false;
  closed_ = true;
  return true;
}

void SessionManager::Close(bool interrupt) {
  std::map<uint16_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sessions.swap(sessions_);
  }
  // Outside the lock: closing a link end may run the other side's code.
  for (auto& [id, s] : sessions) {
    if (interrupt) {
      transport::pipe::CloseError(s->input);
      transport::pipe::CloseError(s->output);
    } else {
      s->CloseEnds();
    }
  }
}

}  // namespace norrix::mux
