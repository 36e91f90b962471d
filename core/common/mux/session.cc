#include "core/common/mux/session.h"

#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::mux {

void Session::Close() {
  common::Close(output);
  common::Close(input);
  parent_->Remove(*this);
}

void Session::Abort() {
  transport::pipe::CloseError(output);
  transport::pipe::CloseError(input);
  parent_->Remove(*this);
}

std::shared_ptr<Session> SessionManager::Allocate(size_t limit) {
  std::lock_guard lock(mu_);
  if (closed_ || (limit != 0 && sessions_.size() >= limit)) return nullptr;
  ++count_;
  auto s = std::make_shared<Session>(this, count_);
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
      common::Close(s->input);
      common::Close(s->output);
    }
  }
}

}  // namespace norrix::mux
