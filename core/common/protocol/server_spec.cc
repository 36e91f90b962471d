/*
 * Keeps the run-time records of upstream servers and hands them out in rotation.
 * RoundRobinServerPicker asks its ServerList for the server at a cursor; the list checks
 * candidates through their ValidationStrategy and drops invalid ones, so a pick can shrink the
 * list for other pickers sharing it. PickUser then chooses among the picked server's users. Shared
 * pointers keep a ServerSpec alive after its list has dropped it.
 */
#include "core/common/protocol/server_spec.h"

#include "core/common/dice/dice.h"
#include "core/common/protocol/headers.h"

namespace norrix::protocol {
namespace {

class AlwaysValidStrategy final : public ValidationStrategy {
 public:
  bool IsValid() const override { return true; }
  void Invalidate() override {}
};

class TimeoutValidStrategy final : public ValidationStrategy {
 public:
  explicit TimeoutValidStrategy(std::chrono::system_clock::time_point until)
      : until_ns_(ToNs(until)) {}
  bool IsValid() const override {
    // The comparison is strict: at the very instant `until` the server is already invalid.
    return until_ns_.load(std::memory_order_relaxed) > ToNs(std::chrono::system_clock::now());
  }
  // Zero stands for the epoch, which the current clock has passed, so IsValid turns false. Relaxed
  // order is enough because no other data is published through this value.
  void Invalidate() override { until_ns_.store(0, std::memory_order_relaxed); }

 private:
  static int64_t ToNs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> until_ns_;
};

}  // namespace

std::unique_ptr<ValidationStrategy> AlwaysValid() {
  return std::make_unique<AlwaysValidStrategy>();
}

std::unique_ptr<ValidationStrategy> BeforeTime(std::chrono::system_clock::time_point until) {
  return std::make_unique<TimeoutValidStrategy>(until);
}

ServerSpec::ServerSpec(net::Destination dest, std::unique_ptr<ValidationStrategy> valid,
                       std::vector<std::shared_ptr<const MemoryUser>> users)
    : dest_(std::move(dest)), users_(std::move(users)), valid_(std::move(valid)) {}

// The caller holds mu_, shared or exclusive. AddUser relies on this variant, since calling HasUser
// there would lock mu_ a second time.
bool ServerSpec::HasUserLocked(const MemoryUser& user) const {
  for (const auto& u : users_) {
    // A missing account on either side matches nothing, so AddUser appends a user without an
    // account even when it is already listed.
    if (u->account && user.account && u->account->Equals(*user.account)) return true;
  }
  return false;
}

bool ServerSpec::HasUser(const MemoryUser& user) const {
  std::shared_lock lock(mu_);
  return HasUserLocked(user);
}

void ServerSpec::AddUser(std::shared_ptr<const MemoryUser> user) {
  std::unique_lock lock(mu_);
  if (HasUserLocked(*user)) return;
  users_.push_back(std::move(user));
}

std::shared_ptr<const MemoryUser> ServerSpec::PickUser() const {
  std::shared_lock lock(mu_);
  switch (users_.size()) {
    case 0:
      return nullptr;
    case 1:
      return users_[0];
    default:
      return users_[static_cast<size_t>(dice::Roll(static_cast<int>(users_.size())))];
  }
}

std::shared_ptr<ServerSpec> NewServerSpec(net::Destination dest,
                                          std::unique_ptr<ValidationStrategy> valid,
                                          std::vector<std::shared_ptr<const MemoryUser>> users) {
  return std::make_shared<ServerSpec>(std::move(dest), std::move(valid), std::move(users));
}

Result<std::shared_ptr<ServerSpec>> NewServerSpecFromPB(const ServerEndpoint& endpoint) {
  net::Address addr = endpoint.has_address() ? net::AsAddress(endpoint.address()) : net::Address();
  if (!addr) return std::unexpected(newError("server address is missing or invalid").AtError());
  std::vector<std::shared_ptr<const MemoryUser>> users;
  users.reserve(static_cast<size_t>(endpoint.user_size()));
  for (const User& u : endpoint.user()) {
    auto mu = ToMemoryUser(u);
    if (!mu) return std::unexpected(mu.error());
    users.push_back(std::move(*mu));
  }
  net::Destination dest{std::move(addr), net::Port(static_cast<uint16_t>(endpoint.port())),
                        net::Network::TCP};
  return NewServerSpec(std::move(dest), AlwaysValid(), std::move(users));
}

void ServerList::AddServer(std::shared_ptr<ServerSpec> server) {
  std::unique_lock lock(mu_);
  servers_.push_back(std::move(server));
}

size_t ServerList::Size() const {
  std::shared_lock lock(mu_);
  return servers_.size();
}

std::shared_ptr<ServerSpec> ServerList::GetServer(size_t index) {
  std::unique_lock lock(mu_);
  while (index < servers_.size()) {
    if (servers_[index]->IsValid()) return servers_[index];
    // With [a, b, c] and b invalid, index 1 gives [a, c] and the loop tests c next, without
    // advancing. The test avoids moving the last element onto itself.
    if (index + 1 != servers_.size()) servers_[index] = std::move(servers_.back());
    servers_.pop_back();
  }
  return nullptr;
}

std::shared_ptr<ServerSpec> RoundRobinServerPicker::PickServer() {
  std::lock_guard lock(mu_);
  uint32_t i = next_index_;
  std::shared_ptr<ServerSpec> server = serverlist_->GetServer(i);
  // Null means the cursor ran past the end, perhaps because invalid servers were just removed
  // there; one retry from the front covers the positions before it.
  if (!server) {
    i = 0;
    server = serverlist_->GetServer(0);
  }
  // Size is read after GetServer, so removals count. With three valid servers, cursor 2 gives the
  // third and wraps to 0; an empty list also leaves 0.
  next_index_ = (static_cast<size_t>(i) + 1 >= serverlist_->Size()) ? 0 : i + 1;
  return server;
}

}  // namespace norrix::protocol
